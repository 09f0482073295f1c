// The sandbox: namespaces, id maps and limits, made here alone.  shadeproc
// check types a transcript in one, the grader runs a student's program in
// one, and the tests run each case in one and build their own namespaces
// from the pieces below.
#pragma once

#include <sys/types.h>
#include <sys/resource.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shadeproc {

// A directory of the machine below /tmp that stays in sight below the
// private /tmp (one elsewhere is in sight anyway).
struct Kept {
	std::string path;
	bool read_only = false;
	Kept(std::string p, bool ro = false) : path(std::move(p)), read_only(ro)
	{
	}
	Kept(const char *p, bool ro = false) : Kept(std::string(p), ro) {}
};

// Limits for every process inside, soft and hard alike so that nothing
// inside may raise them; none where unset.
struct Limits {
	// Processes running at once, the sandbox's init aside.  With an
	// ordinary user's rights they are counted in the sandbox's user
	// namespace alone, so that no other process of the same user counts,
	// and the limit binds its root too.
	std::optional<rlim_t> processes = {};
	std::optional<rlim_t> cpu_seconds = {};	  // each process's CPU time
	std::optional<rlim_t> address_space = {}; // each process's, in bytes
	std::optional<rlim_t> file_size = {};	  // each file written, in bytes
};

// Where a process runs, apart from the machine: a PID namespace in which it
// is PID 1, or PID 2 below an init of the sandbox's; a mount namespace with
// a /proc of its own and, by default, a /tmp of its own; a network
// namespace with no network; and, for untrusted code, a user namespace.
struct Sandbox {
	// With at most an ordinary user's rights: in a user namespace in which
	// it is root, mapped onto the caller outside, or onto nobody when the
	// caller is root of the machine, so that root's powers are gone; and
	// its mounts locked by a further user and mount namespace, so that
	// nothing inside can unmount them to reach what lies below.  Otherwise
	// with the caller's own rights, for trusted code: the caller must then
	// hold root's power over namespaces.
	bool as_ordinary_user = true;
	// The process is PID 1: it collects the orphans, and signals it does
	// not handle reach it from outside alone.  Otherwise the sandbox's
	// init, PID 1, starts it as PID 2, collects whatever is left to it and
	// ends, with all, when the process ends.
	bool pid_one = false;
	bool own_network = true; // else the machine's network
	bool private_tmp = true; // a fresh tmpfs on /tmp; else the caller's
	std::string tmp_options = ""; // added to its mount options ("size=64m")
	std::vector<Kept> keep = {};
	// The directory it starts in.  With none and a private /tmp, a fresh
	// one there, /tmp/work, in which each link is made (name, target);
	// with none and the caller's /tmp, the caller's.
	std::string directory = "";
	std::vector<std::pair<std::string, std::string>> links = {};
	Limits limits = {};
};

// A sandbox that runs, seen from the caller, whose child its PID 1 is (the
// caller must not ignore SIGCHLD).  Ending it ends every process inside;
// it is ended when this goes, and, through the kernel, when the caller's
// thread that started it ends.
class Sandboxed {
public:
	Sandboxed() = default;
	Sandboxed(Sandboxed &&o) noexcept { *this = std::move(o); }
	Sandboxed &operator=(Sandboxed &&o) noexcept;
	~Sandboxed();

	explicit operator bool() const { return pid_ > 0; }
	// Its PID 1, the caller's child, as the caller sees it; -1 for none.
	pid_t pid() const { return pid_; }
	// Why none could be had: the system refuses user namespaces, the
	// program could not be started...
	const std::string &error() const { return error_; }
	// The wait status of the process started in it, once it has ended and
	// every process inside with it; none while it still runs after
	// timeout seconds (a negative timeout waits for as long as it takes).
	std::optional<int> wait(double timeout = -1);
	// Ends every process inside at once and collects them.
	void end();

private:
	friend Sandboxed start_sandbox(
	    const Sandbox &, const std::function<int(int)> &);
	pid_t pid_ = -1;
	int status_fd_ = -1; // the init tells the process's status on it
	std::optional<int> status_;
	std::string error_;
};

// Starts inside(report) in a new sandbox as sandbox says, once all is in
// place and the process is in its directory; its result is the process's
// exit status.  report is a pipe closed on exec: what is written there
// (by report_refusal) is why the sandbox could not be had.  Returns once
// report is closed: when inside has started a program, has closed report
// itself, or has ended.  The process inherits the caller's descriptors,
// signal mask and actions; the sandbox's own descriptors are closed on
// exec, and its init keeps none.  The caller's stdio is flushed first, so
// that nothing it buffered is written twice.
Sandboxed start_sandbox(
    const Sandbox &sandbox, const std::function<int(int report)> &inside);

// In the sandbox: says on report why what could not be done failed, with
// errno's text, and ends the process.
[[noreturn]] void report_refusal(int report, const std::string &what);
// Reads report, the read end, until no process holds the other end any
// more, closes it, and gives the refusal said there, or "".
std::string reported(int report);

// The ids of a new user namespace, as lines of uid_map and gid_map
// ("inside outside count").  A writer may map its own id; more ids, from
// its subordinate ranges, only newuidmap and newgidmap may map.
struct IdMap {
	std::vector<std::string> uids, gids;
};

// This process's own ids, each onto itself.
IdMap own_ids();

// Writes pid's id maps from outside its user namespace, through newuidmap
// and newgidmap where the map has more than one line; setgroups is then
// theirs to allow, else it is denied unless the writer is root of the
// machine.  Gives why not, or "".
std::string map_ids(pid_t pid, const IdMap &map);

// Takes the calling process into a user namespace of its own, and a mount
// namespace of that namespace's, with its ids mapped as map says (by a
// process outside where only newuidmap may map them).  Gives why not, or
// "".
std::string enter_user_namespace(const IdMap &map);

// Why this system refuses this process a user namespace, or "".
std::string user_namespaces_refused();

// Gives the calling process a mount namespace of its own, its mounts
// private, with a fresh tmpfs on /tmp (mode 1777, options added), in which
// the directories of keep below /tmp stay in sight.  Gives why not, or "".
std::string enter_private_tmp(
    const std::vector<Kept> &keep, const std::string &options = "");

// Sets the limits given on the calling process.  Gives why not, or "".
std::string set_limits(const Limits &limits);

// Root of the machine itself, not of a user namespace: the initial user
// namespace maps every id onto itself.
bool machine_root();

// Writes text to an existing file with a single write(2), as the files of
// /proc and /sys want; false if it fails.
bool write_once(const std::string &path, const std::string &text);

} // namespace shadeproc
