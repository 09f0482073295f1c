/*
 * waitchain: a chain of three processes in which each parent waits for its
 * own child by process id, so the lines come in a fixed order: the child,
 * the grandchild two seconds later, then the root.
 */

#include <sys/types.h>
#include <sys/wait.h>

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
	[[maybe_unused]] pid_t pid2;

	on_exit(check_output, NULL); /* output that was lost is reported */

	puts("Exemple d'utilisation de la fonction fork() avec wait()");

	pid = fork();
	if (pid == -1) {
		fprintf(stderr, fork_failure, strerror(errno));
		exit(13);
	}
	if (pid != 0) {
		pid2 = waitpid(pid, NULL, 0);
		printf(parent_line, (long)getpid(), (long)pid);
		return 0;
	}

	printf(child_line, (long)getpid(), (long)getppid());

	pid = fork();
	if (pid == -1) {
		fprintf(stderr, fork_failure, strerror(errno));
		exit(13);
	}
	if (pid != 0) {
		pid2 = waitpid(pid, NULL, 0);
		return 0;
	}

	sleep(2);
	printf(grandchild_line, (long)getpid(), (long)getppid());
	return 0;
}
