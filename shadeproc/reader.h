// Reading transcripts: commands typed at a prompt and what they print, as
// the README and the manual pages show them and as a learner writes a
// prediction.
#pragma once

#include <string>
#include <vector>

namespace shadeproc {

// The lines of a text, each without its newline.
std::vector<std::string> split_lines(const std::string &text);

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
	std::string section; // of the document it stands in
	// Which answer it shows: the mark of its list item (2), or the
	// variation its note names; or "".
	std::string answer;
};

// A block of a page (.EX to .EE) as the reader sees it, with the comment
// line before it and where it is.
struct Block {
	std::string where; // file:line of its first line
	std::string section;
	std::string note;
	std::vector<std::string> lines;
	std::string item; // the mark of the list item it is in (2 for .IP 2.)
	size_t first = 0; // the index of its first line among the text's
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
// line before it is its note.  Lines may end in CRLF, as a file from
// another system's editor does.
Reading transcripts_of(const std::string &text, const std::string &file);
// The same, for a file read from disk (a page compressed with gzip too),
// shown as name (by default the path, without .gz).  What is not a regular
// file, or is longer than a transcript can be, is refused.
Reading read_transcripts(const std::string &path, const std::string &name = "");

// What a program looked for on PATH writes on its standard output, up to
// a little more than limit bytes, with in as its standard input (-1:
// /dev/null) and its errors put away; *status is its exit status, or -1
// where it could not run or was killed.
std::string output_of(
    const std::vector<std::string> &argv, int in, size_t limit, int *status);

} // namespace shadeproc
