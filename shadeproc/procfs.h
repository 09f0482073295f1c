// What /proc tells of processes: the tool, the tests and the grader read
// it through this alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shadeproc {

// From /proc/PID/stat and /proc/PID/status.
struct ProcInfo {
	std::string comm;
	char state = '?';
	pid_t ppid = -1, pgrp = -1, session = -1;
	int tty_nr = -1;
	pid_t ns_pid = -1; // its id in its own PID namespace
	pid_t tracer = 0;  // the process tracing it, 0 for none
	unsigned umask = ~0U;
	uint64_t sig_ignored = 0, sig_caught = 0, sig_blocked = 0;
	uint64_t sig_pending = 0; // its own and its process's
};

// None once the process has gone (a zombie is still there).
std::optional<ProcInfo> proc_info(pid_t pid);
std::string proc_cwd(pid_t pid);
// Open descriptors and what they refer to.
std::map<int, std::string> proc_fds(pid_t pid);
// The processes /proc lists, zombies too, for which pred holds.
std::vector<pid_t> processes_where(
    const std::function<bool(const ProcInfo &)> &pred);
// Living processes whose parent is ppid, optionally only those named comm.
std::vector<pid_t> children_of(pid_t ppid, const std::string &comm = "");
// The processes of a group, zombies too.
std::vector<pid_t> group_of(pid_t pgid);
// The processes that tracer traces.
std::vector<pid_t> traced_by(pid_t tracer);
// A signal's bit in a /proc signal mask.
uint64_t sigbit(int sig);

} // namespace shadeproc
