/*
 * driftree: a chain of three processes that never wait for each other;
 * sleeps alone order the lines and keep each parent alive while its child
 * asks for its id.  The root ends after 4 seconds, the child and the
 * grandchild later, collected by whoever adopts them.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "generation.h"
#include "output.h"

int
main()
{
	pid_t pid;

	on_exit(check_output, NULL); /* output that was lost is reported */

	puts("Exemple d'utilisation de la fonction fork()");

	pid = fork();
	if (pid == -1) {
		fprintf(stderr, fork_failure, strerror(errno));
		exit(13);
	}
	if (pid != 0) {
		printf(parent_line, (long)getpid(), (long)pid);
		sleep(4);
		return 0;
	}

	sleep(1);
	printf(child_line, (long)getpid(), (long)getppid());

	pid = fork();
	if (pid == -1) {
		fprintf(stderr, fork_failure, strerror(errno));
		exit(13);
	}
	if (pid == 0) {
		sleep(2);
		printf(grandchild_line, (long)getpid(), (long)getppid());
		sleep(4);
		return 0;
	}

	sleep(4);
	return 0;
}
