/*
 * pipeduet: a parent and its child exchange one byte each way over two
 * pipes, and each prints what it received.
 *
 * A failing process reports with perror and exits with the error number of
 * the call that failed, saved first because perror may change errno.  A read
 * that meets end of file sets no error number: its report says so, and it
 * exits with 1.
 */

#include <sys/types.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "output.h"

/* The reason a read that meets end of file gives. */
static const char end_of_file[] = "End of file (the other side closed the pipe)";

int
main()
{
	int De_Enfant[2];   /* child -> parent */
	int Vers_Enfant[2]; /* parent -> child */
	pid_t child_pid;
	ssize_t n;
	char m;
	int status;

	on_exit(check_output, NULL); /* output that was lost is reported */

	if (pipe(De_Enfant) == -1 || pipe(Vers_Enfant) == -1) {
		status = errno;
		perror("Je ne peux créer les pipes");
		exit(status);
	}

	child_pid = fork();
	if (child_pid == -1) {
		status = errno;
		perror("Fork() impossible !");
		exit(status);
	}

	if (child_pid != 0) {
		printf("Je suis le processus Parent et mon Enfant est le PID = %d\n",
		    child_pid);
		/*
		 * Each process closes the ends it does not use, so that its
		 * reads see end of file once the other process has gone.
		 */
		close(De_Enfant[1]);   /* write end unused */
		close(Vers_Enfant[0]); /* read end unused */

		m = 'p';
		if (write(Vers_Enfant[1], &m, 1) != 1) {
			status = errno;
			perror("Je n'arrive pas à écrire à mon Enfant");
			exit(status);
		}
		n = read(De_Enfant[0], &m, 1); /* waits for the child */
		if (n != 1) {
			status = n == -1 ? errno : 1; /* 0: child gone */
			fprintf(stderr,
			    "Je n'arrive pas à lire en provenance de mon Enfant: %s\n",
			    n == -1 ? strerror(status) : end_of_file);
			exit(status);
		}
		printf("J'ai reçu le caractère '%c' de mon enfant.\n", m);
		return 0;
	}

	close(De_Enfant[0]);   /* read end unused */
	close(Vers_Enfant[1]); /* write end unused */

	n = read(Vers_Enfant[0], &m, 1); /* waits for the parent */
	if (n != 1) {
		status = n == -1 ? errno : 1; /* 0: parent gone */
		fprintf(stderr,
		    "Je n'arrive pas à lire en provenance de mon Parent: %s\n",
		    n == -1 ? strerror(status) : end_of_file);
		exit(status);
	}
	printf("J'ai reçu le caractère '%c' de mon Parent.\n", m);

	m = 'e';
	if (write(De_Enfant[1], &m, 1) != 1) {
		status = errno;
		perror("Je n'arrive pas à écrire à mon Parent");
		exit(status);
	}
	return 0;
}
