/*
 * Interposition library for the tests, loaded with LD_PRELOAD.  It makes the
 * cases that neither a kernel limit nor strace's fault injection can make:
 * faults that depend on the data a call is given, and orders of events
 * between processes, such as a child held until its parent has gone.  Each
 * is switched on by an environment variable; without them every call passes
 * straight through.
 *
 *   SHADEPROC_END_BEFORE_SENDING=c  a process about to write the one byte c
 *                                   ends instead (_exit(0)), as if it had gone
 *                                   before answering
 *   SHADEPROC_PEER_GONE_BEFORE_SENDING=c
 *                                   a process about to write the one byte c
 *                                   first kills the other end (its parent, or
 *                                   its last child) and waits until it is gone
 *   SHADEPROC_SIGNAL_ON_EXIT=s:n    a process that exits with s, by exit(s)
 *                                   or by returning s from main, is killed by
 *                                   signal n once its exit handlers have run
 *   SHADEPROC_HOLD_PARENT=1         after a fork, the parent waits until the
 *                                   child has ended, without collecting it;
 *                                   =2 also raises SIGCHLD afterwards
 *   SHADEPROC_HOLD_EXIT=1           a process that exits waits, before its
 *                                   exit handlers and stdio's flush, until a
 *                                   child has ended (or until it has none
 *                                   left), without collecting it; a child
 *                                   it forks goes on only once it waits there
 *   SHADEPROC_SIGCHLD_ON_REFUSAL=1  a refused fork raises SIGCHLD before it
 *                                   returns, leaving errno to the handler
 *   SHADEPROC_STOP_CHILD=1          a new child stops itself at once, and
 *                                   its parent goes on only once it has
 *                                   stopped; the child is continued when its
 *                                   parent blocks in wait4 (or has gone)
 *   SHADEPROC_WAIT_LOG=path         every status that wait or waitpid
 *                                   collects is appended to path as
 *                                   "pid status\n"
 *   SHADEPROC_CHILD_AFTER_PARENT=1  a new child goes on only once its parent
 *                                   has gone; =output, once its standard
 *                                   output, a file, holds what the parent
 *                                   wrote there (or the parent has gone)
 *   SHADEPROC_UNLINK_AT_FSTAT=path  the first fstat removes path first
 *   SHADEPROC_FAIL_WRITE=e:text     a write whose data starts with text
 *                                   fails with error number e, writing
 *                                   nothing
 */

#define _GNU_SOURCE
#include <sys/types.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* The last child this process forked: the other end of its pipes. */
static pid_t last_child = -1;

/*
 * Under SHADEPROC_HOLD_EXIT, a pipe whose read end this process's children
 * wait on: its write end is closed once the process holds at its exit.
 */
static int hold_pipe[2] = {-1, -1};

/* Kills the other end of the exchange and waits until it has gone. */
static void
end_the_peer(void)
{
	pid_t parent = getppid();
	siginfo_t info;

	if (last_child > 0) {
		kill(last_child, SIGKILL);
		waitid(P_PID, last_child, &info, WEXITED | WNOWAIT);
		return;
	}
	kill(parent, SIGKILL);
	while (getppid() == parent)
		usleep(1000);
}

/* Whether the variable holds "n:text" and data starts with text; n in sig. */
static int
rule_matches(const char *name, const char *data, size_t n, int *sig)
{
	const char *rule = getenv(name), *text;

	return rule != NULL && sscanf(rule, "%d:", sig) == 1 &&
	    (text = strchr(rule, ':')) != NULL && n >= strlen(text + 1) &&
	    strncmp(data, text + 1, strlen(text + 1)) == 0;
}

ssize_t
write(int fd, const void *buf, size_t n)
{
	const char *c = getenv("SHADEPROC_END_BEFORE_SENDING");
	const char *peer = getenv("SHADEPROC_PEER_GONE_BEFORE_SENDING");
	int sig;

	if (c != NULL && n == 1 && *(const char *)buf == c[0])
		_exit(0);
	if (peer != NULL && n == 1 && *(const char *)buf == peer[0])
		end_the_peer();
	if (rule_matches("SHADEPROC_FAIL_WRITE", buf, n, &sig)) {
		errno = sig;
		return -1;
	}
	return REAL(write)(fd, buf, n);
}

static void
signal_on_exit(int status, void *rule)
{
	int s, n;

	if (sscanf(rule, "%d:%d", &s, &n) == 2 && s == status)
		kill(getpid(), n);
}

/*
 * Exit handlers run last registered first: one registered as the library
 * loads runs after the program's own, however the program exits.
 */
__attribute__((constructor)) static void
at_load(void)
{
	char *rule = getenv("SHADEPROC_SIGNAL_ON_EXIT");

	if (rule != NULL)
		REAL(on_exit)(signal_on_exit, rule);
}

/*
 * In the continuer, a child of the stopped child: waits until parent sits
 * in wait4, then continues child.
 */
static void
continue_when_waited_for(pid_t parent, pid_t child)
{
	char path[64], buf[32];
	int fd, i;
	ssize_t n;

	snprintf(path, sizeof(path), "/proc/%d/syscall", (int)parent);
	for (i = 0; i < 20000; ++i) { /* 20 s at most */
		fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd == -1)
			break; /* gone */
		n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		if (n > 0) {
			buf[n] = '\0';
			if (atoi(buf) == SYS_wait4 && buf[0] != 'r')
				break;
		}
		usleep(1000);
	}
	kill(child, SIGCONT);
}

pid_t
fork(void)
{
	const char *hold = getenv("SHADEPROC_HOLD_PARENT");
	const char *stop = getenv("SHADEPROC_STOP_CHILD");
	const char *after = getenv("SHADEPROC_CHILD_AFTER_PARENT");
	pid_t parent = getpid();
	pid_t pid;
	siginfo_t info;

	if (stop != NULL)
		prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY); /* /proc/PID/syscall */
	if (getenv("SHADEPROC_HOLD_EXIT") != NULL && hold_pipe[1] == -1 &&
	    pipe2(hold_pipe, O_CLOEXEC) == -1)
		hold_pipe[0] = hold_pipe[1] = -1;
	pid = REAL(fork)();
	if (pid > 0)
		last_child = pid;
	if (pid == 0)
		last_child = -1;
	if (pid == 0 && hold_pipe[1] != -1) {
		char c;

		close(hold_pipe[1]);
		/* End of file: the parent holds at its exit, or has gone. */
		while (read(hold_pipe[0], &c, 1) == -1 && errno == EINTR)
			;
		close(hold_pipe[0]);
		hold_pipe[0] = hold_pipe[1] = -1;
	}
	if (pid == -1 && getenv("SHADEPROC_SIGCHLD_ON_REFUSAL") != NULL)
		raise(SIGCHLD);
	if (pid == 0 && after != NULL) {
		int output = strcmp(after, "output") == 0;
		struct stat st;

		while (getppid() == parent &&
		    (!output || (REAL(fstat)(1, &st) == 0 && st.st_size == 0)))
			usleep(1000);
	}
	if (pid == 0 && stop != NULL) {
		pid_t self = getpid();

		/* No exit signal: the inherited handler must not see it end. */
		if (syscall(SYS_clone, 0, NULL, NULL, NULL, NULL) == 0) {
			continue_when_waited_for(parent, self);
			_exit(0);
		}
		raise(SIGSTOP);
		return 0;
	}
	if (pid > 0 && stop != NULL) {
		int saved = errno;

		/* A SIGCHLD handler may run meanwhile (EINTR). */
		waitid(P_PID, pid, &info, WSTOPPED | WNOWAIT);
		errno = saved;
	}
	if (pid > 0 && hold != NULL) {
		int saved = errno;

		/* A SIGCHLD handler may collect the child meanwhile (EINTR). */
		waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
		if (strcmp(hold, "2") == 0)
			raise(SIGCHLD);
		errno = saved;
	}
	return pid;
}

static void
log_wait(pid_t pid, int status)
{
	const char *path = getenv("SHADEPROC_WAIT_LOG");
	char line[64];
	int fd, len, saved = errno;

	if (path == NULL)
		return;
	len = snprintf(line, sizeof(line), "%d %d\n", (int)pid, status);
	fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd != -1) {
		/* A line lost here is a status the test looks for in vain. */
		if (REAL(write)(fd, line, len) != len)
			fprintf(stderr, "interpose: %s: line lost\n", path);
		close(fd);
	}
	errno = saved;
}

pid_t
waitpid(pid_t pid, int *wstatus, int options)
{
	int status = 0;
	pid_t r;

	r = REAL(waitpid)(pid, &status, options);

	if (r > 0) {
		if (wstatus != NULL)
			*wstatus = status;
		log_wait(r, status);
	}
	return r;
}

pid_t
wait(int *wstatus)
{
	return waitpid(-1, wstatus, 0);
}

static void
hold_exit(void)
{
	siginfo_t info;

	if (hold_pipe[1] != -1) {
		close(hold_pipe[1]); /* the children go on */
		hold_pipe[1] = -1;
	}
	/* A child has ended, or none is left: a SIGCHLD handler took it. */
	while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR)
		;
}

/*
 * Exit handlers run last registered first: the hold, registered after the
 * program's own, runs before them, while stdout still holds its text.
 */
int
on_exit(void (*function)(int, void *), void *arg)
{
	int r = REAL(on_exit)(function, arg);

	if (getenv("SHADEPROC_HOLD_EXIT") != NULL)
		atexit(hold_exit);
	return r;
}

int
fstat(int fd, struct stat *st)
{
	static int done;
	const char *path = getenv("SHADEPROC_UNLINK_AT_FSTAT");

	if (path != NULL && !done) {
		done = 1;
		unlink(path);
	}
	return REAL(fstat)(fd, st);
}
