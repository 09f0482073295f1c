// Namespaces, adoption and /proc readers for the daemon's tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proc.h"

namespace shadeproc {

// The calling process gets a mount namespace of its own with a fresh tmpfs
// on /tmp, so nothing touches the machine's /tmp; the old namespace comes
// back when this goes.  Whatever the process starts meanwhile keeps the
// private /tmp.
class PrivateTmp {
public:
	static std::optional<PrivateTmp> make(std::string &why);
	PrivateTmp(PrivateTmp &&o) noexcept : old_ns_(std::move(o.old_ns_)) {}
	PrivateTmp &operator=(PrivateTmp &&o) noexcept
	{
		std::swap(old_ns_, o.old_ns_);
		return *this;
	}
	~PrivateTmp();

private:
	explicit PrivateTmp(Fd old_ns) : old_ns_(std::move(old_ns)) {}
	Fd old_ns_;
};

// Makes the calling process a child subreaper, so that detached
// descendants are reparented to it; at the end every child it still has is
// killed and collected.
class Subreaper {
public:
	Subreaper();
	~Subreaper();
	Subreaper(const Subreaper &) = delete;
	Subreaper &operator=(const Subreaper &) = delete;
};

// From /proc/PID/stat and /proc/PID/status.
struct ProcInfo {
	std::string comm;
	char state = '?';
	pid_t ppid = -1, pgrp = -1, session = -1;
	int tty_nr = -1;
	pid_t ns_pid = -1; // its id in its own PID namespace
	unsigned umask = ~0U;
	uint64_t sig_ignored = 0, sig_caught = 0;
};

std::optional<ProcInfo> proc_info(pid_t pid);
std::string proc_cwd(pid_t pid);
// Open descriptors and what they refer to.
std::map<int, std::string> proc_fds(pid_t pid);
// Living processes whose parent is ppid, optionally only those named comm.
std::vector<pid_t> children_of(pid_t ppid, const std::string &comm = "");
// A signal's bit in a /proc signal mask.
uint64_t sigbit(int sig);

// Waits for a child to end; nullopt on timeout.
std::optional<int> wait_exit(pid_t pid, double timeout = 10);
// Waits for any child to end; nullopt on timeout.
std::optional<Ended> wait_any(double timeout = 10);
// Polls until pred holds; false on timeout.
bool poll_until(const std::function<bool()> &pred, double timeout = 10);

// A shell as PID 1 of a new PID namespace, running script.  Ending it ends
// every process of the namespace.
class PidNamespaceShell {
public:
	static std::optional<PidNamespaceShell> make(
	    const std::string &script, std::string &why);
	PidNamespaceShell(PidNamespaceShell &&o) noexcept;
	~PidNamespaceShell();
	pid_t init() const { return init_; } // as this process sees it

private:
	PidNamespaceShell(pid_t helper, pid_t init)
	    : helper_(helper), init_(init)
	{
	}
	pid_t helper_ = -1, init_ = -1;
};

} // namespace shadeproc
