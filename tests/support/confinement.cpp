#include "confinement.h"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "isolation.h"
#include "procfs.h"

namespace shadeproc {

namespace {

bool is_confined = false;
std::string why_not_confined =
    "the cases were not started through the test support's main";

// What the init tells the process that started the cases: why it could
// not confine them ('R' and the reason), or how they ended ('S' and the
// wait status).
void
tell(int fd, char kind, const void *data, size_t n)
{
	std::string m(1, kind);
	m.append(static_cast<const char *>(data), n);
	(void)!write(fd, m.data(), m.size());
}

void
refuse(int fd, const std::string &why)
{
	tell(fd, 'R', why.data(), why.size());
}

// In the init, PID 1 of the new namespace: a fresh /proc, which only it
// can mount, and a private /tmp.
std::string
mount_own_proc_and_tmp()
{
	if (auto tmp = mount_private_tmp(); !tmp)
		return tmp.why();
	if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
		nullptr) == -1)
		return std::string("no /proc of its own: ") + strerror(errno);
	return "";
}

// Collects every process left to it until the cases end, and tells how;
// its end then ends whatever is left in the namespace.
[[noreturn]] void
be_init(int report, pid_t cases)
{
	for (;;) {
		int status;
		pid_t p = waitpid(-1, &status, 0);
		if (p == cases) {
			tell(report, 'S', &status, sizeof(status));
			_exit(0);
		}
		if (p == -1 && errno != EINTR)
			_exit(1);
	}
}

bool
descends_from_this_process(pid_t pid)
{
	const pid_t self = getpid();
	for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
		auto info = proc_info(pid);
		if (!info)
			return false;
		if (info->ppid == self)
			return true;
		pid = info->ppid;
	}
	return false;
}

bool
exists(pid_t pid)
{
	return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

} // namespace

int
run_confined(const std::function<int()> &cases)
{
	auto unconfined = [&](const std::string &why) {
		why_not_confined = why;
		prctl(PR_SET_CHILD_SUBREAPER, 1);
		return cases();
	};
	if (auto root = enter_namespace_root(); !root)
		return unconfined(root.why());

	Pipe report;
	const pid_t parent = getpid();
	pid_t keeper = fork();
	if (keeper == -1)
		return unconfined(std::string("fork: ") + strerror(errno));
	if (keeper == 0) {
		// Only a child of the one that unshares goes into the new PID
		// namespace; this one stays between, so that the test process
		// may still fork if the namespace cannot be had.
		report.read.reset();
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(0);
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) == -1) {
			refuse(report.write.get(),
			    std::string("no PID namespace: ") + strerror(errno));
			_exit(0);
		}
		pid_t init = fork();
		if (init == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			std::string why = mount_own_proc_and_tmp();
			if (!why.empty()) {
				refuse(report.write.get(), why);
				_exit(0);
			}
			pid_t child = fork();
			if (child == 0) {
				// A session and group of its own: a signal
				// to its group reaches nothing outside.
				report.write.reset();
				setsid();
				is_confined = true;
				prctl(PR_SET_CHILD_SUBREAPER, 1);
				exit(cases());
			}
			if (child == -1) {
				refuse(report.write.get(),
				    std::string("fork: ") + strerror(errno));
				_exit(0);
			}
			be_init(report.write.get(), child);
		}
		if (init == -1)
			refuse(report.write.get(),
			    std::string("fork: ") + strerror(errno));
		report.write.reset();
		while (init > 0 && waitpid(init, nullptr, 0) == -1 && errno == EINTR)
			;
		_exit(0);
	}
	report.write.reset();

	std::string said;
	char buf[512];
	ssize_t n;
	while ((n = read(report.read.get(), buf, sizeof(buf))) > 0 ||
	    (n == -1 && errno == EINTR))
		if (n > 0)
			said.append(buf, n);
	while (waitpid(keeper, nullptr, 0) == -1 && errno == EINTR)
		;
	if (!said.empty() && said[0] == 'R')
		return unconfined(said.substr(1));
	int status;
	if (said.size() != 1 + sizeof(status)) {
		fprintf(stderr, "the test cases' init ended without a word\n");
		return 1;
	}
	memcpy(&status, said.data() + 1, sizeof(status));
	if (WIFSIGNALED(status)) {
		// As if the cases had died here, for whoever started them.
		signal(WTERMSIG(status), SIG_DFL);
		raise(WTERMSIG(status));
		return 128 + WTERMSIG(status);
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

Possible<>
confined()
{
	if (!is_confined)
		return Refusal{"no namespaces of its own for this case: " +
		    why_not_confined};
	return std::monostate{};
}

bool
signal_process(pid_t pid, int sig, bool gone_is_fine)
{
	auto refused = [&](const std::string &why) {
		ADD_FAILURE() << "refused to send signal " << sig << " to "
			      << pid << ": " << why;
		return false;
	};
	if (pid == 0)
		return refused("0 is the test's own process group");
	if (pid == -1)
		return refused("-1 is every process the test may signal");
	if (pid == 1)
		return refused("1 is init");
	if (pid == getpid())
		return refused("that is the test itself");
	if (pid < 0) {
		bool any = false;
		for (pid_t p : group_of(-pid)) {
			if (!descends_from_this_process(p))
				return refused("not every process of that group "
					       "is one the test started (" +
				    std::to_string(p) + " is not)");
			any = true;
		}
		if (!any)
			return refused("no process is in that group");
		return kill(pid, sig) == 0;
	}
	// The descriptor holds the process: were its id taken by another
	// after the check, the signal would go nowhere.
	Fd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
	if (!pidfd && errno != ENOSYS) {
		if (errno == ESRCH && gone_is_fine)
			return false;
		return refused(errno == ESRCH ? "no process has that id (collected "
						"already, or never started)"
					      : strerror(errno));
	}
	if (!descends_from_this_process(pid)) {
		if (gone_is_fine && !exists(pid))
			return false;
		return refused("not a process the test started");
	}
	if (!pidfd)
		return kill(pid, sig) == 0;
	return syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

} // namespace shadeproc
