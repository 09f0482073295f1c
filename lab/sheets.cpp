// lab-sheets: writes, from the manual pages and lab/key.roff, the roff
// sources of a course: for each lab a student's worksheet and a teacher's
// key, an index of the course site that follows shadeproc(7)'s lesson path,
// and an index of the keys.  mandoc and groff then render them.
//
//	lab-sheets SOURCE-DIR OUTPUT-DIR HOMEWORK LAB...
//	lab-sheets html FRAGMENT OUTPUT HOME PAGE...
//
// HOMEWORK and each LAB are comma-separated lists: the variations left for
// after the labs, and each lab's programs in order.  The worksheet takes
// each program's EXERCISES, its VARIATIONS and the commands that its
// ANSWERS run, never the answers' text, then the discussion questions of
// shadeproc(7) that name one of its programs first; the key takes the
// answers, and the wrong answers and marking guide of lab/key.roff.  A
// question that lab/key.roff says nothing of, or an entry there that names
// no question, fails the build, so that the key cannot fall behind the
// pages.
//
// The second form makes a web page of what mandoc -T html -O fragment
// wrote: the course's stylesheet, a link back to HOME (the site's index
// or the keys'), and each page of the PAGE list that the text names, as
// lineage(1), a link to that page beside it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

Lines
read_lines(const std::string &path)
{
	std::ifstream in(path);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	Lines lines;
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// The widest command line that a printed page holds.
constexpr size_t command_width = 68;

// A command too wide for the printed page, as lines that the shell joins
// again: each but the last ends with a backslash.  A line breaks only at a
// space outside quotes; the width counts what the reader sees, an escape
// such as \- as one column.
Lines
fold_command(const std::string &line)
{
	Lines out;
	std::string rest = line;
	while (true) {
		size_t columns = 0, cut = std::string::npos;
		char quote = 0;
		for (size_t i = 0; i < rest.size(); ++columns) {
			size_t len = 1;
			char c = rest[i];
			if (c == '\\' && rest.compare(i, 2, "\\[") == 0)
				len = rest.find(']', i) - i + 1;
			else if (c == '\\' && rest.compare(i, 2, "\\(") == 0)
				len = 4;
			else if (c == '\\')
				len = 2;
			else
				while (i + len < rest.size() &&
				    (rest[i + len] & 0xc0) == 0x80)
					++len;
			std::string token = rest.substr(i, len);
			char q = token == "'" || token == "\\(aq" ? '\''
			    : token == "\"" || token == "\\(dq"	  ? '"'
								  : 0;
			if (q != 0 && (quote == 0 || quote == q))
				quote = quote == 0 ? q : 0;
			if (c == ' ' && quote == 0 &&
			    columns < command_width - 2 && columns > 8)
				cut = i;
			i += len;
		}
		if (columns <= command_width || cut == std::string::npos) {
			out.push_back(rest);
			return out;
		}
		out.push_back(rest.substr(0, cut) + " \\e");
		rest = "    " + rest.substr(cut + 1);
	}
}

// An example's line as written: one that begins with a blank starts with
// \& instead, which prints nothing.  mandoc takes a line that begins with
// a blank for a break even in an example, and breaks it with an empty line
// that a reader who copies the example copies too.
std::string
example_line(const std::string &line)
{
	return line.rfind(' ', 0) == 0 ? "\\&" + line : line;
}

// Writes a document, without the paragraph breaks that pieces taken from
// several places leave right after a heading, where they mean nothing,
// and with each command folded to the printed page's width.
void
write_lines(const std::string &path, const Lines &lines)
{
	std::ofstream out(path);
	bool after_heading = false, example = false;
	for (const auto &line : lines) {
		if (after_heading && line == ".PP")
			continue;
		if (line.rfind(".\\\"", 0) != 0)
			after_heading = line.rfind(".SH", 0) == 0 ||
			    line.rfind(".SS", 0) == 0;
		if (line == ".EX" || line == ".EE") {
			example = line == ".EX";
			out << line << '\n';
		} else if (example && line.rfind("$ ", 0) == 0) {
			for (const auto &part : fold_command(line))
				out << example_line(part) << '\n';
		} else {
			out << (example ? example_line(line) : line) << '\n';
		}
	}
	if (!out.flush())
		throw std::runtime_error("cannot write " + path);
}

Lines
split(const std::string &list, char sep = ',')
{
	Lines items;
	std::stringstream in(list);
	for (std::string item; std::getline(in, item, sep);)
		if (!item.empty())
			items.push_back(item);
	return items;
}

// The lines of a page between ".SH NAME" and the next .SH.
Lines
section(const Lines &page, const std::string &name)
{
	Lines out;
	bool in = false;
	for (const auto &line : page) {
		if (line.rfind(".SH ", 0) == 0) {
			if (in)
				break;
			in = line == ".SH " + name;
			continue;
		}
		if (in)
			out.push_back(line);
	}
	return out;
}

// Lines from the one that matches `start` up to the next one that matches
// it or `stop`; what comes before the first is dropped.
std::vector<Lines>
items(const Lines &lines, const std::regex &start,
    const std::regex &stop = std::regex("^$^"))
{
	std::vector<Lines> out;
	for (const auto &line : lines) {
		if (std::regex_search(line, stop))
			break;
		if (std::regex_search(line, start))
			out.emplace_back();
		if (!out.empty())
			out.back().push_back(line);
	}
	// A paragraph break that only leads to the next item.
	for (auto &item : out)
		while (!item.empty() && item.back() == ".PP")
			item.pop_back();
	return out;
}

// An exercise or a variation: what the student reads, what the teacher
// reads, and the commands its answer runs.
struct Question {
	std::string id;	   // "lineage 1", "lineage-noflush"
	std::string title; // the worksheet's heading for it
	Lines question, answer, commands;
};

// The "$ " lines of a text's example blocks.
Lines
typed_commands(const Lines &text)
{
	Lines out;
	bool in = false;
	for (const auto &line : text) {
		if (line == ".EX" || line == ".EE")
			in = line == ".EX";
		else if (in && line.rfind("$ ", 0) == 0)
			out.push_back(line);
	}
	return out;
}

// A text without the example block that a comment note starts.
Lines
without_block(const Lines &text, const std::string &note)
{
	Lines out;
	bool skip = false;
	for (const auto &line : text) {
		if (line.rfind(".\\\" " + note, 0) == 0)
			skip = true;
		if (!skip)
			out.push_back(line);
		if (skip && line == ".EE")
			skip = false;
	}
	return out;
}

std::vector<Question>
questions(const std::string &source, const std::string &program)
{
	Lines page = read_lines(source + "/man/" + program + ".1");
	std::regex numbered("^\\.IP [0-9]+\\. ");
	std::vector<Lines> asked = items(section(page, "EXERCISES"), numbered);
	Lines answers = section(page, "ANSWERS");
	std::vector<Lines> answered =
	    items(answers, numbered, std::regex("^\\.SS Variations$"));
	if (asked.size() != answered.size())
		throw std::runtime_error(program +
		    ".1: " + std::to_string(asked.size()) + " exercises, " +
		    std::to_string(answered.size()) + " answers");
	std::vector<Question> out;
	for (size_t i = 0; i < asked.size(); ++i) {
		Question q;
		q.id = program + " " + std::to_string(i + 1);
		q.title = "Exercise " + std::to_string(i + 1);
		q.question.assign(asked[i].begin() + 1, asked[i].end());
		q.answer.assign(answered[i].begin() + 1, answered[i].end());
		q.commands = typed_commands(q.answer);
		out.push_back(q);
	}

	std::vector<Lines> varied =
	    items(section(page, "VARIATIONS"), std::regex("^\\.SS "));
	std::map<std::string, Lines> by_name;
	Lines after;
	bool in = false;
	for (const auto &line : answers) {
		in = in || line == ".SS Variations";
		if (in)
			after.push_back(line);
	}
	for (auto &item : items(after, std::regex("^\\.B [a-z]+\\\\-[a-z]+:$")))
		by_name[std::regex_replace(item[0],
		    std::regex("^\\.B ([a-z]+)\\\\-([a-z]+):$"), "$1-$2")] = item;
	for (const auto &item : varied) {
		Question q;
		q.id = item[0].substr(4, item[0].find(':') - 4);
		q.title = item[0].substr(4);
		if (!by_name.count(q.id))
			throw std::runtime_error(
			    program + ".1: no answer for " + q.id);
		q.question.assign(item.begin() + 1, item.end());
		q.answer = by_name[q.id];
		q.commands = typed_commands(q.answer);
		out.push_back(q);
	}
	return out;
}

// lab/key.roff: what follows each ".\" key: ID" line, up to the next.
std::map<std::string, Lines>
key_entries(const std::string &path)
{
	std::map<std::string, Lines> out;
	std::string id;
	for (const auto &line : read_lines(path)) {
		if (line.rfind(".\\\" key: ", 0) == 0) {
			id = line.substr(9);
			if (out.count(id))
				throw std::runtime_error(
				    path + ": " + id + " twice");
			out[id];
		} else if (!id.empty()) {
			out[id].push_back(line);
		}
	}
	return out;
}

// shadeproc(7)'s subsection ".SS Lab N: ...", its heading and body.
Lines
lab_plan(const Lines &way_in, int number)
{
	std::string head = ".SS Lab " + std::to_string(number) + ":";
	for (const auto &item :
	    items(section(way_in, "TEACHING"), std::regex("^\\.SS ")))
		if (item[0].rfind(head, 0) == 0)
			return item;
	throw std::runtime_error("shadeproc.7: no " + head.substr(4));
}

// The lesson path's entries: each program and the lines that tell of it.
std::vector<std::pair<std::string, Lines>>
lesson_path(const Lines &way_in)
{
	std::vector<std::pair<std::string, Lines>> out;
	for (const auto &item :
	    items(section(way_in, "LESSON PATH"), std::regex("^\\.TP$"))) {
		std::string tag = item.size() > 1 ? item[1] : "";
		std::smatch m;
		if (!std::regex_match(
			tag, m, std::regex("^\\.BR ([a-z]+) \\(1\\)$")))
			throw std::runtime_error(
			    "shadeproc.7: lesson path entry " + tag);
		out.emplace_back(m[1], Lines(item.begin() + 2, item.end()));
	}
	return out;
}

// shadeproc(7)'s discussion questions, each with its answer, and the
// program it names first, whose lab it belongs to.
struct Discussion {
	std::string program;
	Question question;
};

std::vector<Discussion>
discussions(const Lines &way_in, const Lines &programs)
{
	auto subsection = [](const Lines &lines, const std::string &head) {
		for (const auto &item : items(lines, std::regex("^\\.SS ")))
			if (item[0] == head)
				return item;
		throw std::runtime_error("shadeproc.7: no " + head.substr(4));
	};
	const std::string head = ".SS Discussion questions";
	std::regex numbered("^\\.IP [0-9]+\\. ");
	std::vector<Lines> asked =
	    items(subsection(section(way_in, "TEACHING"), head), numbered);
	std::vector<Lines> answered =
	    items(subsection(section(way_in, "ANSWERS"), head), numbered);
	if (asked.size() != answered.size())
		throw std::runtime_error("shadeproc.7: " +
		    std::to_string(asked.size()) + " discussion questions, " +
		    std::to_string(answered.size()) + " answers");
	std::vector<Discussion> out;
	for (size_t i = 0; i < asked.size(); ++i) {
		Discussion d;
		std::string n = std::to_string(i + 1);
		d.question.id = "discussion " + n;
		d.question.title = "Discussion question " + n;
		d.question.question.assign(asked[i].begin() + 1, asked[i].end());
		d.question.answer.assign(
		    answered[i].begin() + 1, answered[i].end());
		size_t first = std::string::npos;
		for (const auto &line : d.question.question)
			for (const auto &program : programs) {
				std::smatch m;
				if (std::regex_search(line, m,
					std::regex("\\b" + program + "\\b")) &&
				    size_t(m.position()) < first) {
					first = m.position();
					d.program = program;
				}
			}
		if (d.program.empty())
			throw std::runtime_error("shadeproc.7: discussion question " +
			    n + " names no program of a lab");
		out.push_back(d);
	}
	return out;
}

// A page as the students' site shows it: its section ANSWERS says where
// the answers are instead of giving them.
Lines
without_answers(const Lines &page)
{
	Lines out;
	bool answers = false;
	for (const auto &line : page) {
		if (line.rfind(".SH ", 0) == 0) {
			answers = line == ".SH ANSWERS";
			if (answers)
				out.insert(out.end(),
				    {line, "This copy of the page leaves them out,",
					"so that they stay closed until the lab is over.",
					"The teacher's key holds them, and so does the page",
					"installed with the programs."});
		}
		if (!answers)
			out.push_back(line);
	}
	return out;
}

// An upper-case heading of the program's name, as .SH wants.
std::string
upper(std::string s)
{
	for (char &c : s)
		c = char(toupper((unsigned char)c));
	return s;
}

void
append(Lines &to, const Lines &from)
{
	to.insert(to.end(), from.begin(), from.end());
}

// Room to write on: a few ruled lines.
void
room(Lines &out, const std::string &label, int lines)
{
	out.push_back(".PP");
	out.push_back(".B \"" + label + "\"");
	for (int i = 0; i < lines; ++i) {
		out.push_back(".sp");
		out.push_back("\\&" + std::string(60, '_'));
	}
}

Lines
link_to(const std::string &target, const std::string &text)
{
	return {".UR " + target, text, ".UE"};
}

struct Lab {
	int number;
	Lines programs;
	std::string name; // "lab1"
};

// The heading of a document, dated as shadeproc(7) is.
Lines
head(const Lines &way_in, const std::string &name, const std::string &what)
{
	std::string date = "2026-01-01";
	std::smatch m;
	if (std::regex_search(
		way_in[0], m, std::regex(" ([0-9]{4}-[0-9]{2}-[0-9]{2}) ")))
		date = m[1];
	return {".TH " + upper(name) + " 7 " + date +
		" shadeproc \"shadeproc course\"",
	    ".SH NAME", name + " \\- " + what};
}

std::string
program_list(const Lines &programs)
{
	std::string s;
	for (size_t i = 0; i < programs.size(); ++i)
		s += (i == 0				? ""
			     : i + 1 == programs.size() ? " and "
							: ", ") +
		    programs[i];
	return s;
}

void
write_lab(const std::string &source, const std::string &out, const Lab &lab,
    const Lines &way_in, const std::vector<Discussion> &talks,
    const std::set<std::string> &homework, std::map<std::string, Lines> &key,
    std::set<std::string> &used)
{
	std::string what = "lab " + std::to_string(lab.number) + ", " +
	    program_list(lab.programs);
	Lines sheet = head(way_in, lab.name + "-worksheet", what + ": worksheet");
	Lines answers = head(way_in, lab.name + "-key", what + ": teacher's key");

	sheet.insert(sheet.end(),
	    {".SH HOW TO WORK", "Name: " + std::string(40, '_'), ".PP",
		"For each question, write your prediction first,",
		"then run the commands given, in the directory that holds",
		".IR build ,", "and write what they printed.",
		"Where they printed something else than you said, write why.",
		"The questions come from the programs' manual pages.",
		"Read those on the course's site, whose copies leave the answers",
		"out; a page installed with the programs", ".RB ( \"man lineage\" )",
		"ends with them: leave its ANSWERS closed until the lab is over.",
		".PP", "The commands run the programs by their bare names.",
		"Built as", ".BR shadeproc (7)",
		"says under Building, they are found once the build's",
		".I bin", "comes first on",
		".BR PATH :", "type this in the directory that holds", ".IR build ,",
		"in each new shell, then run the first program:", ".PP", ".EX",
		"$ export PATH=$PWD/build/bin:$PATH", "$ lineage | head \\-n 1",
		"Processus Enfant", ".EE"});
	auto guide = key.find("marking guide");
	if (guide == key.end())
		throw std::runtime_error("lab/key.roff: no marking guide");
	used.insert("marking guide");
	answers.push_back(".SH MARKING GUIDE");
	append(answers, guide->second);

	Lines plan = lab_plan(way_in, lab.number);
	for (const auto &program : lab.programs)
		if (std::none_of(plan.begin(), plan.end(), [&](const auto &line) {
			    return line.rfind(".BR " + program + " (1)", 0) == 0;
		    }))
			throw std::runtime_error(
			    "shadeproc.7: " + plan[0].substr(4) +
			    " does not name " + program + "(1)");
	for (Lines *doc : {&sheet, &answers}) {
		doc->push_back(".SH TIMETABLE");
		doc->push_back(".PP");
		doc->push_back(".B \"" + plan[0].substr(4) + "\"");
		append(*doc, Lines(plan.begin() + 1, plan.end()));
	}

	// A question on the worksheet, and its answer in the key.
	auto put = [&](const Question &q) {
		auto entry = key.find(q.id);
		if (entry == key.end())
			throw std::runtime_error(
			    "lab/key.roff: no entry for " + q.id);
		used.insert(q.id);
		std::string title = q.title;
		if (homework.count(q.id))
			title += " (homework)";
		// With too little of the page left, a question starts the
		// next, rather than leave the room for its answer alone there.
		sheet.push_back(".ne 2i");
		for (Lines *doc : {&sheet, &answers})
			doc->push_back(".SS \"" + title + "\"");
		// Commands that would give the answer away are the key's.
		Lines commands = q.commands;
		if (std::find(entry->second.begin(), entry->second.end(),
			".\\\" worksheet: no commands") != entry->second.end())
			commands.clear();

		append(sheet, q.question);
		// What cannot be run is answered, not predicted.
		room(sheet,
		    commands.empty() ? "Your answer:" : "Your prediction:", 3);
		// A variation's question shows its commands already.
		if (!commands.empty() && q.id.find('-') == std::string::npos) {
			sheet.insert(
			    sheet.end(), {".PP", ".B \"Then run:\"", ".EX"});
			append(sheet, commands);
			sheet.push_back(".EE");
			room(sheet, "What it printed, and why:", 3);
		}

		append(answers, without_block(q.question, "variation:"));
		answers.insert(answers.end(), {".PP", ".B \"Answer.\""});
		if (q.answer.empty() || q.answer[0].rfind(".B ", 0) != 0)
			answers.push_back(".PP");
		append(answers, q.answer);
		answers.insert(
		    answers.end(), {".PP", ".B \"Common wrong answers.\""});
		append(answers, entry->second);
	};

	for (const auto &program : lab.programs) {
		for (Lines *doc : {&sheet, &answers}) {
			doc->push_back(".SH " + upper(program));
			doc->push_back("Read the DESCRIPTION and EXAMPLES of");
			doc->push_back(".BR " + program + " (1)");
			doc->push_back("first.");
		}
		for (const auto &q : questions(source, program))
			put(q);
	}
	bool any = false;
	for (const auto &d : talks) {
		if (std::find(lab.programs.begin(), lab.programs.end(),
			d.program) == lab.programs.end())
			continue;
		if (!any)
			for (Lines *doc : {&sheet, &answers})
				doc->push_back(".SH DISCUSSION");
		any = true;
		put(d.question);
	}
	write_lines(out + "/" + lab.name + "-worksheet.7", sheet);
	write_lines(out + "/" + lab.name + "-key.7", answers);
}

// HTML's special characters as text.
std::string
escaped(const std::string &text)
{
	std::string out;
	for (char c : text)
		out += c == '<' ? "&lt;"
		    : c == '>'	? "&gt;"
		    : c == '&'	? "&amp;"
		    : c == '"'	? "&quot;"
				: std::string(1, c);
	return out;
}

// The fragment with each mention of a page of the list, "<b>lineage</b>(1)"
// as mandoc writes it, made a link to that page, but where it stands in
// a link already (a heading or a term, which mandoc links to itself) and
// where it names the document itself.
std::string
linked(const std::string &html, const std::set<std::string> &pages,
    const std::string &self)
{
	static const std::regex mention(
	    "<a[ >]|</a>|<b>([a-z0-9]+)</b>\\(([1-8])\\)");
	std::string out;
	int depth = 0;
	auto from = html.cbegin();
	for (std::sregex_iterator it(html.begin(), html.end(), mention), end;
	     it != end; ++it) {
		const std::smatch &m = *it;
		out.append(from, m[0].first);
		from = m[0].second;
		std::string page = m[1].str() + "." + m[2].str();
		if (m[0] == "</a>")
			--depth;
		else if (!m[1].matched)
			++depth;
		else if (depth == 0 && pages.count(page) && page != self) {
			out += "<a href=\"" + page + ".html\">" + m[0].str() +
			    "</a>";
			continue;
		}
		out += m[0].str();
	}
	out.append(from, html.cend());
	return out;
}

// The web page around a fragment of mandoc's.
int
html_page(int argc, char **argv)
{
	if (argc < 5) {
		fprintf(stderr,
		    "usage: lab-sheets html FRAGMENT OUTPUT HOME PAGE...\n");
		return 2;
	}
	std::string fragment, output = argv[3], home = argv[4];
	for (const auto &line : read_lines(argv[2]))
		fragment += line + "\n";
	std::set<std::string> pages(argv + 5, argv + argc);
	std::string self = std::filesystem::path(output).stem();
	std::smatch m;
	std::string title = self;
	if (std::regex_search(fragment, m,
		std::regex("<td class=\"head-ltitle\">([^<]*)</td>")))
		title = m[1];
	bool is_home = self == "index";
	std::ofstream out(output);
	out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
	    << "<meta charset=\"utf-8\">\n"
	    << "<meta name=\"viewport\" content=\"width=device-width\">\n"
	    << "<link rel=\"stylesheet\" href=\"course.css\">\n"
	    << "<title>" << title << "</title>\n</head>\n<body>\n";
	if (!is_home)
		out << "<nav><a href=\"index.html\">" << escaped(home)
		    << "</a></nav>\n";
	out << linked(fragment, pages, self) << "</body>\n</html>\n";
	if (!out.flush())
		throw std::runtime_error("cannot write " + output);
	return 0;
}

} // namespace

int
main(int argc, char **argv)
try {
	if (argc > 1 && std::string(argv[1]) == "html")
		return html_page(argc, argv);
	if (argc < 5) {
		fprintf(stderr,
		    "usage: lab-sheets SOURCE-DIR OUTPUT-DIR HOMEWORK LAB...\n");
		return 2;
	}
	std::string source = argv[1], out = argv[2];
	Lines listed = split(argv[3]);
	std::set<std::string> homework(listed.begin(), listed.end());
	std::vector<Lab> labs;
	for (int i = 4; i < argc; ++i)
		labs.push_back(
		    {i - 3, split(argv[i]), "lab" + std::to_string(i - 3)});

	Lines way_in = read_lines(source + "/man/shadeproc.7");
	std::map<std::string, Lines> key = key_entries(source + "/lab/key.roff");
	std::set<std::string> used;
	Lines programs;
	for (const auto &lab : labs)
		append(programs, lab.programs);
	std::vector<Discussion> talks = discussions(way_in, programs);
	for (const auto &lab : labs)
		write_lab(source, out, lab, way_in, talks, homework, key, used);
	for (const auto &[id, text] : key)
		if (!used.count(id))
			throw std::runtime_error(
			    "lab/key.roff: " + id + " is no question of a lab");
	for (const auto &id : homework)
		if (!used.count(id))
			throw std::runtime_error(
			    "homework " + id + " is no question of a lab");

	// The site's index: the way in, the labs' worksheets, and the
	// programs' pages in the lesson path's order, as shadeproc(7) tells
	// of them.
	Lines index = head(way_in, "shadeproc-course",
	    "a course on Unix processes in six small programs");
	index.insert(index.end(), {".SH START HERE", "Read"});
	append(index, link_to("shadeproc.7.html", "shadeproc(7)"));
	index.insert(index.end(),
	    {"first: the order in which to meet the programs,",
		"the words their pages use, a sandbox for a shared machine,",
		"and the labs' timetables."});
	index.push_back(".SH LABS");
	for (const auto &lab : labs) {
		index.push_back(".PP");
		index.push_back("Lab " + std::to_string(lab.number) + ", " +
		    program_list(lab.programs) + ": the worksheet, as");
		append(index, link_to(lab.name + "-worksheet.html", "a web page"));
		index.push_back("or as");
		append(index,
		    link_to(lab.name + "-worksheet.pdf", "a PDF to print"));
		index.back() += " .";
	}
	index.insert(index.end(), {".SH THE TOOL", "The tool"});
	append(index, link_to("shadeproc.1.html", "shadeproc(1)"));
	index.insert(index.end(),
	    {"draws a run of any of the programs over time, process by",
		"process, as each page's section TIMELINE shows."});
	index.push_back(".SH LESSON PATH");
	for (const auto &[program, text] : lesson_path(way_in)) {
		index.push_back(".SS " + program);
		index.push_back(".PP");
		append(index, link_to(program + ".1.html", program + "(1)"));
		append(index, text);
	}
	write_lines(out + "/index.7", index);

	// The keys' index, kept apart from the site.
	Lines keys = head(way_in, "shadeproc-keys",
	    "the teacher's keys to the shadeproc labs");
	keys.insert(keys.end(),
	    {".SH KEYS", "Each key holds every answer of its lab's worksheet",
		"with the command that shows it, the wrong answers often given",
		"and what each shows, and a marking guide.",
		"The students' site is"});
	append(keys, link_to("../site/index.html", "apart"));
	keys.back() += " .";
	keys.insert(keys.end(),
	    {".PP", "Beside them are the manual pages whole, with their",
		"ANSWERS, which the site's copies leave out:"});
	for (const auto &[program, text] : lesson_path(way_in)) {
		keys.push_back(".BR " + program + " (1),");
	}
	keys.insert(keys.end(), {".BR shadeproc (1)", "and", ".BR shadeproc (7)."});
	for (const auto &lab : labs) {
		keys.push_back(".PP");
		keys.push_back("Lab " + std::to_string(lab.number) + ", " +
		    program_list(lab.programs) + ":");
		append(keys, link_to(lab.name + "-key.html", "a web page"));
		keys.push_back("or");
		append(keys, link_to(lab.name + "-key.pdf", "a PDF"));
		keys.back() += " .";
	}
	write_lines(out + "/keys.7", keys);

	// The pages: whole beside the keys, without their answers on the
	// students' site.
	for (const char *dir : {"/site", "/key"})
		std::filesystem::create_directories(out + dir);
	for (const auto &entry :
	    std::filesystem::directory_iterator(source + "/man")) {
		std::string name = entry.path().filename();
		if (!std::regex_match(name, std::regex(".*\\.[1-8]")))
			continue;
		Lines page = read_lines(entry.path());
		write_lines(out + "/key/" + name, page);
		write_lines(out + "/site/" + name, without_answers(page));
	}
	return 0;
} catch (const std::exception &e) {
	fprintf(stderr, "lab-sheets: %s\n", e.what());
	return 1;
}
