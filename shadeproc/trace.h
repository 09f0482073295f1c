// A run's processes over time, as strace recorded them: the events of each
// process, in the order they happened, read from strace's output.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace shadeproc {

// The time between two events beyond which a timeline shows time passing,
// and shows a call that waited so long as blocked.
inline constexpr double gap_ms = 500;

enum class EventKind {
	exec,	    // program
	fork,	    // other: the new process, or error
	thread,	    // other: the new thread, or error
	thread_end, // other: the thread that ended
	write,	    // fd, data, or error
	read,	    // fd, data (empty: end of file), or error
	pipe,	    // fd: its read end, fd2: its write end, or error
	close,	    // fd, a pipe's end
	dup,	    // fd: the old descriptor, fd2: the new one
	blocked,    // waits: what for; other, fd or ms say which
	exit,	    // outcome
	killed,	    // outcome
	wait,	    // other: the child collected, outcome; or error
	kill,	   // other: the target (0: its own group, < 0: a group), signal
	signal,	   // other: the sender (0: the kernel), signal, fate
	setsid,	   // error
	lock,	   // fd, unlock, error
	adopted,   // other: the new parent, how
	subreaper, // made itself a child subreaper
	running,   // alive at the end of the trace; blocked: still waiting
	ended,	   // alive at the timeout, and ended then
};

// How a process ended, or what a wait collected.
struct Outcome {
	enum { exited, killed, stopped } how = exited;
	int status = 0;	    // exited
	std::string signal; // killed or stopped: "SIGKILL"
};

// What became of a delivered signal.
enum class Fate {
	handler, // its handler runs
	ignored, // set to be ignored
	nothing, // left to a default action that does nothing
	ends,	 // left to a default action that ends or stops the process
	// Left to its default, or ignored, and for SIGCHLD drawn at the
	// child's end: the kernel discards it there, unless (as for a traced
	// process) something will look at it.
	discarded,
};

// What a blocked call waits for.
enum class Waits {
	child,	// other: the child (-1: any)
	input,	// fd: the descriptor read
	sleep,	// ms: how long
	signal, // pause or sigsuspend
};

// How an adoption was seen.
enum class Adoption {
	orphaned, // the parent ended
	getppid,  // getppid told a parent the trace had not shown
	proc,	  // /proc told it at the end
};

struct Event {
	EventKind kind = EventKind::exec;
	pid_t pid = 0; // the process whose lane it is in
	pid_t tid = 0; // the thread, where it is not the process itself
	double ms = 0; // since the first traced call
	bool in_handler = false; // made by a signal handler

	std::string program; // exec
	std::string error;   // a failed call's, as "EPIPE"
	pid_t other = 0;
	int fd = -1, fd2 = -1;
	bool pipe_end = false;	    // close or dup: the descriptor is a pipe's
	bool write_end = false;	    // and its write end
	std::string data;	    // write, read: the bytes
	bool cut = false;	    // data is longer than recorded
	bool unlock = false;	    // lock
	Outcome outcome;	    // exit, killed, wait
	std::string signal;	    // kill, signal
	Fate fate = Fate::nothing;  // signal
	Waits waits = Waits::child; // blocked
	long sleep_ms = 0;	    // blocked in a sleep
	bool repeated = false;	    // blocked in a sleep, again and again
	bool still_blocked = false; // running, ended
	Adoption how = Adoption::orphaned; // adopted

	// An exit or death after which the process waits, as a zombie, for
	// its parent to collect it.
	bool zombie = false;
	// Zombies that are gone with this event: collected by this wait, or
	// left to the system by this parent's end.
	std::vector<pid_t> reaped;
};

struct Lane {
	pid_t pid;
	std::string name; // the last program it ran
	pid_t parent;	  // as fork made it
};

struct Timeline {
	std::vector<Lane> lanes;   // in the order they appeared
	std::vector<Event> events; // in the order they happened
	double end_ms = 0;
	// The root's end, as the trace shows it: exit status, or signal.
	bool root_ended = false;
	int root_status = 0, root_signal = 0;
};

// What is known of the run beyond what strace wrote.
struct Ending {
	pid_t tracer = 0; // the root's parent
	// Who adopts an orphan of the run where no subreaper of its own does:
	// init, or a subreaper above shadeproc (0: not known).
	pid_t adopter = 0;
	// The parents of the processes alive at the end, read from /proc.
	std::map<pid_t, pid_t> parents;
	// The processes ended at the timeout, and when (seconds since the
	// epoch, the trace's own clock; 0: no timeout).
	std::set<pid_t> ended;
	double ended_at = 0;
	// Signals the root inherits as ignored.
	std::set<std::string> ignored;
};

// Reads the output of strace -f -ttt -T (each line: pid, time, call and
// the time it took).
Timeline parse_trace(const std::string &trace, const Ending &ending);

// A lane by pid; nullptr if none.
const Lane *find_lane(const Timeline &t, pid_t pid);

} // namespace shadeproc
