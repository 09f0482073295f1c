// A run's processes over time, as strace recorded them: the events of each
// process, in the order they happened, read from strace's output.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace shadeproc {

enum class EventKind {
	exec,	 // text: the program
	fork,	 // other: the new process (0: refused, text: the error)
	write,	 // number: the descriptor; text: what was written
	exit,	 // number: the status
	killed,	 // text: the signal that ended the process
	wait,	 // other: the child collected; text: how it ended, or the error
	kill,	 // other: the target (negative: a group); text: the signal
	signal,	 // other: the sender (0: the kernel); text: signal, then fate
	setsid,	 // text: the error, if it failed
	lock,	 // number: the descriptor; text: what was asked and the error
	adopted, // other: the new parent; text: how it was seen
	subreaper, // made itself a child subreaper
	running,   // alive at the end of the trace
	ended,	   // alive at the timeout, and ended then
};

struct Event {
	EventKind kind = EventKind::exec;
	pid_t pid = 0; // the process whose lane it is in
	double ms = 0; // since the first traced call
	pid_t other = 0;
	int number = 0;
	std::string text;
	std::string error;	 // a write's, as "EPIPE"
	bool truncated = false;	 // a write's text is longer than shown
	bool in_handler = false; // made by a signal handler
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

// Reads the output of strace -f -ttt (each line: pid, time, call).
Timeline parse_trace(const std::string &trace, const Ending &ending);

// A lane by pid; nullptr if none.
const Lane *find_lane(const Timeline &t, pid_t pid);

} // namespace shadeproc
