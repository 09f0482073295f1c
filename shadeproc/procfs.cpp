/*
 * Reads processes' state from the text files and links under /proc. proc_info joins stat, which
 * decides whether the process exists, with status, which adds to it; processes_where runs it on
 * each numbered entry of /proc, and the searches by parent, group and tracer are predicates given
 * to that. Nothing is held between calls, and a process may go at any moment, so a result is a
 * snapshot whose parts may be from slightly different times.
 */
#include "procfs.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace shadeproc {

namespace {

std::string
read_proc(pid_t pid, const char *file)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// The fields of /proc/PID/stat that ProcInfo holds.  The name, in
// parentheses, may hold spaces and parentheses of its own.
bool
read_stat(pid_t pid, ProcInfo &info)
{
	std::string stat = read_proc(pid, "stat");
	// The first "(" and the last ")" enclose the name whatever it holds: "7 (a) b) S 1" gives "a)
	// b", and the fields are read from two characters past the last ")".
	auto open = stat.find('('), close = stat.rfind(')');
	if (open == std::string::npos || close == std::string::npos)
		return false;
	info.comm = stat.substr(open + 1, close - open - 1);
	std::istringstream fields(stat.substr(close + 2));
	fields >> info.state >> info.ppid >> info.pgrp >> info.session >>
	    info.tty_nr;
	return true;
}

void
read_status(pid_t pid, ProcInfo &info)
{
	// If the process went after stat was read, there are no lines here and the fields keep their
	// defaults.
	std::istringstream status(read_proc(pid, "status"));
	std::string line;
	while (std::getline(status, line)) {
		auto value = [&](const char *key) -> const char * {
			size_t n = strlen(key);
			return line.compare(0, n, key) == 0 ? line.c_str() + n
							    : nullptr;
		};
		// Umask is octal and the signal masks are hexadecimal. NSpid lists an id for each nested
		// namespace, the innermost last, so the text after the last tab is taken. The two pending
		// masks are joined with |=, so neither overwrites the other.
		if (const char *v = value("Umask:"))
			info.umask = strtoul(v, nullptr, 8);
		else if (const char *v = value("TracerPid:"))
			info.tracer = atoi(v);
		else if (const char *v = value("NSpid:"))
			info.ns_pid = atoi(strrchr(v, '\t') + 1);
		else if (const char *v = value("SigIgn:"))
			info.sig_ignored = strtoull(v, nullptr, 16);
		else if (const char *v = value("SigCgt:"))
			info.sig_caught = strtoull(v, nullptr, 16);
		else if (const char *v = value("SigBlk:"))
			info.sig_blocked = strtoull(v, nullptr, 16);
		else if (const char *v = value("SigPnd:"))
			info.sig_pending |= strtoull(v, nullptr, 16);
		else if (const char *v = value("ShdPnd:"))
			info.sig_pending |= strtoull(v, nullptr, 16);
	}
}

} // namespace

std::optional<ProcInfo>
proc_info(pid_t pid)
{
	ProcInfo info;
	if (!read_stat(pid, info))
		return std::nullopt;
	read_status(pid, info);
	return info;
}

std::string
proc_cwd(pid_t pid)
{
	char buf[PATH_MAX];
	std::string link = "/proc/" + std::to_string(pid) + "/cwd";
	ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
	// readlink does not end the text with a null byte, so its length has to come from n.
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
		// A descriptor closed since the directory was listed stays in the map as "?".
		fds[atoi(e->d_name)] = n < 0 ? "?" : std::string(buf, n);
	}
	closedir(d);
	return fds;
}

std::vector<pid_t>
processes_where(const std::function<bool(const ProcInfo &)> &pred)
{
	std::vector<pid_t> found;
	DIR *d = opendir("/proc");
	if (d == nullptr)
		return found;
	while (dirent *e = readdir(d)) {
		// atoi gives 0 for names that are not numbers, such as "self", which skips them.
		pid_t p = atoi(e->d_name);
		if (p <= 0)
			continue;
		if (auto info = proc_info(p); info && pred(*info))
			found.push_back(p);
	}
	closedir(d);
	return found;
}

std::vector<pid_t>
children_of(pid_t ppid, const std::string &comm)
{
	return processes_where([&](const ProcInfo &info) {
		return info.ppid == ppid && info.state != 'Z' &&
		    (comm.empty() || info.comm == comm);
	});
}

std::vector<pid_t>
group_of(pid_t pgid)
{
	return processes_where(
	    [&](const ProcInfo &info) { return info.pgrp == pgid; });
}

std::vector<pid_t>
traced_by(pid_t tracer)
{
	return processes_where(
	    [&](const ProcInfo &info) { return info.tracer == tracer; });
}

uint64_t
sigbit(int sig)
{
	// Signal 1 is bit 0, so signal 9 gives 0x100. sig must be 1 to 64, or the shift is undefined.
	return uint64_t(1) << (sig - 1);
}

} // namespace shadeproc
