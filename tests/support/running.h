// Running the suite's programs as real processes, on a pseudo-terminal or
// with their output redirected, and what such a run gives back.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "basics.h"

namespace shadeproc {

// The suite's programs, as they are named in bin/.
inline const char *const programs[] = {SHADEPROC_PROGRAMS};
// The manual pages the source tree holds, as man/ names them, in order:
// each program's, and the way in.
std::vector<std::string> manual_pages();

// A path in the build's bin/ directory.
std::string bin(const std::string &program);

// The programs and the tool copied outside /tmp, as installed ones are, so
// that a transcript that mounts a /tmp of its own still finds them, even
// where the build tree lies below /tmp.
class Installed {
public:
	Installed();
	const std::string &dir() const { return dir_.path(); }

private:
	TempDir dir_;
};

class PidsCgroup;

// A limit on the processes of a launched tree: a pids cgroup it joins
// before exec, or, with none, RLIMIT_NPROC in a user namespace of its own
// (which does not bind root of the machine).
struct ProcessLimit {
	int max;
	std::shared_ptr<PidsCgroup> cgroup;
};

// How a program is started: what it inherits from whoever starts it.
struct Launch {
	std::string program;	       // full path
	std::vector<std::string> args; // after argv[0]
	std::vector<std::string> env;  // NAME=value added to the environment
	bool interpose = false;	       // LD_PRELOAD the interposition library
	std::optional<long> nofile;    // RLIMIT_NOFILE, soft and hard
	// Forks refused past this many processes; limit_forks sets it.
	std::optional<ProcessLimit> processes;
	std::vector<int> extra_fds; // also open across exec, on /dev/null
	std::optional<uid_t> uid; // run as this user, with that number as gid too
	std::vector<int> blocked; // signals blocked across exec
	std::vector<int> ignored; // signals ignored across exec
	int cwd_fd = -1;	  // a directory to start in
	std::optional<mode_t> umask;
	// A child that has ended and is not yet collected, as a process that
	// execs the program may leave it.
	bool ended_child = false;
	// On a pseudo-terminal: its output suspended, as by ^S, until
	// resume_output is called.
	bool output_suspended = false;
	// As PID 1 of a PID namespace of its own, with a /proc of its own, as
	// `unshare --pid --fork --mount-proc` starts it: the run's process is
	// then the one that waits for it and ends as it ends.  Needs root's
	// power over namespaces (see enter_namespace_root).
	bool pid_one = false;
	// The session it runs in: the starter's (on a pseudo-terminal, the
	// shell's, as its foreground job); one it leads, with no terminal, as
	// setsid starts it; or, on a pseudo-terminal, one it leads with that
	// terminal as its own, where no shell holds it, as script -c, ssh -t
	// and xterm -e start a command.
	enum class Session {
		inherited,
		own,
		terminal
	} session = Session::inherited;
	// Faults made in the results of system calls, by strace's "-e inject="
	// rules, in the program and in every process it starts; make_fault adds
	// one.
	std::vector<std::string> faults;

	explicit Launch(std::string p) : program(std::move(p)) {}
};

// A line and the time it arrived, in seconds since the start (-1 for a
// file, which is read at the end).
struct Line {
	std::string text;
	double at;
};

struct Ended {
	pid_t pid;
	int status;
};

// What a run gives back, whichever way its output went.
struct Result {
	pid_t pid = -1;
	std::optional<int> status; // the program's wait status; none: timed out
	std::string out; // standard output as written ("\r\n" made "\n")
	std::vector<Line> lines; // out in lines, newlines removed
	std::string err;	 // standard error (on a terminal it is in out)
	double ended_at = -1;	 // when the program was collected
	double released_at = -1; // when the last holder of the terminal went
	std::vector<Ended> orphans; // descendants collected after their parent

	std::vector<std::string> texts() const;
	std::optional<int> orphan_status(pid_t pid) const;
};

// Runs the program on a new pseudo-terminal the way an interactive shell
// does: a session leader that stays alive holds the terminal, the program
// runs as the foreground job with the terminal on 0, 1 and 2, and output is
// read until the last process holding the terminal has gone.  during, if
// given, is called with the program's id once it runs.  Descendants the
// program leaves are adopted by that shell meanwhile, and by the caller
// (a child subreaper) when the run is over, ended or not; on a timeout
// all of them are killed.
Result run_on_pty(const Launch &launch, double timeout = 30,
    const std::function<void(pid_t)> &during = {});

// A new pseudo-terminal: its master side, and the name of the other in
// slave.  None, with errno set, where the system gives none.
Fd open_terminal(std::string &slave);

// Lets a terminal whose output is suspended go on; pid is any process that
// has it on descriptor 1.
void resume_output(pid_t pid);

// Runs the program with standard output redirected to a file open for
// writing only, as a shell's ">" does, and standard error to a pipe, and
// waits until every descendant has ended.
// With a path, standard output goes there instead, opened the same way.
// during as for run_on_pty.
Result run_redirected(const Launch &launch, double timeout = 30,
    const std::string &path = "", const std::function<void(pid_t)> &during = {});

// full: /dev/full, where every write fails with ENOSPC.
enum class Output { terminal, file, full };
Result run_with_output(const Launch &launch, Output output, double timeout = 30);
std::string to_string(Output output);
inline void
PrintTo(Output output, std::ostream *os)
{
	*os << to_string(output);
}

// Starts the program with 0, 1 and 2 on /dev/null and returns its id; the
// caller collects it.
pid_t spawn(const Launch &launch);

// Collects a child once it ends; none on timeout.  wait_any takes any
// child but the strace that made a launch's faults.
std::optional<int> wait_exit(pid_t pid, double timeout = 10);
std::optional<Ended> wait_any(double timeout = 10);

// "exit N", "signal N" or "timed out", for readable comparisons.
std::string describe(std::optional<int> status);

// The id that follows prefix at the start of line.  A line without one
// fails the test, showing the line, and gives -1.
pid_t id_after(const std::string &line, const std::string &prefix);
// The id of the first line that starts with prefix; fails the test,
// showing the lines, and gives -1 when none does.
pid_t id_in(const std::vector<std::string> &lines, const std::string &prefix);

} // namespace shadeproc
