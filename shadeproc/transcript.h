// Transcripts: commands typed at a prompt and what they print, as the
// README and the manual pages show them and as a learner writes a
// prediction.  They are read from a page, typed into an interactive bash on
// a pseudo-terminal at a person's pace, in a sandbox of their own, and what
// came is compared with what was shown.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace shadeproc {

// The lines of a text, each without its newline.
std::vector<std::string> split_lines(const std::string &text);
// Seconds on the monotonic clock.
double now();
// Writes text to an existing file with a single write(2), as the files of
// /proc and /sys want; false if it fails.
bool write_once(const std::string &path, const std::string &text);

// One command typed at the prompt and what it prints.
struct Step {
	std::string command;
	std::vector<std::string> output;
};

// A block of text that begins with "$ ", with what its note says of it:
// the comment just before it in a page, an HTML comment in Markdown.
struct Transcript {
	std::string where; // file:line
	std::string name;  // file, section and count there
	std::vector<Step> steps;
	bool any_order = false; // the lines of each step may come in any order
	bool forks_refused = false; // its point is a fork refused
	// shadeproc timeline's lanes: the milliseconds that begin each row
	// vary, and a text cut short may be cut elsewhere (see
	// timeline_line_matches).
	bool times_vary = false;
	// A line a step may print besides those shown, where the run decides.
	std::string may_add;
};

// A block of a page (.EX to .EE) as the reader sees it, with the comment
// line before it and where it is.
struct Block {
	std::string where; // file:line of its first line
	std::string section;
	std::string note;
	std::vector<std::string> lines;
};

// What reading a document gives: its transcripts, or why it could not be
// read (and then nothing).
struct Reading {
	std::vector<Transcript> transcripts;
	std::string error;
};

// The blocks of a manual page, whose text is given and whose name is
// file; an escape this reader does not know is an error.
std::vector<Block> page_blocks(
    const std::string &text, const std::string &file, std::string *error);

// The transcripts of a document whose text is given, by its form: a manual
// page (a name ending in .1 to .8, or text beginning with a roff request),
// Markdown (a name ending in .md: its indented blocks) or plain text, where
// a block is a run of lines with no empty one, and an HTML comment on the
// line before it is its note.
Reading transcripts_of(const std::string &text, const std::string &file);
// The same, for a file read from disk (a page compressed with gzip too),
// shown as name (by default the path, without .gz).
Reading read_transcripts(const std::string &path, const std::string &name = "");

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

// A step whose output was not what the transcript shows.
struct Difference {
	size_t step;
	std::vector<std::string> shown, printed;
};

// The steps of t whose output differs from what was printed, one list of
// lines for each step.
std::vector<Difference> compare(
    const Transcript &t, const std::vector<std::vector<std::string>> &printed);

// The lines of a diff of shown against printed: " " for a line in both,
// "-" for one only shown, "+" for one only printed.
std::vector<std::string> diff_lines(const std::vector<std::string> &shown,
    const std::vector<std::string> &printed);

// How fast the lines are typed: pace seconds after each prompt, or all of
// them at once as soon as the first prompt shows (pasted).
struct Pace {
	double seconds = 2;
	bool pasted = false;
};

// Where the shell runs.
struct Sandbox {
	// A PID namespace whose first process is the shell, and a mount
	// namespace with a /tmp of its own, through a user namespace in
	// which the shell is root.  Without it the shell runs here, as it is.
	bool isolated = true;
	// For root of the machine: the user namespace's root is nobody
	// outside, so that limits bind as they do for anyone else.
	bool as_ordinary_user = false;
	// The directory the shell starts in; with none, a fresh one in the
	// private /tmp, in which each link is made (name, target).
	std::string directory;
	std::vector<std::pair<std::string, std::string>> links;
	// Directories that stay in sight below the private /tmp.
	std::vector<std::string> keep;
};

// A new pseudo-terminal: its master and its other end, both open (the
// other not as a controlling terminal) and closed on exec, echo on or off;
// or, with both -1, why there is none.
struct Pty {
	int master = -1, other = -1;
	std::string error;
};
Pty open_pty(bool echo);

// Mounts a fresh tmpfs on /tmp (mode 1777, options added) in the calling
// process's mount namespace, which must be its own, and makes its mounts
// private; the directories of keep that lie below /tmp are bound back in
// sight.  Gives why it could not, or "".
std::string mount_fresh_tmp(
    const std::vector<std::string> &keep, const std::string &options = "");

// What typing gave.
struct Session {
	// What each line printed, up to the next prompt; as many as lines
	// came back to a prompt.
	std::vector<std::vector<std::string>> printed;
	bool started = false; // the shell ran: else error says why not
	std::string error;    // why it stopped early, or could not start
	std::string raw;      // everything the terminal showed
};

// Types each line into an interactive bash (no start-up files, no line
// editing, no echo) on a new pseudo-terminal, with env added to its
// environment, and gives what each printed.  A line that brings no prompt
// back within step_timeout seconds ends the session.
Session type_lines(const std::vector<std::string> &lines, const Pace &pace,
    const Sandbox &sandbox, const std::vector<std::string> &env,
    double step_timeout = 60);

// What a session that typed the steps of each transcript in turn printed,
// cut back into one list for each transcript: as many steps as came back
// to a prompt.
std::vector<std::vector<std::vector<std::string>>> printed_by_transcript(
    const std::vector<Transcript> &transcripts, const Session &run);

} // namespace shadeproc
