// The sandbox: where a transcript's commands run, apart from the machine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace shadeproc {

// Where the commands run.
struct Sandbox {
	// A PID namespace whose first process is the one started, and a
	// mount namespace with a /tmp of its own, through a user namespace
	// in which it is root.  Without it the process runs here, as it is.
	bool isolated = true;
	// For root of the machine: the user namespace's root is nobody
	// outside, so that limits bind as they do for anyone else.
	bool as_ordinary_user = false;
	// The directory it starts in; with none, a fresh one in the private
	// /tmp, in which each link is made (name, target).
	std::string directory;
	std::vector<std::pair<std::string, std::string>> links;
	// Directories that stay in sight below the private /tmp.
	std::vector<std::string> keep;
};

// Root of the machine itself, not of a user namespace: the initial user
// namespace maps every id onto itself.
bool machine_root();

// Writes text to an existing file with a single write(2), as the files of
// /proc and /sys want; false if it fails.
bool write_once(const std::string &path, const std::string &text);

// Mounts a fresh tmpfs on /tmp (mode 1777, options added) in the calling
// process's mount namespace, which must be its own, and makes its mounts
// private; the directories of keep that lie below /tmp are bound back in
// sight.  Gives why it could not, or "".
std::string mount_fresh_tmp(
    const std::vector<std::string> &keep, const std::string &options = "");

// Starts a process in the sandbox and gives the id of its child there (the
// sandbox's keeper, or the process itself when not isolated), or -1 with
// why not.  Inside, once it is in place and in its directory, the process
// calls enter with reports[1], which must not return: a failure there goes
// through report_refusal.  The descriptors of close_inside are closed in the child
// first; those of passed stay open for enter, and the keeper closes its
// copies once enter's process has started.  reports is a pipe, closed on
// exec, that the caller reads (see refusal).
pid_t start_sandboxed(const Sandbox &sandbox,
    const std::function<void(int)> &enter, const std::vector<int> &close_inside,
    const std::vector<int> &passed, const int reports[2], std::string *why);

// In the sandbox: says on the report descriptor why what could not be done
// failed (with errno's text), and ends the process.
[[noreturn]] void report_refusal(int fd, const std::string &what);
// What the sandbox said on its report pipe: the refusal it reported, or "".
std::string refusal(const std::string &said);

} // namespace shadeproc
