/*
 * Changes the process's surroundings for as long as an object lives, reads process facts from
 * /proc, and waits for children and conditions with a time limit. The mount namespace and the
 * subreaper setting belong to the whole calling process, and destructors put them back.
 * Subreaper's cleanup builds on the other two parts: it finds its children through /proc, then
 * collects them by timed waits. Those waits poll every 5 ms instead of blocking, so a process that
 * hangs costs no more than the timeout.
 */
#include "system.h"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace shadeproc {

std::optional<PrivateTmp>
PrivateTmp::make(std::string &why)
{
	Fd old(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
	if (!old || unshare(CLONE_NEWNS) == -1) {
		why = std::string("no mount namespace: ") + strerror(errno);
		return std::nullopt;
	}
	// From here on a failed return destroys tmp, whose destructor takes the process back to the
	// old namespace.
	PrivateTmp tmp(std::move(old));
	// A build tree below /tmp must stay in sight: it is bound back in.
	const std::string build = SHADEPROC_BUILD_DIR;
	// Opened before the tmpfs hides the path, and after unshare, because a bind mount needs a
	// source in the current mount namespace.
	Fd tree;
	if (build.rfind("/tmp/", 0) == 0)
		tree.reset(open(build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	// The new namespace starts with the old one's mount propagation; unless it is made private
	// first, the tmpfs could show up on the machine's /tmp too.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
	    mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") ==
		-1) {
		why = std::string("no private /tmp: ") + strerror(errno);
		return std::nullopt;
	}
	if (tree) {
		std::error_code ec;
		// The tmpfs starts empty, so the mount point has to be made again. The error code goes
		// unread: without the directory the mount below fails and reports it.
		std::filesystem::create_directories(build, ec);
		std::string source = "/proc/self/fd/" + std::to_string(tree.get());
		if (mount(source.c_str(), build.c_str(), nullptr,
			MS_BIND | MS_REC, nullptr) == -1) {
			why = "cannot keep " + build +
			    " in sight: " + strerror(errno);
			return std::nullopt;
		}
	}
	return tmp;
}

PrivateTmp::~PrivateTmp()
{
	if (old_ns_)
		setns(old_ns_.get(), CLONE_NEWNS);
}

Subreaper::Subreaper()
{
	prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Children that are already zombies are missing from children_of, but the wait loop collects them
// as well. The loop stops at once when no child is left, or after 2 seconds in which none ends.
// The setting is cleared last so that orphans made by the kills still arrive here.
Subreaper::~Subreaper()
{
	for (pid_t p : children_of(getpid()))
		kill(p, SIGKILL);
	while (wait_any(2))
		;
	prctl(PR_SET_CHILD_SUBREAPER, 0);
}

namespace {

// The fields of /proc/PID/stat that ProcInfo holds.
bool
read_stat(pid_t pid, ProcInfo &info)
{
	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	// The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
	// ')'. In "42 (a) b) S 1" these are at 3 and 8, which gives "a) b", and the fields start at 10
	// with "S".
	auto open = stat.find('('), close = stat.rfind(')');
	if (open == std::string::npos || close == std::string::npos)
		return false;
	info.comm = stat.substr(open + 1, close - open - 1);
	std::istringstream fields(stat.substr(close + 2));
	fields >> info.state >> info.ppid >> info.pgrp >> info.session >>
	    info.tty_nr;
	return true;
}

} // namespace

std::optional<ProcInfo>
proc_info(pid_t pid)
{
	ProcInfo info;
	if (!read_stat(pid, info))
		return std::nullopt;
	std::istringstream status(
	    read_file("/proc/" + std::to_string(pid) + "/status"));
	std::string line;
	while (std::getline(status, line)) {
		auto value = [&](const char *key) -> const char * {
			size_t n = strlen(key);
			return line.compare(0, n, key) == 0 ? line.c_str() + n
							    : nullptr;
		};
		// Umask is octal and the signal masks are hexadecimal. NSpid lists one id per nested
		// namespace, innermost last: "NSpid:\t4211\t1" gives 1. A line that is absent leaves the
		// field's default.
		if (const char *v = value("Umask:"))
			info.umask = strtoul(v, nullptr, 8);
		else if (const char *v = value("NSpid:"))
			info.ns_pid = atoi(strrchr(v, '\t') + 1);
		else if (const char *v = value("SigIgn:"))
			info.sig_ignored = strtoull(v, nullptr, 16);
		else if (const char *v = value("SigCgt:"))
			info.sig_caught = strtoull(v, nullptr, 16);
	}
	return info;
}

std::string
proc_cwd(pid_t pid)
{
	char buf[PATH_MAX];
	std::string link = "/proc/" + std::to_string(pid) + "/cwd";
	ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
	return n < 0 ? "" : std::string(buf, n);
}

std::map<int, std::string>
proc_fds(pid_t pid)
{
	std::map<int, std::string> fds;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return fds;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		char buf[PATH_MAX];
		std::string link = dir + "/" + e->d_name;
		ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
		fds[atoi(e->d_name)] = n < 0 ? "?" : std::string(buf, n);
	}
	closedir(d);
	return fds;
}

std::vector<pid_t>
children_of(pid_t ppid, const std::string &comm)
{
	std::vector<pid_t> kids;
	DIR *d = opendir("/proc");
	if (d == nullptr)
		return kids;
	while (dirent *e = readdir(d)) {
		// Names that are not numbers give 0 and are skipped. A process that goes before its stat
		// is read is skipped too.
		pid_t p = atoi(e->d_name);
		if (p <= 0)
			continue;
		ProcInfo info;
		if (read_stat(p, info) && info.ppid == ppid &&
		    info.state != 'Z' && (comm.empty() || info.comm == comm))
			kids.push_back(p);
	}
	closedir(d);
	return kids;
}

uint64_t
sigbit(int sig)
{
	// Signal 1 is bit 0, so 15 gives 0x4000. sig must be 1 to 64 for the shift to be defined.
	return uint64_t(1) << (sig - 1);
}

namespace {

// Collects the child which (-1: any) once it ends; nullopt on timeout or
// when there is no such child.
std::optional<Ended>
collect(pid_t which, double timeout)
{
	double deadline = now() + timeout;
	int status;
	// Tries once before looking at the clock, so a timeout of 0 still collects a child that has
	// already ended.
	do {
		pid_t r = waitpid(which, &status, WNOHANG);
		if (r > 0)
			return Ended{r, status};
		if (r == -1 && errno != EINTR)
			return std::nullopt;
		usleep(5000);
	} while (now() < deadline);
	return std::nullopt;
}

} // namespace

std::optional<int>
wait_exit(pid_t pid, double timeout)
{
	auto ended = collect(pid, timeout);
	return ended ? std::optional<int>(ended->status) : std::nullopt;
}

std::optional<Ended>
wait_any(double timeout)
{
	// This takes whichever child ended, so a later wait_exit for that same id finds nothing.
	return collect(-1, timeout);
}

bool
poll_until(const std::function<bool()> &pred, double timeout)
{
	double deadline = now() + timeout;
	while (!pred()) {
		if (now() >= deadline)
			return false;
		usleep(5000);
	}
	return true;
}

std::optional<PidNamespaceShell>
PidNamespaceShell::make(const std::string &script, std::string &why)
{
	Pipe report;
	// The helper does the unshare, so the caller's own later children stay in its present
	// namespace. The helper itself does not move either, so the id fork gives it is the one the
	// caller sees.
	pid_t helper = fork();
	if (helper == 0) {
		// Children made after this are in the new namespace; the
		// first of them is its init.
		report.read.reset();
		if (unshare(CLONE_NEWPID) == -1)
			_exit(1);
		pid_t init = fork();
		if (init == 0) {
			execl("/bin/sh", "sh", "-c", script.c_str(),
			    (char *)nullptr);
			_exit(127);
		}
		(void)!write(report.write.get(), &init, sizeof(init));
		int status;
		waitpid(init, &status, 0);
		_exit(0);
	}
	// With the caller's write end closed, a helper that exits without reporting makes the read
	// return 0 instead of blocking.
	report.write.reset();
	pid_t init = -1;
	if (read(report.read.get(), &init, sizeof(init)) != sizeof(init)) {
		why = "no PID namespace";
		waitpid(helper, nullptr, 0);
		return std::nullopt;
	}
	return PidNamespaceShell(helper, init);
}

PidNamespaceShell::PidNamespaceShell(PidNamespaceShell &&o) noexcept
    : helper_(o.helper_), init_(o.init_)
{
	// The emptied object's destructor must do nothing, or returning from make would kill the new
	// shell.
	o.helper_ = o.init_ = -1;
}

PidNamespaceShell::~PidNamespaceShell()
{
	if (helper_ < 0)
		return;
	kill(init_, SIGKILL); // the namespace's init: all of it goes
	waitpid(helper_, nullptr, 0);
}

} // namespace shadeproc
