#include "reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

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
    const std::vector<std::string> &block)
{
	if (block.empty() || block[0].rfind("$ ", 0) != 0)
		return;
	// A variation's commands, whose output its answer shows and runs.
	if (note.find("commands: ") != std::string::npos)
		return;
	Transcript t;
	t.where = where;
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
	const std::string may = "may also print: ";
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
		note.clear();
		--i; // the line that ended the block may be a note
	}
	return all;
}

bool
is_page(const std::string &text, const std::string &file)
{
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
	std::string note, section;
	for (size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].rfind(".SH ", 0) == 0)
			section = lines[i].substr(4);
		if (lines[i].rfind(".\\\"", 0) == 0)
			note = unroff(lines[i].substr(3), file, error);
		if (lines[i] != ".EX")
			continue;
		Block b{file + ":" + std::to_string(i + 2), section, note, {}};
		for (++i; i < lines.size() && lines[i] != ".EE"; ++i)
			b.lines.push_back(unroff(lines[i], file, error));
		all.push_back(b);
		note.clear();
	}
	return all;
}

Reading
transcripts_of(const std::string &text, const std::string &file)
{
	Reading r;
	if (is_page(text, file)) {
		for (const auto &b : page_blocks(text, file, &r.error))
			add_transcript(
			    r.transcripts, b.where, b.section, b.note, b.lines);
	} else {
		r.transcripts = block_transcripts(
		    text, file, file.ends_with(".md") ? "    " : "");
	}
	if (!r.error.empty())
		r.transcripts.clear();
	return r;
}

Reading
read_transcripts(const std::string &path, const std::string &shown_as)
{
	std::string text;
	std::string name = path;
	if (path.ends_with(".gz")) {
		// gzip -dc, with the path as its standard input
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd == -1)
			return {{}, path + ": " + strerror(errno)};
		int saved = dup(0);
		dup2(fd, 0);
		close(fd);
		FILE *p = popen("gzip -dc", "r");
		dup2(saved, 0);
		close(saved);
		if (p == nullptr)
			return {{}, path + ": gzip: " + strerror(errno)};
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
			text.append(buf, n);
		if (pclose(p) != 0)
			return {{}, path + ": gzip could not read it"};
		name.resize(name.size() - 3);
	} else {
		std::ifstream in(path, std::ios::binary);
		if (!in)
			return {{}, path + ": " + strerror(errno)};
		std::ostringstream s;
		s << in.rdbuf();
		text = s.str();
	}
	if (!shown_as.empty())
		name = shown_as;
	Reading r = transcripts_of(text, name);
	if (r.error.empty() && r.transcripts.empty())
		r.error = name + ": no transcript in it (a line beginning \"$ \")";
	return r;
}

} // namespace shadeproc
