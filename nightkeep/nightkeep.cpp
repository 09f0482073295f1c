/*
 * nightkeep: detach from the terminal and session, make sure only one copy
 * runs through a lock on /tmp/shadeproc.lock that also records the process
 * id, then idle.  SIGHUP and SIGTERM are logged to /tmp/shadeproc.log;
 * SIGTERM ends the daemon.
 */

#include <sys/types.h>
#include <sys/stat.h>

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
 * without blocking on a FIFO or a lease and without taking a terminal, and
 * the file is used only when it is a regular file of the daemon's alone: one
 * link, its own user, writable by nobody else.  Both are created 0640, what
 * the mask leaves: a default ACL on /tmp, which takes the mask's place, may
 * then take from that mode but not add to it.  Returns the descriptor, with
 * st filled, or -1.
 */
static int
open_own(const char *name, int flags, struct stat *st)
{
	int fd;

	fd = open(name, flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0640);
	if (fd == -1)
		return -1;
	if (fstat(fd, st) == -1 || !S_ISREG(st->st_mode) || st->st_nlink != 1 ||
	    st->st_uid != geteuid() || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/*
 * Appends one line to filename, whole or not at all.
 */
static void
log_message(const char *filename, const char *message)
{
	struct stat st;
	FILE *logfile;
	int fd;

	fd = open_own(filename, O_WRONLY | O_APPEND, &st);
	if (fd == -1)
		return;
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

/*
 * Whether the process still has a controlling terminal to leave.
 */
static bool
has_terminal()
{
	int fd = open("/dev/tty", O_RDWR | O_NOCTTY);

	if (fd == -1)
		return false;
	close(fd);
	return true;
}

static void
daemonize()
{
	struct sigaction sa;
	struct stat st;
	sigset_t handled;
	char str[10];
	pid_t pid;
	int i, len, lfp;

	/*
	 * The fork gives the shell its prompt back.  Adopted by init with no
	 * terminal (started by setsid -f, by a script that has ended, by a
	 * service manager) nobody waits for that, and as PID 1 the end of
	 * the launcher would take its child with it: there the process
	 * becomes the daemon itself.  Every other step is the same.
	 */
	if (getpid() == 1 || (getppid() == 1 && !has_terminal()))
		pid = 0; /* no fork needed */
	else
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
	if (chdir("/tmp") == -1)
		exit(1); /* the names belong in /tmp, not where it started */

	/*
	 * The record is the daemon's word that it is ready: a signal sent
	 * the moment it appears must find the handlers in place, so both
	 * wait, blocked, until they are.
	 */
	sigemptyset(&handled);
	sigaddset(&handled, SIGHUP);
	sigaddset(&handled, SIGTERM);
	sigprocmask(SIG_BLOCK, &handled, NULL);

	lfp = open_own("shadeproc.lock", O_RDWR, &st);
	if (lfp < 0)
		exit(1); /* planted by someone else, or out of reach */
	if (lockf(lfp, F_TLOCK, 0) < 0)
		exit(0); /* another instance runs, or someone holds a lock */

	/* Only the lock holder may rewrite the record, and it must be whole. */
	len = snprintf(str, sizeof(str), "%d\n", getpid());
	if (ftruncate(lfp, 0) == -1 || write(lfp, str, len) != len)
		exit(1); /* a record that names nobody is worse than none */

	signal(SIGCHLD, SIG_IGN);
	signal(SIGTSTP, SIG_IGN);
	signal(SIGTTOU, SIG_IGN);
	signal(SIGTTIN, SIG_IGN);

	/* Each handled signal blocks the other, so entries never interleave. */
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = signal_handler;
	sa.sa_mask = handled;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGHUP, &sa, NULL);
	sigaction(SIGTERM, &sa, NULL);
	/* Let both in, whatever mask the launcher passed on. */
	sigprocmask(SIG_UNBLOCK, &handled, NULL);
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
