/*
 * nightkeep: detach from the terminal and session, make sure only one copy
 * runs through a lock on /tmp/shadeproc.lock that also records the process
 * id, then idle.  SIGHUP and SIGTERM are logged to /tmp/shadeproc.log;
 * SIGTERM ends the daemon.
 */

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/*
 * Appends one line to filename.  The name lives in the world-writable /tmp,
 * so only a regular file with a single link is written to: a planted symbolic
 * or hard link must not redirect the entry into someone else's file.
 */
static void
log_message(const char *filename, const char *message)
{
	struct stat st;
	FILE *logfile;
	int fd;

	fd = open(filename, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
	if (fd == -1)
		return;
	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
		close(fd);
		return;
	}
	logfile = fdopen(fd, "a");
	if (logfile == NULL) {
		close(fd);
		return;
	}
	fprintf(logfile, "%s\n", message);
	fclose(logfile);
}

static void
signal_handler(int sig)
{
	switch (sig) {
	case SIGHUP:
		log_message("shadeproc.log", "Signal hangup intercepté");
		break;
	case SIGTERM:
		log_message("shadeproc.log", "Signal terminate intercepté");
		exit(0);
	}
}

static void
daemonize()
{
	struct sigaction sa;
	struct stat st;
	char str[10];
	pid_t pid;
	int i, lfp;

	if (getppid() == 1)
		return; /* already detached */

	pid = fork();
	if (pid < 0)
		exit(1);
	if (pid > 0)
		_exit(0); /* not exit: stdio and atexit are the child's now */

	setsid(); /* new session, no controlling terminal */

	if (close_range(0, ~0U, 0) == -1)
		for (i = getdtablesize(); i >= 0; --i)
			close(i);
	i = open("/dev/null", O_RDWR); /* descriptor 0 */
	dup(i);			       /* 1 */
	dup(i);			       /* 2 */

	umask(027);
	chdir("/tmp");

	lfp = open("shadeproc.lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0640);
	if (lfp < 0)
		exit(1);
	if (fstat(lfp, &st) == -1 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
		exit(1); /* a planted link: not ours to write */
	if (lockf(lfp, F_TLOCK, 0) < 0)
		exit(0); /* another instance runs */

	/* Only the lock holder may rewrite the record, and it must be whole. */
	ftruncate(lfp, 0);
	snprintf(str, sizeof(str), "%d\n", getpid());
	write(lfp, str, strlen(str));

	signal(SIGCHLD, SIG_IGN);
	signal(SIGTSTP, SIG_IGN);
	signal(SIGTTOU, SIG_IGN);
	signal(SIGTTIN, SIG_IGN);

	/* Each handled signal blocks the other, so entries never interleave. */
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = signal_handler;
	sigemptyset(&sa.sa_mask);
	sigaddset(&sa.sa_mask, SIGHUP);
	sigaddset(&sa.sa_mask, SIGTERM);
	sa.sa_flags = SA_RESTART;
	sigaction(SIGHUP, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);
}

int
main()
{
	daemonize();
	/*
	 * The loop only sleeps, so the handlers' stdio calls never interrupt
	 * one of their own kind and cannot be re-entered.
	 */
	for (;;)
		sleep(1);
}
