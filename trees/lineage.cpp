/*
 * lineage: a chain of three processes in which each parent waits for its
 * child and reports how the child ended: the grandchild exits with 1, the
 * child with 2.
 */

#include <sys/types.h>
#include <sys/wait.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "output.h"

int
main()
{
	pid_t pid, pid2;
	int status;

	on_exit(check_output, NULL); /* output that was lost is reported */

	/* An ignored SIGCHLD survives exec and would make wait lose the statuses. */
	signal(SIGCHLD, SIG_DFL);

	pid = fork();
	if (pid == -1) {
		perror("fork");
		exit(1);
	}

	if (pid == 0) {
		puts("Processus Enfant");
		printf("PID Enfant %d\n", getpid());
		printf("PID Parent %d\n", getppid());

		/* Redirected, the three lines above are still buffered here
		 * and the grandchild writes them too. */
		pid2 = fork();
		if (pid2 == -1) {
			perror("fork");
			exit(1);
		}
		if (pid2 == 0) {
			puts("Processus Petit Enfant");
			printf("PID Petit Enfant %d\n", getpid());
			printf("PID Parent-Enfant %d\n", getppid());
			exit(1);
		}

		if (wait(&status) == -1) {
			perror("wait"); /* no status to report */
			exit(1);
		}
		puts("Processus Parent");
		printf("PID Petit Enfant %d\n", pid2);
		printf("PID Parent-Enfant %d\n", getpid());
		if (WIFSIGNALED(status))
			printf("Mon processus petit enfant a été tué par le signal: %d\n",
			    WTERMSIG(status));
		else
			printf("Mon processus petit enfant s'est terminé avec le code de retour: %d\n",
			    WEXITSTATUS(status));
		return 2;
	}

	/* Exec'd by a process with children, the root inherits them: wait
	 * until the child collected is its own. */
	while ((pid2 = wait(&status)) != pid)
		if (pid2 == -1) {
			perror("wait");
			exit(1);
		}
	puts("Processus Parent");
	printf("PID Enfant %d\n", pid);
	printf("PID Parent %d\n", getpid());
	if (WIFSIGNALED(status))
		printf("Mon processus enfant a été tué par le signal: %d\n",
		    WTERMSIG(status));
	else
		printf("Mon processus enfant s'est terminé avec le code de retour: %d\n",
		    WEXITSTATUS(status));
	return 0;
}
