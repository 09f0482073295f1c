/*
 * Turns documents into transcripts: commands typed after "$ " and the output shown below each.
 * read_transcripts reads the file, through gzip if need be, and transcripts_of drops carriage
 * returns and picks a format: page_blocks for manual pages, block_transcripts for Markdown and
 * plain text. Both carry the current section and the last note along as they go down the lines,
 * and add_transcript makes steps of each block that begins with a prompt. Errors travel as text,
 * where empty means none.
 */
#include "reader.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>

extern char **environ;

namespace shadeproc {

std::vector<std::string>
split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::string::size_type start = 0, nl;
	while ((nl = text.find('\n', start)) != std::string::npos) {
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	// A last line without a newline still counts, while a final newline adds no empty line:
	// "a\n\nb\n" gives "a", "" and "b".
	if (start < text.size())
		lines.push_back(text.substr(start));
	return lines;
}

namespace {

// The roff escapes the pages use, as the reader sees them.
std::string
unroff(const std::string &line, const std::string &where, std::string *error)
{
	static const std::map<std::string, std::string> escapes = {{"\\-", "-"},
	    {"\\(aq", "'"}, {"\\(ga", "`"}, {"\\e", "\\"}, {"\\&", ""},
	    {"\\['e]", "é"}, {"\\[`e]", "è"}, {"\\[,c]", "ç"}, {"\\[`a]", "à"},
	    {"\\(dq", "\""}, {"\\(ti", "~"}, {"\\(ha", "^"}};
	std::string out;
	for (size_t i = 0; i < line.size();) {
		if (line[i] != '\\') {
			out += line[i++];
			continue;
		}
		auto e = std::find_if(
		    escapes.begin(), escapes.end(), [&](const auto &kv) {
			    return line.compare(i, kv.first.size(), kv.first) == 0;
		    });
		if (e == escapes.end()) {
			// The first error is kept, so a later one does not hide where the trouble began. The
			// line comes back cut off at the escape.
			if (error->empty())
				*error = where + ": unknown escape in " + line;
			return out;
		}
		out += e->second;
		i += e->first.size();
	}
	return out;
}

// Turns the lines of a block into steps, if it is a transcript.  Its name
// is its file's, its section's and its count there, so that a recipe added
// elsewhere renames nothing.
void
add_transcript(std::vector<Transcript> &all, const std::string &where,
    const std::string &section, const std::string &note,
    const std::vector<std::string> &block, const std::string &item = "")
{
	// The steps below rely on this: as the first line is a command, an output line has a step to
	// be added to.
	if (block.empty() || block[0].rfind("$ ", 0) != 0)
		return;
	// A variation's commands, whose output its answer shows and runs.
	if (note.find("commands: ") != std::string::npos)
		return;
	Transcript t;
	t.where = where;
	// The line number is cut off, so that moving a block does not rename it: "guide.md:40" in
	// section Pipes gives "guide.md_Pipes_", and the second such transcript ends in 2. The count
	// looks at those already in all, so blocks must be added in document order.
	std::string prefix =
	    where.substr(0, where.rfind(':')) + "_" + section + "_";
	t.name = prefix +
	    std::to_string(std::count_if(all.begin(), all.end(),
			       [&](const Transcript &o) {
				       return o.name.rfind(prefix, 0) == 0;
			       }) +
		1);
	t.any_order = note.find("any order") != std::string::npos;
	t.forks_refused = note.find("forks refused") != std::string::npos;
	t.times_vary = note.find("times vary") != std::string::npos;
	t.section = section;
	static const std::regex answer("answer: ([^;]+)");
	std::smatch m;
	// An answer named in the note goes before the item the block stands under.
	t.answer = std::regex_search(note, m, answer) ? m[1].str() : item;
	const std::string may = "may also print: ";
	// This takes all the rest of the note, so it has to be the last thing the note says.
	if (auto at = note.find(may); at != std::string::npos) {
		t.may_add = note.substr(at + may.size());
		if (t.may_add.ends_with(" -->"))
			t.may_add.resize(t.may_add.size() - 4);
	}
	for (const auto &line : block) {
		if (line.rfind("$ ", 0) == 0)
			t.steps.push_back({line.substr(2), {}});
		else
			t.steps.back().output.push_back(line);
	}
	all.push_back(t);
}

// Markdown's indented blocks, or, with no indent, plain text's blocks; the
// note is an HTML comment before one.
std::vector<Transcript>
block_transcripts(
    const std::string &text, const std::string &file, const std::string &indent)
{
	std::vector<Transcript> all;
	std::vector<std::string> lines = split_lines(text);
	std::string note, section;
	auto in_block = [&](const std::string &line) {
		return indent.empty() ? !line.empty() && line.rfind("<!--", 0) != 0
				      : line.rfind(indent, 0) == 0;
	};
	for (size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].rfind("## ", 0) == 0)
			section = lines[i].substr(3);
		if (!in_block(lines[i])) {
			// Empty lines leave a note in force for the block after them; any other text between
			// the two cancels it.
			if (!lines[i].empty())
				note = lines[i].rfind("<!--", 0) == 0 ? lines[i]
								      : "";
			continue;
		}
		size_t first = i;
		std::vector<std::string> block;
		for (; i < lines.size() && in_block(lines[i]); ++i)
			block.push_back(lines[i].substr(indent.size()));
		add_transcript(all, file + ":" + std::to_string(first + 1),
		    section, note, block);
		// A note serves one block and is not passed on to the next.
		note.clear();
		--i; // the line that ended the block may be a note
	}
	return all;
}

// Longer than this, a document is no transcript, and is not read whole.
const size_t longest_document = 1 << 20;

// What a document holds, decompressed where its name ends in .gz, if it
// is a regular file and not too long to be one: else error says why.
std::string
read_document(const std::string &path, std::string *error)
{
	// Not blocked by a FIFO, which is refused once open.
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1) {
		*error = path + ": " + strerror(errno);
		if (fd != -1)
			close(fd);
		return "";
	}
	std::string text;
	if (S_ISDIR(st.st_mode)) {
		*error = path + ": is a directory";
	} else if (!S_ISREG(st.st_mode)) {
		*error = path + ": not a regular file";
	} else if (path.ends_with(".gz")) {
		int status;
		text = output_of({"gzip", "-dc"}, fd, longest_document, &status);
		// Past the limit, gzip was cut short by output_of and its status says nothing of the file;
		// the length check below reports that case.
		if (status != 0 && text.size() <= longest_document)
			*error = path + ": gzip could not read it";
	} else {
		char buf[65536];
		ssize_t n = 0;
		// Reading stops once the text is over the limit, by at most one buffer, which is enough to
		// tell that it is too long. An interrupted read is tried again.
		while (text.size() <= longest_document &&
		    ((n = read(fd, buf, sizeof(buf))) > 0 ||
			(n == -1 && errno == EINTR)))
			if (n > 0)
				text.append(buf, n);
		if (n == -1)
			*error = path + ": " + strerror(errno);
	}
	close(fd);
	if (error->empty() && text.size() > longest_document)
		*error = path + ": longer than 1 MiB, which no transcript is";
	return error->empty() ? text : "";
}

bool
is_page(const std::string &text, const std::string &file)
{
	// Text that begins with a roff request or comment is a page too, whatever its file is called.
	static const std::regex page_name(".*\\.[1-8]");
	return std::regex_match(file, page_name) || text.rfind(".", 0) == 0 ||
	    text.rfind("'\\\"", 0) == 0;
}

} // namespace

std::vector<Block>
page_blocks(const std::string &text, const std::string &file, std::string *error)
{
	std::vector<Block> all;
	std::vector<std::string> lines = split_lines(text);
	std::string note, section, item;
	for (size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].rfind(".SH ", 0) == 0)
			section = lines[i].substr(4);
		// An item ends with its section, so that a later block does not take its answer from it.
		if (lines[i].rfind(".SH ", 0) == 0 || lines[i].rfind(".SS ", 0) == 0)
			item.clear();
		if (lines[i].rfind(".IP ", 0) == 0) {
			// The first word after .IP, less a final dot: ".IP 3. 4" gives "3". Without a second
			// space the count is huge and substr takes the rest of the line.
			item = lines[i].substr(4, lines[i].find(' ', 4) - 4);
			if (item.ends_with("."))
				item.pop_back();
		}
		if (lines[i].rfind(".\\\"", 0) == 0)
			note = unroff(lines[i].substr(3), file, error);
		if (lines[i] != ".EX")
			continue;
		Block b{file + ":" + std::to_string(i + 2), section, note, {},
		    item, i + 1};
		// Without an .EE the block runs to the end of the page.
		for (++i; i < lines.size() && lines[i] != ".EE"; ++i)
			b.lines.push_back(unroff(lines[i], file, error));
		all.push_back(b);
		note.clear();
	}
	return all;
}

Reading
transcripts_of(const std::string &raw, const std::string &file)
{
	std::string text;
	// Drops a carriage return that comes before a newline or ends the text; one inside a line is
	// kept.
	for (size_t i = 0; i < raw.size(); ++i)
		if (raw[i] != '\r' || (i + 1 < raw.size() && raw[i + 1] != '\n'))
			text += raw[i];
	Reading r;
	if (is_page(text, file)) {
		for (const auto &b : page_blocks(text, file, &r.error))
			add_transcript(r.transcripts, b.where, b.section,
			    b.note, b.lines, b.item);
	} else {
		r.transcripts = block_transcripts(
		    text, file, file.ends_with(".md") ? "    " : "");
	}
	// One unknown escape voids the whole document, rather than leaving transcripts with lines cut
	// short.
	if (!r.error.empty())
		r.transcripts.clear();
	return r;
}

Reading
read_transcripts(const std::string &path, const std::string &shown_as)
{
	std::string error;
	std::string text = read_document(path, &error);
	if (!error.empty())
		return {{}, error};
	// The suffix goes first so that "x.1.gz" is still known as a page by its name. A shown_as
	// replaces the name altogether, and so has a say in the format too.
	std::string name = path;
	if (name.ends_with(".gz"))
		name.resize(name.size() - 3);
	if (!shown_as.empty())
		name = shown_as;
	Reading r = transcripts_of(text, name);
	if (r.error.empty() && r.transcripts.empty())
		r.error = name + ": no transcript in it (a line beginning \"$ \")";
	return r;
}

// Runs argv, which must not be empty, with in as its input, and gives what it prints. Text longer
// than limit means that it was cut short. The status stays -1 unless the program ran and exited by
// itself, so a failed pipe or spawn and a death by signal look the same.
std::string
output_of(const std::vector<std::string> &argv, int in, size_t limit, int *status)
{
	*status = -1;
	int out[2];
	if (pipe2(out, O_CLOEXEC) == -1)
		return "";
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (in != -1)
		posix_spawn_file_actions_adddup2(&actions, in, 0);
	else
		posix_spawn_file_actions_addopen(
		    &actions, 0, "/dev/null", O_RDONLY, 0);
	// The pipe's own ends close on exec, but the copy made here as descriptor 1 stays open in the
	// child.
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t child;
	int refused = posix_spawnp(
	    &child, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	// While this end stayed open here, the reads below would never come to the end of the output.
	close(out[1]);
	std::string text;
	if (refused == 0) {
		char buf[4096];
		ssize_t n;
		while (text.size() <= limit &&
		    ((n = read(out[0], buf, sizeof(buf))) > 0 ||
			(n == -1 && errno == EINTR)))
			if (n > 0)
				text.append(buf, n);
	}
	// This has to come before the wait: a child still writing to a full pipe that nobody reads
	// would never end.
	close(out[0]); // a program cut short ends on SIGPIPE
	int st;
	if (refused == 0) {
		while (waitpid(child, &st, 0) == -1 && errno == EINTR)
			;
		if (WIFEXITED(st))
			*status = WEXITSTATUS(st);
	}
	return text;
}

} // namespace shadeproc
