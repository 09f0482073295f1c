/*
 * nightkeep: detach from the terminal and session, make sure only one copy
 * runs through a lock on /tmp/shadeproc.lock that also records the process
 * id, then idle.  SIGHUP and SIGTERM are logged to /tmp/shadeproc.log;
 * SIGTERM ends the daemon.
 */

#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <errno.h>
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
	 * A full disk or a file-size limit may take only part of the entry.
	 * The file is ours alone, so cutting it back to its old length leaves
	 * no torn line for the next entry to run into.  What the failed write
	 * left in the buffer is dropped, not written at the close.
	 */
	if (fprintf(logfile, "%s\n", message) < 0 || fflush(logfile) == EOF) {
		__fpurge(logfile);
		if (ftruncate(fd, st.st_size) == -1)
			fputc('\n', logfile); /* the next entry starts a line */
	}
	fclose(logfile);
}

/*
 * The handlers call stdio and exit, which a signal handler may not safely
 * call in general: that holds here only because the one thing they can
 * interrupt is the main loop's sleep.  The textbook handler only sets a
 * volatile sig_atomic_t flag, and the loop does the work.
 */
static void
signal_handler(int sig)
{
	int saved_errno = errno; /* log_message may change it */

	switch (sig) {
	case SIGHUP:
		log_message("shadeproc.log", "Signal hangup intercepté");
		break;
	case SIGTERM:
		log_message("shadeproc.log", "Signal terminate intercepté");
		exit(0);
	}
	errno = saved_errno;
}

/*
 * The launcher waits until the daemon is ready, so that whoever started it
 * finds the lock held and the record written once it returns.  A byte on
 * the pipe lets it exit 0; the end of the pipe with none, the daemon gone
 * before it was ready, 1.
 */
static void
wait_until_ready(int ready[2])
{
	char c;

	close(ready[1]); /* the daemon's end */
	/* _exit, not exit: stdio and atexit are the daemon's now. */
	_exit(read(ready[0], &c, 1) == 1 ? 0 : 1);
}

/*
 * The daemon's end of the pipe is moved to descriptor 4 while the daemon
 * starts, so that /dev/null takes 0 to 2 and the lock 3, as always.
 */
#define READY_FD 4

/*
 * Sends the launcher its byte and closes the pipe; -1, as PID 1, when
 * nobody waits.  A launcher killed meanwhile has nobody to tell: SIGPIPE is
 * ignored for the write, so that its end does not take the daemon along.
 */
static void
release_launcher(int ready)
{
	if (ready == -1)
		return;
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR ||
	    (write(ready, "", 1) == -1 && errno != EPIPE) ||
	    signal(SIGPIPE, SIG_DFL) == SIG_ERR)
		exit(1);
	close(ready);
}

/*
 * Closes every descriptor but keep (-1: none).
 */
static void
close_all_but(int keep)
{
	int fd;

	if (keep == -1 && close_range(0, ~0U, 0) == 0)
		return;
	if (keep != -1 && close_range(0, keep - 1, 0) == 0 &&
	    close_range(keep + 1, ~0U, 0) == 0)
		return;
	for (fd = getdtablesize(); fd >= 0; --fd)
		if (fd != keep)
			close(fd);
}

static void
daemonize()
{
	static const int ignored[] = {SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGXFSZ};
	struct sigaction sa;
	struct stat st;
	sigset_t none, handled;
	char str[10];
	pid_t pid;
	int i, sig, len, lfp, ready[2] = {-1, -1};

	/*
	 * Started as a terminal's own command (script -c, ssh -t, exec in a
	 * shell), the launcher leads the terminal's session, and its end
	 * hangs the terminal up: its child, not yet in a session of its own,
	 * would die of that SIGHUP.  So SIGHUP is ignored until setsid() is
	 * done, and not blocked: a blocked signal stays pending, ignored or
	 * not, and the hang-up would reach the log later.
	 */
	sigemptyset(&none);
	if (signal(SIGHUP, SIG_IGN) == SIG_ERR ||
	    sigprocmask(SIG_SETMASK, &none, NULL) == -1)
		exit(1);

	/*
	 * The fork leaves a child that leads no process group, as setsid()
	 * requires: a shell with job control makes each command it starts a
	 * group leader.  The launcher exits once the child, the daemon, says
	 * over the pipe that it is ready.  As PID 1 the launcher's end would
	 * end its namespace, the child with it: there the process becomes
	 * the daemon itself, and nobody waits.
	 */
	pid = 0;
	if (getpid() != 1) {
		if (pipe(ready) == -1)
			exit(1);
		pid = fork();
	}
	if (pid < 0)
		exit(1);
	if (pid > 0)
		wait_until_ready(ready);

	if (setsid() == -1) { /* new session, no controlling terminal */
		int tty;

		/* Only PID 1 may lead its session already: it lets go of
		 * the terminal instead. */
		if (getpid() != 1 || getsid(0) != 1)
			exit(1);
		tty = open("/dev/tty", O_RDWR | O_NOCTTY);
		if (tty != -1) {
			if (ioctl(tty, TIOCNOTTY) == -1)
				exit(1);
			close(tty);
		}
	}

	/*
	 * No hang-up comes from the terminal left behind any more.  SIGHUP
	 * and SIGTERM now wait, blocked, until the lock is held and the
	 * record written: only the daemon that holds the lock logs, and a
	 * signal sent meanwhile (by name, say) is kept, not lost.
	 */
	sigemptyset(&handled);
	sigaddset(&handled, SIGHUP);
	sigaddset(&handled, SIGTERM);
	if (sigprocmask(SIG_BLOCK, &handled, NULL) == -1)
		exit(1);

	if (ready[1] != -1 && (ready[1] = dup2(ready[1], READY_FD)) == -1)
		exit(1);
	close_all_but(ready[1]);
	if (open("/dev/null", O_RDWR) != 0 || dup(0) != 1 || dup(0) != 2)
		exit(1); /* the lock would take one of their places */

	umask(027);
	if (chdir("/tmp") == -1)
		exit(1); /* the names belong in /tmp, not where it started */

	/*
	 * What the launcher left ignored or caught is not the daemon's own
	 * (a script's "&" ignores SIGINT and SIGQUIT): every signal goes back
	 * to its default, then the daemon sets its own.  SIGXFSZ is ignored,
	 * so that a file-size limit fails a write, which the log and the
	 * record act on, instead of killing the daemon.
	 */
	for (sig = 1; sig < NSIG; ++sig) {
		if (sig == SIGKILL || sig == SIGSTOP ||
		    (sig > SIGSYS && sig < SIGRTMIN))
			continue; /* fixed, or the C library's own */
		if (signal(sig, SIG_DFL) == SIG_ERR)
			exit(1);
	}
	for (i = 0; i < int(sizeof(ignored) / sizeof(ignored[0])); ++i)
		if (signal(ignored[i], SIG_IGN) == SIG_ERR)
			exit(1);

	/* Each handled signal blocks the other, so entries never interleave. */
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = signal_handler;
	sa.sa_mask = handled;
	sa.sa_flags = SA_RESTART;
	if (sigaction(SIGHUP, &sa, NULL) == -1 ||
	    sigaction(SIGTERM, &sa, NULL) == -1)
		exit(1);

	lfp = open_own("shadeproc.lock", O_RDWR, &st);
	if (lfp < 0)
		exit(1); /* planted by someone else, or out of reach */
	if (lockf(lfp, F_TLOCK, 0) < 0) {
		release_launcher(ready[1]);
		exit(0); /* another instance runs, or someone holds a lock */
	}

	/*
	 * Only the lock holder may rewrite the record.  The new one is
	 * written over the old, then the file is cut to its length: the
	 * record is never empty, and names the old process only until that
	 * one write.
	 */
	len = snprintf(str, sizeof(str), "%d\n", getpid());
	if (write(lfp, str, len) != len || ftruncate(lfp, len) == -1)
		exit(1); /* a record that is not this one alone names nobody */

	release_launcher(ready[1]);

	/* Whatever came meanwhile is taken now. */
	if (sigprocmask(SIG_SETMASK, &none, NULL) == -1)
		exit(1);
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
