/*
 * reapnote: a one-shot SIGCHLD handler collects the child and prints the
 * signal number and the child's id.  It has its say only when the child
 * ends while the parent still runs.
 */

#include <sys/types.h>
#include <sys/wait.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "output.h"

/*
 * Where the handler leaves the error number of a write that failed (-1 for
 * a short one), for the exit to report: stdio, which the handler bypasses,
 * knows nothing of it.
 */
static volatile sig_atomic_t lost_line;

/*
 * The handler may interrupt the parent inside printf, so it formats its line
 * itself and writes it to descriptor 1 in one call, bypassing stdio.
 */
static void
handler(int sig)
{
	int saved_errno = errno; /* wait and write may change it */
	pid_t pid2 = wait(NULL); /* a stopped child: waits until it ends */
	char buf[96], *p = buf;
	ssize_t n;

	auto put_str = [&p](const char *s) {
		while (*s != '\0')
			*p++ = *s++;
	};
	auto put_int = [&p](long v) {
		char digits[24];
		int n = 0;
		unsigned long u = v < 0 ? -(unsigned long)v : v;

		if (v < 0)
			*p++ = '-';
		do
			digits[n++] = '0' + u % 10;
		while ((u /= 10) != 0);
		while (n > 0)
			*p++ = digits[--n];
	};

	put_str("signal ");
	put_int(sig);
	put_str(" reçu du processus ayant le PID ");
	put_int(pid2);
	put_str(".\n");
	n = write(STDOUT_FILENO, buf, p - buf);
	if (n != p - buf)
		lost_line = n == -1 ? errno : -1; /* short: no error number */
	errno = saved_errno;
}

int
main()
{
	struct sigaction sa = {};

	on_exit(check_output, (void *)&lost_line); /* lost output is reported */

	/*
	 * One-shot, as in the System V form: reset to the default on
	 * delivery, and not blocked while it runs.  Unlike that form, a call
	 * it interrupts is restarted: a write the parent is waiting in would
	 * otherwise fail, and stdio would drop the parent's line.
	 */
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_RESTART;
	sigaction(SIGCHLD, &sa, NULL);
	/* A mask inherited from the launcher would keep the handler out. */
	sigaddset(&sa.sa_mask, SIGCHLD);
	sigprocmask(SIG_UNBLOCK, &sa.sa_mask, NULL);

	switch (fork()) {
	case -1:
		perror("fork");
		exit(1);
	case 0:
		printf("Enfant en exécution %d\n", getpid());
		break;
	default:
		printf("Le PID du Parent est %d\n", getpid());
		break;
	}
	return 0;
}
