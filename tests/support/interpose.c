/*
 * Interposition library for the tests, loaded with LD_PRELOAD.  It makes the
 * cases no kernel limit can make, each switched on by an environment
 * variable; without them every call passes straight through.
 *
 *   SHADEPROC_END_BEFORE_SENDING=c  a process about to write the one byte c
 *                                   ends instead (_exit(0)), as if it had gone
 *                                   before answering
 *   SHADEPROC_SIGNAL_ON_EXIT=s:n    a process calling exit(s) is killed by
 *                                   signal n instead
 *   SHADEPROC_HOLD_PARENT=1         after a fork, the parent waits until the
 *                                   child has ended, without collecting it;
 *                                   =2 also raises SIGCHLD afterwards
 *   SHADEPROC_WAIT_LOG=path         every status that wait or waitpid
 *                                   collects is appended to path as
 *                                   "pid status\n"
 *   SHADEPROC_CLOSE_RANGE_ENOSYS=1  close_range fails with ENOSYS
 */

#define _GNU_SOURCE
#include <sys/types.h>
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

ssize_t
write(int fd, const void *buf, size_t n)
{
	const char *c = getenv("SHADEPROC_END_BEFORE_SENDING");

	if (c != NULL && n == 1 && *(const char *)buf == c[0])
		_exit(0);
	return REAL(write)(fd, buf, n);
}

void
exit(int status)
{
	const char *rule = getenv("SHADEPROC_SIGNAL_ON_EXIT");
	int s, n;

	if (rule != NULL && sscanf(rule, "%d:%d", &s, &n) == 2 && s == status)
		kill(getpid(), n);
	REAL(exit)(status);
	__builtin_unreachable();
}

pid_t
fork(void)
{
	const char *hold = getenv("SHADEPROC_HOLD_PARENT");
	pid_t pid = REAL(fork)();
	siginfo_t info;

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
	int fd, saved = errno;

	if (path == NULL)
		return;
	fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd != -1) {
		REAL(write)
		(fd, line,
		    snprintf(line, sizeof(line), "%d %d\n", (int)pid, status));
		close(fd);
	}
	errno = saved;
}

pid_t
waitpid(pid_t pid, int *wstatus, int options)
{
	int status = 0;
	pid_t r = REAL(waitpid)(pid, &status, options);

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

int
close_range(unsigned int first, unsigned int last, int flags)
{
	if (getenv("SHADEPROC_CLOSE_RANGE_ENOSYS") != NULL) {
		errno = ENOSYS;
		return -1;
	}
	return REAL(close_range)(first, last, flags);
}
