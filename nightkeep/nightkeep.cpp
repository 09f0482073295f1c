/*
 * nightkeep: detach from the terminal and session, make sure only one copy
 * runs through a lock on /tmp/shadeproc.lock that also records the process
 * id, then idle.  SIGHUP and SIGTERM are logged to /tmp/shadeproc.log;
 * SIGTERM ends the daemon.  nightkeep(1) says why each step is as it is.
 */

#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/*
 * Opens, or creates 0640, a name in the world-writable /tmp, where anyone
 * may plant something first: it follows no link, waits on no FIFO or lease,
 * takes no terminal, and keeps only a regular file of the daemon's alone.
 * Returns the descriptor, with st filled, or -1.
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
 * A full disk or a file-size limit may take only part of an entry: the
 * failed flush drops the rest.  The file is ours alone, so it is cut back
 * to its old length; when that fails too, a newline ends the torn part,
 * and the next entry starts a line.
 */
static void
undo_torn_entry(FILE *logfile, off_t size)
{
	if (ftruncate(fileno(logfile), size) == -1)
		fputc('\n', logfile);
}

/*
 * Appends one line to filename.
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
	if (fprintf(logfile, "%s\n", message) < 0 || fflush(logfile) == EOF)
		undo_torn_entry(logfile, st.st_size);
	fclose(logfile);
}

/*
 * The handlers call stdio and exit, which a signal handler may not
 * safely call in general.  It holds here because the daemon lets
 * handled signals in only where it calls neither: in the main loop's
 * sleep, and in the last steps of its start-up, which make system
 * calls alone.  The textbook handler only sets a volatile sig_atomic_t
 * flag, and the loop does the work.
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
 * the pipe lets it exit 0; the pipe's end with none, the daemon gone before
 * it was ready, 1.
 */
static void
wait_until_ready(int ready[2])
{
	ssize_t n;
	char c;

	close(ready[1]); /* the daemon's end */
	while ((n = read(ready[0], &c, 1)) == -1 && errno == EINTR)
		;
	/* _exit, not exit: stdio and atexit are the daemon's now. */
	_exit(n == 1 ? 0 : 1);
}

/*
 * Lets go of the controlling terminal, if there is one, whether the process
 * leads its session or not.  -1 when it cannot.
 */
static int
leave_terminal(void)
{
	int r, tty;

	tty = open("/dev/tty", O_RDWR | O_NOCTTY);
	if (tty == -1)
		return 0; /* no controlling terminal */
	r = ioctl(tty, TIOCNOTTY);
	close(tty);
	return r;
}

/*
 * Forks, and returns in the child, in a session of its own, the end of a
 * pipe on which it tells its launcher that it is ready; the launcher waits
 * for that.  The child of a fork leads no process group, as setsid()
 * requires.  As PID 1, whose end would end its namespace, the process
 * becomes the daemon itself: nobody reads the pipe, and where it leads a
 * group already it lets go of its terminal instead of starting a session.
 */
static int
fork_daemon(void)
{
	int pid_one = getpid() == 1;
	int ready[2];
	pid_t pid;

	if (pipe(ready) == -1)
		exit(1);
	pid = pid_one ? 0 : fork();
	if (pid == -1)
		exit(1);
	if (pid > 0)
		wait_until_ready(ready);
	close(ready[0]);
	if (setsid() == -1 && (!pid_one || leave_terminal() == -1))
		exit(1);
	return ready[1];
}

/*
 * The daemon's end of the pipe, kept on 4 while it starts, so that
 * /dev/null takes 0 to 2 and the lock 3.
 */
#define READY_FD 4

/*
 * Closes every descriptor but ready, which it moves to READY_FD.  Where
 * close_range cannot be had, it closes what /proc/self/fd lists, and
 * without /proc all below the hard limit.
 */
static int
close_all_but(int ready)
{
	struct rlimit rl;
	DIR *dir;
	int fd;

	if (dup2(ready, READY_FD) == -1)
		exit(1);
	if (close_range(0, READY_FD - 1, 0) == 0 &&
	    close_range(READY_FD + 1, ~0U, 0) == 0)
		return READY_FD;
	dir = opendir("/proc/self/fd");
	if (dir != NULL) {
		struct dirent *e;

		while ((e = readdir(dir)) != NULL) {
			fd = atoi(e->d_name); /* "." and ".." give 0 */
			if (fd != dirfd(dir) && fd != READY_FD)
				close(fd);
		}
		closedir(dir);
		return READY_FD;
	}
	if (getrlimit(RLIMIT_NOFILE, &rl) == -1)
		exit(1);
	for (fd = int(rl.rlim_max) - 1; fd >= 0; --fd)
		if (fd != READY_FD)
			close(fd);
	return READY_FD;
}

/*
 * exec resets the signals a process caught, but not those it ignored: what
 * the launcher's starter left ignored is not the daemon's own (a script's
 * "&" ignores SIGINT and SIGQUIT), and goes back to its default.
 */
static void
reset_signals(void)
{
	int sig;

	for (sig = 1; sig < NSIG; ++sig) {
		if (sig == SIGKILL || sig == SIGSTOP ||
		    (sig > SIGSYS && sig < SIGRTMIN))
			continue; /* fixed, or the C library's own */
		if (signal(sig, SIG_DFL) == SIG_ERR)
			exit(1);
	}
}

/*
 * SIGXFSZ is ignored so that a file-size limit fails a write, which the
 * log and the record act on, instead of killing the daemon, and SIGCHLD
 * so that a child it started would leave no zombie.  The job-control
 * signals are ignored as the classic recipe has it, though they could not
 * stop it: in its orphaned process group the kernel drops their stop.
 */
static void
set_signals(const sigset_t *handled)
{
	static const int ignored[] = {SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGXFSZ};
	struct sigaction sa;
	size_t i;

	for (i = 0; i < sizeof(ignored) / sizeof(ignored[0]); ++i)
		if (signal(ignored[i], SIG_IGN) == SIG_ERR)
			exit(1);
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = signal_handler;
	sa.sa_mask = *handled; /* while either handler runs, the other waits */
	sa.sa_flags = SA_RESTART;
	if (sigaction(SIGHUP, &sa, NULL) == -1 ||
	    sigaction(SIGTERM, &sa, NULL) == -1)
		exit(1);
}

/*
 * Sends the launcher its byte and closes the pipe: nothing that may fail
 * comes after it.  SIGPIPE is ignored for the write, since a launcher
 * killed meanwhile, or none at all as PID 1, must not take the daemon along.
 */
static void
release_launcher(int ready)
{
	void (*was)(int) = signal(SIGPIPE, SIG_IGN);

	if (was == SIG_ERR || (write(ready, "", 1) == -1 && errno != EPIPE))
		exit(1);
	(void)signal(SIGPIPE, was); /* an action signal() gave is no error */
	close(ready);
}

/*
 * A start that finds the lock taken waits at most this many steps of 10 ms
 * for the record to name the lock's holder.
 */
#define RECORD_WAIT 500

/*
 * Whether the record names the process that holds the lock: once that one
 * has written it, the file holds its id and a newline alone.
 */
static int
names_holder(int lfp)
{
	struct flock fl;
	char want[16], got[16];
	int len;

	memset(&fl, 0, sizeof(fl));
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET; /* and l_start, l_len 0: the whole file */
	if (fcntl(lfp, F_GETLK, &fl) == -1 || fl.l_type == F_UNLCK)
		return 0;
	len = snprintf(want, sizeof(want), "%d\n", (int)fl.l_pid);
	return pread(lfp, got, sizeof(got), 0) == len &&
	    memcmp(got, want, len) == 0;
}

/*
 * Takes the single-instance lock.  Where another process holds it, the
 * start lets its launcher go and ends with 0 only once the record names
 * that process, so that whoever started it finds the record of the daemon
 * that runs; it ends with 1 when the two never agree, and on any other
 * error.
 */
static void
take_lock(int lfp, int ready)
{
	static const struct timespec step = {0, 10000000};
	int tries;

	for (tries = 0; lockf(lfp, F_TLOCK, 0) == -1; ++tries) {
		if ((errno != EAGAIN && errno != EACCES) || tries == RECORD_WAIT)
			exit(1); /* ENOLCK, as NFS may answer, say */
		if (names_holder(lfp)) {
			release_launcher(ready);
			exit(0); /* another instance runs */
		}
		nanosleep(&step, NULL);
	}
}

/*
 * A new lock file, made whole before it gets its name, so that nobody
 * finds it empty: made under a name of its own, locked and holding the
 * record, then renamed, unless the name has been taken meanwhile.  -1 when
 * the name is taken, and where the file system cannot rename so.
 */
static int
create_recorded(const char *name, const char *str, int len)
{
	struct stat st;
	char tmp[32];
	int fd;

	if (lstat(name, &st) == 0)
		return -1; /* an old one, to be written over */
	snprintf(tmp, sizeof(tmp), "%s.%d", name, (int)getpid());
	fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0640);
	if (fd == -1)
		return -1;
	if (lockf(fd, F_TLOCK, 0) == -1 || write(fd, str, len) != len) {
		unlink(tmp);
		exit(1);
	}
	if (renameat2(AT_FDCWD, tmp, AT_FDCWD, name, RENAME_NOREPLACE) == 0)
		return fd;
	unlink(tmp);
	close(fd);
	return -1;
}

/*
 * Takes the lock and writes the record, the daemon's id and a newline: in
 * a new file, or over the old record, cutting the file to the new one, so
 * that it never reads as part of the old one, nor empty where the file
 * system can rename without replacing.  The descriptor stays open, and the
 * lock with it, for the daemon's whole life.
 */
static void
lock_and_record(int ready)
{
	struct stat st;
	char str[10];
	int len, lfp;

	len = snprintf(str, sizeof(str), "%d\n", getpid());
	if (create_recorded("shadeproc.lock", str, len) != -1)
		return;
	lfp = open_own("shadeproc.lock", O_RDWR, &st);
	if (lfp < 0)
		exit(1); /* planted by someone else, or out of reach */
	take_lock(lfp, ready);
	if (write(lfp, str, len) != len || ftruncate(lfp, len) == -1)
		exit(1); /* a record that is not this one alone names nobody */
}

static void
daemonize()
{
	sigset_t none, handled;
	int ready;

	/*
	 * A hang-up at the launcher's end must not kill the child, and a mask
	 * that exec passed on is not the daemon's.
	 */
	sigemptyset(&none);
	if (signal(SIGHUP, SIG_IGN) == SIG_ERR ||
	    sigprocmask(SIG_SETMASK, &none, NULL) == -1)
		exit(1);

	ready = fork_daemon(); /* the launcher waits in there */

	/* Until it is ready: kept, not lost, and only for the lock's holder. */
	sigemptyset(&handled);
	sigaddset(&handled, SIGHUP);
	sigaddset(&handled, SIGTERM);
	if (sigprocmask(SIG_BLOCK, &handled, NULL) == -1)
		exit(1);

	ready = close_all_but(ready);
	if (open("/dev/null", O_RDWR) != 0 || dup(0) != 1 || dup(0) != 2)
		exit(1); /* the lock would take one of their places */

	umask(027);
	if (chdir("/tmp") == -1)
		exit(1); /* the names belong in /tmp, not where it started */

	reset_signals();
	set_signals(&handled);

	lock_and_record(ready); /* or ends, where another daemon runs */

	/* What came meanwhile is taken here, before the launcher is told. */
	if (sigprocmask(SIG_SETMASK, &none, NULL) == -1)
		exit(1);
	release_launcher(ready);
}

int
main()
{
	daemonize();
	for (;;)
		sleep(1); /* a handled signal cuts it short */
}
