// Matching what a transcript shows against what a run printed, and the
// diff that shows where they differ.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "reader.h"

namespace shadeproc {

// What one typed line gave, once its prompt came back.
struct Typed {
	std::vector<std::string> printed; // up to the next prompt
	int status = 0;			  // its exit status, as $? gives it
	// In the shell's own PID namespace, the first id that a process it
	// started can have and the last one given out once it ended; 0 where
	// these are not known.
	long first_pid = 0, last_pid = 0;
};

// The ids a text shows (4711 to 4799) stand for the run's own, one for
// one, throughout a transcript.  Where the run gives out its ids in the
// order its processes are made, from first on (a PID namespace of its
// own), the text numbers them in that order, 4711 the first: it may leave
// a process out, but never counts one that was not made.  So ids it shows
// n apart are at least n apart in the run, and the one it writes 4711 + n
// was made no sooner than the nth after the first.
class Ids {
public:
	explicit Ids(long first = 0) : first_(first) {}
	// The last id given out so far, where the order is known: no higher
	// number is an id.
	void given_out(long last) { last_ = last; }
	// Ids written the same on both sides, as a diff compares them.
	static Ids literal();

	// Whether real may stand where shown is written; if so, it does from
	// now on.
	bool match(const std::string &shown, const std::string &real);
	// A real id as the text writes it: its own id where one stands for
	// it, else one that does from now on, in the text's order where
	// there is room, else after the last in use.
	std::string name(const std::string &real);

private:
	long first_, last_ = 0;
	bool literal_ = false;
	std::map<long, long> shown_to_real_, real_to_shown_;
	bool fits(long shown, long real) const;
};

// Whether a real line reads as the shown one, the ids made to agree (and
// made so in ids where it does).  Runs of blanks are compared as they
// stand, but one that holds a tab reads as any other run.
bool line_matches(const std::string &shown, const std::string &real, Ids &ids);
// The same for a row of shadeproc timeline: its time aside, and where
// either ends in "..." (cut to fit), the shorter reads as the start of the
// longer, since ids of another width move the cut.
bool timeline_line_matches(
    const std::string &shown, const std::string &real, Ids &ids);

// A step whose output was not what the transcript shows.
struct Difference {
	size_t step;
	std::vector<std::string> shown;
	// What it printed, the ids where the text writes ids renamed as the
	// text numbers them, so that its own numbers show who printed what.
	std::vector<std::string> printed;
};

// The steps of t whose output differs from what they printed, one for
// each step typed.  A number printed where a line of the same form, shown
// in t or among examples, writes an id is renamed as an id.
std::vector<Difference> compare(const Transcript &t,
    const std::vector<Typed> &typed,
    const std::vector<std::string> &examples = {});

// The lines of a diff of d's shown against its printed: " " for a line in
// both, "-" for one only shown, "+" for one only printed.
std::vector<std::string> diff_lines(const Transcript &t, const Difference &d);

} // namespace shadeproc
