/*
 * Prepares a Launch so that its forks are refused or its system calls go wrong. limit_forks takes
 * a pids cgroup when the process is root of the machine, and otherwise asks for RLIMIT_NPROC,
 * provided user namespaces are allowed. The cgroup is handed to the Launch, and its destructor
 * kills the members and removes the directory. What the machine cannot do comes back as a Refusal.
 */
#include "failures.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "confinement.h"

namespace shadeproc {

std::string
interposer()
{
	return SHADEPROC_INTERPOSER;
}

Possible<PidsCgroup>
PidsCgroup::make(int max)
{
	static int serial;
	if (!machine_root())
		return Refusal{"a pids cgroup needs root"};
	// The pids controller: a v1 hierarchy of its own, or the v2 root.
	std::string root;
	std::ifstream mounts("/proc/mounts");
	std::string dev, dir, type, opts, rest;
	while (mounts >> dev >> dir >> type >> opts && std::getline(mounts, rest)) {
		// The added commas make only a whole option match: "rw,pids" becomes ",rw,pids,". A v1
		// hierarchy ends the search and replaces a v2 root found earlier.
		if (type == "cgroup" &&
		    ("," + opts + ",").find(",pids,") != std::string::npos) {
			root = dir;
			break;
		}
		if (type == "cgroup2" && root.empty()) {
			std::string controllers =
			    read_file(dir + "/cgroup.controllers");
			if (controllers.find("pids") != std::string::npos) {
				// A child cgroup has a pids.max file only once its parent passes the controller
				// down.
				write_file(
				    dir + "/cgroup.subtree_control", "+pids");
				root = dir;
			}
		}
	}
	if (root.empty())
		return Refusal{"this machine has no pids cgroup controller"};
	// Every confined case is PID 2: its id would name no cgroup alone.
	std::string path;
	for (int tries = 0;; ++tries) {
		unsigned long long tag = 0;
		if (getrandom(&tag, sizeof(tag), 0) != sizeof(tag))
			return Refusal{
			    std::string("getrandom: ") + strerror(errno)};
		char name[64];
		snprintf(name, sizeof(name), "/shadeproc-test-%d-%d-%016llx",
		    int(getpid()), ++serial, tag);
		path = root + name;
		if (mkdir(path.c_str(), 0755) == 0)
			break;
		// Only a name already taken is tried again, with a new serial and tag, up to eleven
		// attempts in all.
		if (errno != EEXIST || tries == 10)
			return Refusal{
			    "cannot create " + path + ": " + strerror(errno)};
	}
	// From here cg owns the directory, so the refusal below removes it again.
	PidsCgroup cg(path);
	std::ofstream(path + "/pids.max") << max;
	// The stream reports no failed write, so the value is read back: a max of 5 must read "5\n".
	if (read_file(path + "/pids.max") != std::to_string(max) + "\n")
		return Refusal{"cannot set pids.max in " + path};
	return cg;
}

PidsCgroup::~PidsCgroup()
{
	if (dir_.empty())
		return;
	// Whatever still runs in it goes first; rmdir fails until it has.
	poll_until([&] {
		std::ifstream procs(dir_ + "/cgroup.procs");
		pid_t p;
		while (procs >> p)
			if (p > 0) // 0: one outside this PID namespace
				signal_process(p, SIGKILL, true);
		// A directory that is already gone also ends the polling.
		return rmdir(dir_.c_str()) == 0 || errno == ENOENT;
	});
}

Possible<>
user_namespaces()
{
	static const std::string why = user_namespaces_refused();
	if (!why.empty())
		return Refusal{why};
	return std::monostate{};
}

Possible<>
limit_forks(Launch &launch, int max)
{
	if (!machine_root()) {
		auto allowed = user_namespaces();
		if (allowed)
			launch.processes = ProcessLimit{max, nullptr};
		return allowed;
	}
	auto cgroup = PidsCgroup::make(max);
	if (!cgroup)
		return Refusal{cgroup.why()};
	// Shared ownership keeps the cgroup until the last holder of this limit lets go.
	launch.processes =
	    ProcessLimit{max, std::make_shared<PidsCgroup>(std::move(*cgroup))};
	return std::monostate{};
}

Possible<>
make_fault(Launch &launch, const std::string &rule)
{
	if (on_path("strace").empty())
		return Refusal{"strace is not installed"};
	launch.faults.push_back(rule);
	return std::monostate{};
}

} // namespace shadeproc
