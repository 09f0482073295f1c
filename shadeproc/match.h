// Matching what a transcript shows against what a run printed, and the
// diff that shows where they differ.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "reader.h"

namespace shadeproc {

// The ids a text shows (4711, 4712, ...) stand for the run's own, one for
// one, throughout a transcript.
struct Ids {
	std::map<std::string, std::string> shown_to_real, real_to_shown;
	bool match(const std::string &shown, const std::string &real);
};

// Whether a real line reads as the shown one, the ids made to agree.
bool line_matches(const std::string &shown, const std::string &real, Ids &ids);
// The same for a row of shadeproc timeline: its time aside, and where
// either ends in "..." (cut to fit), the shorter reads as the start of the
// longer, since ids of another width move the cut.
bool timeline_line_matches(
    const std::string &shown, const std::string &real, Ids &ids);

// What one typed line gave, once its prompt came back.
struct Typed {
	std::vector<std::string> printed; // up to the next prompt
	int status = 0;			  // its exit status, as $? gives it
	// In the shell's own PID namespace, the first id that a process it
	// started can have and the last one given out once it ended; 0 where
	// these are not known.
	long first_pid = 0, last_pid = 0;
};

// A step whose output was not what the transcript shows.
struct Difference {
	size_t step;
	std::vector<std::string> shown, printed;
};

// The steps of t whose output differs from what they printed, one for
// each step typed.
std::vector<Difference> compare(
    const Transcript &t, const std::vector<Typed> &typed);

// The lines of a diff of shown against printed: " " for a line in both,
// "-" for one only shown, "+" for one only printed.
std::vector<std::string> diff_lines(const std::vector<std::string> &shown,
    const std::vector<std::string> &printed);

} // namespace shadeproc
