// A terminal session: lines typed into an interactive bash on a
// pseudo-terminal at a person's pace, in a sandbox, and what each printed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "match.h"
#include "reader.h"
#include "sandbox.h"

namespace shadeproc {

// Seconds on the monotonic clock.
double now();

// How fast the lines are typed: pace seconds after each prompt, or all of
// them at once as soon as the first prompt shows (pasted).
struct Pace {
	double seconds = 2;
	bool pasted = false;
};

// A new pseudo-terminal: its master and its other end, both open (the
// other not as a controlling terminal) and closed on exec, echo on or off;
// or, with both -1, why there is none.
struct Pty {
	int master = -1, other = -1;
	std::string error;
};
Pty open_pty(bool echo);

// What typing gave.
struct Session {
	// One for each line that came back to a prompt.
	std::vector<Typed> typed;
	bool started = false; // the shell ran: else error says why not
	std::string error;    // why it stopped early, or could not start
	bool ended = false;   // it stopped early as the shell ended
	std::string raw;      // everything the terminal showed
};

// Types each line into an interactive bash (no start-up files, no line
// editing, no echo) on a new pseudo-terminal, with env added to its
// environment, and gives what each printed.  The shell is PID 1 of the
// sandbox, or, with none, runs here in the current directory.  A line that
// brings no prompt back within step_timeout seconds ends the session.
// typing, if given, is called with each line's number as it is typed.
Session type_lines(const std::vector<std::string> &lines, const Pace &pace,
    const Sandbox *sandbox, const std::vector<std::string> &env,
    double step_timeout = 60, const std::function<void(size_t)> &typing = {});

// What a session that typed the steps of each transcript in turn gave,
// cut back into one list for each transcript: as many steps as came back
// to a prompt.
std::vector<std::vector<Typed>> typed_by_transcript(
    const std::vector<Transcript> &transcripts, const Session &run);

} // namespace shadeproc
