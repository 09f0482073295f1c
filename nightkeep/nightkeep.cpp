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
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/*
 * Both names live in the world-writable /tmp, where anyone may plant
 * something first.  They are opened without following a symbolic link,
 * without blocking on a FIFO and without taking a terminal, and the file is
 * used only when it is a regular file of the daemon's alone: one link, its
 * own user, writable by nobody else.
 */
#define NAME_FLAGS (O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)
#define OUR_OWN(st)                                     \
	(S_ISREG((st).st_mode) && (st).st_nlink == 1 && \
	    (st).st_uid == geteuid() && ((st).st_mode & (S_IWGRP | S_IWOTH)) == 0)

/*
 * Appends one line to filename, whole or not at all.
 */
static void
log_message(const char *filename, const char *message)
{
	struct stat st;
	FILE *logfile;
	int fd;

	fd = open(filename, O_WRONLY | O_APPEND | NAME_FLAGS, 0666);
	if (fd == -1)
		return;
	if (fstat(fd, &st) == -1 || !OUR_OWN(st)) {
		close(fd);
		return;
	}
	logfile = fdopen(fd, "a");
	if (logfile == NULL) {
		close(fd);
		return;
	}
	/*
	 * A full disk may take only part of the entry.  The file is ours
	 * alone, so cutting it back to its old length leaves no torn line
	 * for the next entry to run into; what the failed write left in the
	 * buffer is dropped, not written at the close.
	 */
	if (fprintf(logfile, "%s\n", message) < 0 || fflush(logfile) == EOF) {
		ftruncate(fd, st.st_size);
		__fpurge(logfile);
	}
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

	/*
	 * Started by init itself, there is nothing to detach from.  A process
	 * init has merely adopted, as after "( nightkeep & )", still has its
	 * terminal: it goes on.
	 */
	if (getppid() == 1 && open("/dev/tty", O_RDWR | O_NOCTTY) == -1)
		return; /* already detached */

	/*
	 * As PID 1 there is no shell to give the prompt back to, and the end
	 * of PID 1 would take its child with it: it stays and becomes the
	 * daemon itself.
	 */
	pid = getpid() == 1 ? 0 : fork();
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
	if (chdir("/tmp") == -1)
		exit(1); /* the names belong in /tmp, not where it started */

	lfp = open("shadeproc.lock", O_RDWR | NAME_FLAGS, 0640);
	if (lfp < 0)
		exit(1);
	if (fstat(lfp, &st) == -1 || !OUR_OWN(st))
		exit(1); /* planted by someone else: not ours to write */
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
	/* A launcher's mask survives fork and exec: let both in. */
	sigprocmask(SIG_UNBLOCK, &sa.sa_mask, NULL);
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
