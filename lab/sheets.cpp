// lab-sheets: writes the roff sources of the course, made from the manual
// pages, the labs' plans (lab/LAB.roff) and lab/key.roff: for each lab a
// student's worksheet, a teacher's key and the minutes its steps measure;
// the pages as the students' site shows them, without their answers, and
// whole beside the keys; the site's index and the keys'.  mandoc and groff
// then render them.
//
//	lab-sheets SOURCE-DIR PAGES-DIR OUTPUT-DIR LAB...
//	lab-sheets html FRAGMENT OUTPUT HOME PAGE...
//
// A plan, lab/LAB.roff, is roff text between instructions, each a comment
// ".\\" WORD: VALUE" or ".\\" WORD" (any other comment is one), which
// says what the roff up to the next is the text of:
//
//	lab: TITLE	the lab's title, "Lab 1: lineage, waitchain, ..."
//	minutes: N	how long the lab is
//	step: N TITLE	a step of N minutes: a program's, or another
//			("Getting ready"); of 0 minutes, a place in the
//			worksheet for questions left for later
//	text		what its entry in the timetable says
//	instructions: FILE
//			a section of the worksheet of its own, lab/FILE
//	read: SECTION, ...
//			what of the program's page it asks to read: each
//			section, or with SECTION/ the section up to its
//			first subsection
//	work: N		minutes of work that no text measures
//	ask: ID, ...	its questions, in their order
//	late: ID, ...	those of them to leave out when the class is late
//	optional: ID, ...
//			its questions for those who are ahead
//	homework: ID, ...
//			its questions for after the lab
//	checked: ID	the question whose prediction is written as a
//			transcript, which shadeproc check runs
//	checkpoint	the question the teacher asks at the step's end,
//	expected	its answer,
//	otherwise	and what to do when most cannot give it
//	question: ID	a question of the plan's own, "PROGRAM NAME": its
//	title: TITLE	title, and after it its text;
//	run		the commands it runs before those that the section
//			it shows runs (an example follows);
//	answer		its answer;
//	shows: SECTION	the section of the program's page whose examples
//			the key shows with the answer
//
// An ID is "PROGRAM N" for an exercise, a variation's name, "discussion N"
// for one of shadeproc(7)'s, or a question of a plan's own.  A question of
// the lab's programs that its plan leaves out, or a question that
// lab/key.roff says nothing of, fails the build, so that neither can fall
// behind the pages.  The worksheet takes each question and the commands
// its answer runs, never the answer; the key takes the answers, and the
// wrong answers and marking guide of lab/key.roff.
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

#include "reader.h"

namespace {

using Lines = std::vector<std::string>;
using shadeproc::Block;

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

bool
starts(const std::string &s, const std::string &prefix)
{
	return s.rfind(prefix, 0) == 0;
}

void
append(Lines &to, const Lines &from)
{
	to.insert(to.end(), from.begin(), from.end());
}

Lines
split(const std::string &list, char sep = ',')
{
	Lines items;
	std::stringstream in(list);
	for (std::string item; std::getline(in, item, sep);) {
		item.erase(0, item.find_first_not_of(' '));
		item.erase(item.find_last_not_of(' ') + 1);
		if (!item.empty())
			items.push_back(item);
	}
	return items;
}

// "a", "a and b", "a, b and c".
std::string
listed(const Lines &items)
{
	std::string s;
	for (size_t i = 0; i < items.size(); ++i)
		s += (i == 0			     ? ""
			     : i + 1 == items.size() ? " and "
						     : ", ") +
		    items[i];
	return s;
}

// An upper-case heading, as .SH wants.
std::string
upper(std::string s)
{
	for (char &c : s)
		c = char(toupper((unsigned char)c));
	return s;
}

// The words of the comments that tell lab-sheets something, in the plans
// and in lab/key.roff; any other comment is one.
const std::set<std::string> instructions = {"lab", "minutes", "step", "text",
    "instructions", "read", "work", "ask", "late", "optional", "homework",
    "checked", "checkpoint", "expected", "otherwise", "question", "title",
    "run", "answer", "shows", "key", "also right", "wrong", "worksheet"};

// A comment that tells lab-sheets something, ".\" WORD: VALUE" or
// ".\" WORD": its word, and its value in *value; else "".
std::string
instruction(const std::string &line, std::string *value)
{
	static const std::regex form("^\\.\\\\\" ([a-z ]+)(: (.*))?$");
	std::smatch m;
	if (!std::regex_match(line, m, form) || !instructions.count(m[1]))
		return "";
	*value = m[3];
	return m[1];
}

// --- The measure -------------------------------------------------------
//
// What a step takes a student who reads, types from paper, predicts and
// writes: reading at words_per_minute the text that the step asks to read
// (the pages' sections it names, each question with its diff, and what
// each command prints), typing its commands at characters_per_minute, and
// a fixed time for each thing to write or do.
constexpr double words_per_minute = 120;
constexpr double characters_per_minute = 80;
constexpr double prediction_minutes = 1.5; // a prediction, before running
constexpr double reason_minutes = 1.5;	   // what it printed, and why
constexpr double answer_minutes = 2.5;	   // an answer with nothing to run
constexpr double talk_minutes = 4;	   // a discussion question, together
constexpr double checkpoint_minutes = 2;   // asked, answered, put right
constexpr double check_minutes = 0.5;	   // shadeproc check's own run

struct Minutes {
	double reading = 0, typing = 0, writing = 0;
	double total() const { return reading + typing + writing; }
	Minutes &operator+=(const Minutes &m)
	{
		reading += m.reading;
		typing += m.typing;
		writing += m.writing;
		return *this;
	}
};

// The words a reader reads in roff text: those of its text lines, of the
// text that requests such as .B and .TP's tags carry, and of its examples;
// not its comments or the requests themselves.
size_t
words(const Lines &text)
{
	static const std::regex macro(
	    "^\\.(B|I|BR|RB|IR|RI|BI|IB|SH|SS|TP|IP|TQ) ?(.*)$");
	static const std::regex escape("\\\\(\\(..|\\[[^]]*\\]|f.|.)");
	static const std::regex word("[^ \t]*[[:alnum:]][^ \t]*");
	size_t n = 0;
	for (const auto &line : text) {
		std::string shown = line;
		std::smatch m;
		if (starts(line, ".")) {
			if (!std::regex_match(line, m, macro))
				continue;
			shown = m[2];
		}
		shown = std::regex_replace(shown, escape, "x");
		n += std::distance(
		    std::sregex_iterator(shown.begin(), shown.end(), word),
		    std::sregex_iterator());
	}
	return n;
}

double
reading(size_t words)
{
	return double(words) / words_per_minute;
}

double
typing(const Lines &commands)
{
	size_t n = 0;
	for (const auto &c : commands)
		n += c.size();
	return double(n) / characters_per_minute;
}

// Minutes with one decimal, as the key prints them; a rate as it is.
std::string
shown(double minutes)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%.1f", minutes);
	return buf;
}

std::string
rate(double n)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%g", n);
	return buf;
}

// --- The pages ---------------------------------------------------------

// A range of a page's lines, [from, to).
struct Span {
	size_t from = 0, to = 0;
};

// A manual page, as its source's lines and the examples the shared reader
// finds in it.
struct Page {
	std::string name, program; // "lineage.1", "lineage"
	Lines lines;
	std::vector<Block> blocks;

	Lines text(Span s) const
	{
		return Lines(lines.begin() + s.from, lines.begin() + s.to);
	}

	// The lines after ".SH NAME" up to the next .SH.
	Span section(const std::string &name) const
	{
		for (size_t i = 0; i < lines.size(); ++i) {
			if (lines[i] != ".SH " + name)
				continue;
			size_t end = i + 1;
			while (end < lines.size() && !starts(lines[end], ".SH "))
				++end;
			return {i + 1, end};
		}
		throw std::runtime_error(this->name + ": no section " + name);
	}

	// Within s, each line that matches start begins an item, up to the
	// next one or to a line that matches stop.
	std::vector<Span> items(Span s, const std::regex &start,
	    const std::regex &stop = std::regex("^$^")) const
	{
		std::vector<Span> out;
		for (size_t i = s.from; i < s.to; ++i) {
			if (std::regex_search(lines[i], stop))
				break;
			if (std::regex_search(lines[i], start)) {
				if (!out.empty())
					out.back().to = i;
				out.push_back({i, s.to});
			} else if (!out.empty()) {
				out.back().to = i + 1;
			}
		}
		// A paragraph break that only leads to the next item.
		for (auto &item : out)
			while (item.to > item.from && lines[item.to - 1] == ".PP")
				--item.to;
		return out;
	}

	// The names of the subsections of the section NAME.
	Lines subsections(const std::string &name) const
	{
		Lines out;
		Span s = section(name);
		for (size_t i = s.from; i < s.to; ++i)
			if (starts(lines[i], ".SS "))
				out.push_back(lines[i].substr(4));
		if (out.empty())
			throw std::runtime_error(
			    this->name + ": " + name + " has no subsection");
		return out;
	}

	// The examples that lie within s.
	std::vector<const Block *> examples(Span s) const
	{
		std::vector<const Block *> out;
		for (const auto &b : blocks)
			if (b.first >= s.from && b.first < s.to)
				out.push_back(&b);
		return out;
	}

	// The "$ " lines of the examples within s, as the page writes them,
	// and, as a reader reads them, the same with what they print.
	Lines commands(Span s) const
	{
		Lines out;
		for (const Block *b : examples(s))
			for (size_t i = 0; i < b->lines.size(); ++i)
				if (starts(b->lines[i], "$ "))
					out.push_back(lines[b->first + i]);
		return out;
	}
	Lines transcript(Span s) const
	{
		Lines out;
		for (const Block *b : examples(s))
			if (!b->lines.empty() && starts(b->lines[0], "$ "))
				append(out, b->lines);
		return out;
	}
	// The same as the page writes it.
	Lines transcript_source(Span s) const
	{
		Lines out;
		for (const Block *b : examples(s))
			if (!b->lines.empty() && starts(b->lines[0], "$ "))
				append(out,
				    text({b->first, b->first + b->lines.size()}));
		return out;
	}
};

// The page name, as PAGES-DIR holds it.
Page
read_page(const std::string &pages, const std::string &name)
{
	Page p;
	p.name = name;
	p.program = name.substr(0, name.find('.'));
	std::string path = pages + "/" + name, text, error;
	p.lines = read_lines(path);
	for (const auto &line : p.lines)
		text += line + "\n";
	p.blocks = shadeproc::page_blocks(text, name, &error);
	if (!error.empty())
		throw std::runtime_error(error);
	return p;
}

// A question of a lab: what the student reads and what the teacher reads.
struct Question {
	std::string id;	   // "lineage 1", "lineage-noflush", "discussion 1"
	std::string title; // the heading it gets
	std::string program;
	bool variation = false, discussion = false, own = false;
	Lines asked;	// the question, as the worksheet shows it
	Lines answer;	// its answer, as the key shows it
	Lines commands; // the commands its answer runs, as roff
	Lines shown;	// the answer's transcripts, as read
	// A plan's own: the section of the page whose examples the key shows
	// with its answer.
	std::string shows;
};

// A variation's heading tells what was changed: its name is the part
// before the colon.
const std::regex variation_heading("^\\.SS ([a-z]+-[a-z]+): ");

std::vector<Question>
page_questions(const Page &page)
{
	std::regex numbered("^\\.IP [0-9]+\\. ");
	Span answers = page.section("ANSWERS");
	std::vector<Span> asked = page.items(page.section("EXERCISES"), numbered);
	std::vector<Span> answered =
	    page.items(answers, numbered, std::regex("^\\.SS Variations$"));
	if (asked.size() != answered.size())
		throw std::runtime_error(page.name + ": " +
		    std::to_string(asked.size()) + " exercises, " +
		    std::to_string(answered.size()) + " answers");
	std::vector<Question> out;
	for (size_t i = 0; i < asked.size(); ++i) {
		Question q;
		q.id = page.program + " " + std::to_string(i + 1);
		q.title = "Exercise " + std::to_string(i + 1);
		q.program = page.program;
		q.asked = page.text({asked[i].from + 1, asked[i].to});
		q.answer = page.text({answered[i].from + 1, answered[i].to});
		q.commands = page.commands(answered[i]);
		q.shown = page.transcript(answered[i]);
		out.push_back(q);
	}

	// Each variation's answer follows ".B NAME:" in ANSWERS' subsection
	// Variations.
	std::map<std::string, Span> by_name;
	Span after = answers;
	while (after.from < after.to && page.lines[after.from] != ".SS Variations")
		++after.from;
	for (auto item :
	    page.items(after, std::regex("^\\.B [a-z]+\\\\-[a-z]+:$"))) {
		std::string name = page.lines[item.from].substr(3);
		name = std::regex_replace(name, std::regex("\\\\-"), "-");
		by_name[name.substr(0, name.size() - 1)] = item;
	}
	for (const auto &item :
	    page.items(page.section("VARIATIONS"), std::regex("^\\.SS "))) {
		std::smatch m;
		const std::string &head = page.lines[item.from];
		if (!std::regex_search(head, m, variation_heading))
			throw std::runtime_error(
			    page.name + ": a variation's heading " + head);
		Question q;
		q.id = m[1];
		q.title = head.substr(4);
		q.program = page.program;
		q.variation = true;
		if (!by_name.count(q.id))
			throw std::runtime_error(
			    page.name + ": no answer for " + q.id);
		q.asked = page.text({item.from + 1, item.to});
		q.answer = page.text(by_name[q.id]);
		q.commands = page.commands(by_name[q.id]);
		q.shown = page.transcript(by_name[q.id]);
		out.push_back(q);
	}
	return out;
}

// The lines of a section's subsection ".SS NAME", without its heading.
Span
subsection(const Page &page, Span section, const std::string &name)
{
	for (const auto &item : page.items(section, std::regex("^\\.SS ")))
		if (page.lines[item.from] == ".SS " + name)
			return {item.from + 1, item.to};
	throw std::runtime_error(page.name + ": no subsection " + name);
}

// shadeproc(7)'s discussion questions, each with its answer.
std::vector<Question>
discussions(const Page &way_in)
{
	const std::string head = "Discussion questions";
	std::regex numbered("^\\.IP [0-9]+\\. ");
	std::vector<Span> asked = way_in.items(
	    subsection(way_in, way_in.section("TEACHING"), head), numbered);
	std::vector<Span> answered = way_in.items(
	    subsection(way_in, way_in.section("ANSWERS"), head), numbered);
	if (asked.size() != answered.size())
		throw std::runtime_error("shadeproc.7: " +
		    std::to_string(asked.size()) + " discussion questions, " +
		    std::to_string(answered.size()) + " answers");
	std::vector<Question> out;
	for (size_t i = 0; i < asked.size(); ++i) {
		Question q;
		std::string n = std::to_string(i + 1);
		q.id = "discussion " + n;
		q.title = "Discussion question " + n;
		q.discussion = true;
		q.asked = way_in.text({asked[i].from + 1, asked[i].to});
		q.answer = way_in.text({answered[i].from + 1, answered[i].to});
		out.push_back(q);
	}
	return out;
}

// --- lab/key.roff ------------------------------------------------------

// What the key says of a question: other right answers, the wrong answers
// likely given, and whether the worksheet must leave its commands out.
struct KeyEntry {
	Lines right, wrong;
	bool no_commands = false;
};

// lab/key.roff: what follows each ".\" key: ID" line, up to the next;
// after ".\" also right", other right answers, and after ".\" wrong" (or
// from the start), wrong ones.
std::map<std::string, KeyEntry>
key_entries(const std::string &path)
{
	std::map<std::string, KeyEntry> out;
	KeyEntry *entry = nullptr;
	Lines *into = nullptr;
	for (const auto &line : read_lines(path)) {
		std::string value, word = instruction(line, &value);
		if (word == "key") {
			if (out.count(value))
				throw std::runtime_error(
				    path + ": " + value + " twice");
			entry = &out[value];
			into = &entry->wrong;
		} else if (entry == nullptr) {
			continue;
		} else if (word == "also right") {
			into = &entry->right;
		} else if (word == "wrong") {
			into = &entry->wrong;
		} else if (word == "worksheet" && value == "no commands") {
			entry->no_commands = true;
		} else {
			into->push_back(line);
		}
	}
	return out;
}

// --- The plans ---------------------------------------------------------

// A step of a lab's timetable.
struct Step {
	double minutes = 0; // its budget
	std::string title;  // a program's name, or what it is
	Lines text;	    // what the timetable says of it, if more than
			    // its questions
	Lines instructions; // a section of the worksheet of its own
	std::string program;
	Lines read;	 // sections of the program's page: NAME, or NAME/ for
			 // its text up to its first subsection
	double work = 0; // minutes of work that no text measures
	Lines ask, late, optional, homework;
	std::string checked; // the question predicted as a transcript
	Lines checkpoint, expected, otherwise;
};

struct Lab {
	std::string name; // "lab1"
	int number = 0;
	std::string title;
	double minutes = 0;
	std::vector<Step> steps;
	std::map<std::string, Question> own; // the plan's own questions
	Lines programs;
};

const std::set<std::string> program_names = {
    "lineage", "waitchain", "driftree", "pipeduet", "reapnote", "nightkeep"};

// lab/NAME.roff.  Each instruction sets what the roff that follows it,
// up to the next, is the text of.
Lab
read_plan(const std::string &source, const std::string &name, int number)
{
	const std::string path = source + "/lab/" + name + ".roff";
	Lab lab;
	lab.name = name;
	lab.number = number;
	Lines *text = nullptr;
	Step *step = nullptr;
	Question *own = nullptr;
	auto fail = [&](const std::string &why) {
		throw std::runtime_error(path + ": " + why);
	};
	for (const auto &line : read_lines(path)) {
		std::string value, word = instruction(line, &value);
		if (word.empty()) {
			if (starts(line, ".\\\""))
				continue;
			if (text == nullptr)
				fail("text outside a step: " + line);
			text->push_back(line);
			continue;
		}
		text = nullptr;
		if (word == "lab") {
			lab.title = value;
		} else if (word == "minutes") {
			lab.minutes = std::stod(value);
		} else if (word == "step") {
			lab.steps.emplace_back();
			step = &lab.steps.back();
			own = nullptr;
			std::smatch m;
			if (!std::regex_match(
				value, m, std::regex("([0-9.]+) (.+)")))
				fail("a step's minutes and title: " + value);
			step->minutes = std::stod(m[1]);
			step->title = m[2];
			if (program_names.count(step->title)) {
				step->program = step->title;
				lab.programs.push_back(step->program);
			}
		} else if (word == "question") {
			own = &lab.own[value];
			own->id = value;
			own->own = true;
			own->program = value.substr(0, value.find(' '));
			step = nullptr;
		} else if (own != nullptr) {
			if (word == "title") {
				own->title = value;
				text = &own->asked;
			} else if (word == "run")
				text = &own->commands;
			else if (word == "answer")
				text = &own->answer;
			else if (word == "shows")
				own->shows = value;
			else
				fail("a question's " + word);
		} else if (step == nullptr) {
			fail(word + " outside a step");
		} else if (word == "text") {
			text = &step->text;
		} else if (word == "instructions") {
			step->instructions = read_lines(source + "/lab/" + value);
		} else if (word == "read") {
			append(step->read, split(value));
		} else if (word == "work") {
			step->work = std::stod(value);
		} else if (word == "ask") {
			append(step->ask, split(value));
		} else if (word == "late") {
			append(step->late, split(value));
		} else if (word == "optional") {
			append(step->optional, split(value));
		} else if (word == "homework") {
			append(step->homework, split(value));
		} else if (word == "checked") {
			step->checked = value;
		} else if (word == "checkpoint") {
			text = &step->checkpoint;
		} else if (word == "expected") {
			text = &step->expected;
		} else if (word == "otherwise") {
			text = &step->otherwise;
		} else {
			fail("no instruction " + word);
		}
		// An own question's text, before its first instruction.
		if (own != nullptr && word == "question")
			text = &own->asked;
	}
	if (lab.title.empty() || lab.minutes <= 0 || lab.steps.empty())
		fail("no lab, minutes or steps");
	return lab;
}

// --- What a question and a step measure ---------------------------------

enum class Form { answered, predicted, checked };

// How the worksheet asks a question: answered in words, predicted and
// then run, or predicted as a transcript that shadeproc check runs.
Form
form(const Question &q, const KeyEntry &key, const Step &step)
{
	if (q.id == step.checked)
		return Form::checked;
	if (q.discussion || key.no_commands || q.commands.empty())
		return Form::answered;
	return Form::predicted;
}

Lines
plain(const Lines &roff)
{
	Lines out;
	for (const auto &line : roff)
		out.push_back(std::regex_replace(
		    line, std::regex("\\\\(\\(..|\\[[^]]*\\]|.)"), "x"));
	return out;
}

Minutes
measure(const Question &q, Form f)
{
	Minutes m;
	m.reading = reading(words(q.asked));
	if (q.discussion) {
		m.writing = talk_minutes;
		return m;
	}
	if (f == Form::answered) {
		m.writing = answer_minutes;
		return m;
	}
	Lines printed;
	for (const auto &line : q.shown)
		if (!starts(line, "$ "))
			printed.push_back(line);
	m.reading += reading(words(printed));
	m.typing = typing(plain(q.commands));
	m.writing = prediction_minutes + reason_minutes;
	if (f == Form::checked) {
		m.typing += typing(q.shown);
		m.writing += check_minutes;
	}
	return m;
}

// The page's text that a step asks the student to read: each section it
// names, or with a "/", the section up to its first subsection.
Lines
reading_of(const Page &page, const Step &step)
{
	Lines out;
	for (const auto &name : step.read) {
		bool head = name.back() == '/';
		Span s =
		    page.section(head ? name.substr(0, name.size() - 1) : name);
		if (head)
			for (size_t i = s.from; i < s.to; ++i)
				if (starts(page.lines[i], ".SS ")) {
					s.to = i;
					break;
				}
		append(out, page.text(s));
	}
	return out;
}

// --- The documents -----------------------------------------------------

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
	for (size_t i = 0; i < lines.size(); ++i) {
		const std::string &line = lines[i];
		if (after_heading && line == ".PP")
			continue;
		if (!starts(line, ".\\\""))
			after_heading = starts(line, ".SH") || starts(line, ".SS");
		if (line == ".EX") {
			// A few commands stay on one printed page, so that a
			// command continued on the next line is copied whole.
			size_t end = i + 1, commands = 0;
			for (; end < lines.size() && lines[end] != ".EE"; ++end)
				commands += starts(lines[end], "$ ");
			if (commands > 0 && end - i < 16)
				out << ".ne " << end - i + 1 << "v\n";
		}
		if (line == ".EX" || line == ".EE") {
			example = line == ".EX";
			out << line << '\n';
		} else if (example && starts(line, "$ ")) {
			for (const auto &part : fold_command(line))
				out << example_line(part) << '\n';
		} else {
			out << (example ? example_line(line) : line) << '\n';
		}
	}
	if (!out.flush())
		throw std::runtime_error("cannot write " + path);
}

// Room to write on: a few ruled lines.
void
room(Lines &out, const std::string &label, int lines)
{
	out.push_back(".PP");
	out.push_back(".B \"" + label + "\"");
	for (int i = 0; i < lines; ++i) {
		out.push_back(".sp 0.7");
		out.push_back("\\&" + std::string(60, '_'));
	}
}

Lines
link_to(const std::string &target, const std::string &text)
{
	return {".UR " + target, text, ".UE"};
}

// A text without the example block that a comment note starts.
Lines
without_block(const Lines &text, const std::string &note)
{
	Lines out;
	bool skip = false;
	for (const auto &line : text) {
		if (starts(line, ".\\\" " + note))
			skip = true;
		if (!skip)
			out.push_back(line);
		if (skip && line == ".EE")
			skip = false;
	}
	return out;
}

// The heading of a document, dated as shadeproc(7) is.
Lines
head(const Page &way_in, const std::string &name, const std::string &what)
{
	std::string date = "2026-01-01";
	std::smatch m;
	if (std::regex_search(way_in.lines[0], m,
		std::regex(" ([0-9]{4}-[0-9]{2}-[0-9]{2}) ")))
		date = m[1];
	return {".TH " + upper(name) + " 7 " + date +
		" shadeproc \"shadeproc course\"",
	    ".SH NAME", name + " \\- " + what};
}

// A question's file of prediction, lineage-1.txt, as roff writes it.
std::string
prediction_file(const Question &q)
{
	return std::regex_replace(q.id, std::regex(" "), "\\-") + ".txt";
}

// How the timetable names a question, as roff lines that end with the
// text of after; whose it is too, where the list mixes programs.
Lines
mention(const Question &q, const std::string &after, bool whose)
{
	if (q.variation)
		return {".BR " + std::regex_replace(q.id, std::regex("-"), "\\-") +
		    " \"" + (after.empty() ? "\\&" : after) + "\""};
	std::string n = q.id.substr(q.id.find(' ') + 1);
	if (q.discussion)
		return {"discussion question " + n + after};
	std::string owner = whose ? q.program + "'s " : "";
	if (q.own)
		return {owner + "\\(lq" + q.title + "\\(rq" + after};
	return {owner + "exercise " + n + after};
}

// The questions as the timetable lists them, ending with end.
Lines
mentions(const Lines &ids, const std::map<std::string, Question> &all,
    const std::string &end, bool whose = false)
{
	Lines out;
	for (size_t i = 0; i < ids.size(); ++i) {
		bool last = i + 1 == ids.size();
		std::string after = last ? end : i + 2 == ids.size() ? "" : ",";
		append(out, mention(all.at(ids[i]), after, whose));
		if (i + 2 == ids.size())
			out.push_back("and");
	}
	return out;
}

// The lines of a text's examples that are typed: all of a block that
// shows no prompt, and the "$ " lines of one that does.
Lines
typed_lines(const Lines &text)
{
	Lines out, block;
	bool in = false;
	for (const auto &line : text) {
		if (line == ".EX" || line == ".EE") {
			in = line == ".EX";
			if (!in) {
				bool prompted = std::any_of(block.begin(),
				    block.end(),
				    [](const auto &l) { return starts(l, "$ "); });
				for (const auto &l : block)
					if (!prompted || starts(l, "$ "))
						out.push_back(l);
			}
			block.clear();
		} else if (in) {
			block.push_back(line);
		}
	}
	return out;
}

// Everything a lab is made of, measured, and the two documents it gives.
class Course {
public:
	Course(const std::string &source, const std::string &pages)
	    : pages_dir_(pages)
	{
		way_in_ = read_page(pages, "shadeproc.7");
		for (const auto &q : discussions(way_in_))
			questions_[q.id] = q;
		for (const auto &program : program_names) {
			pages_[program] = read_page(pages, program + ".1");
			for (const auto &q : page_questions(pages_[program]))
				questions_[q.id] = q;
		}
		key_ = key_entries(source + "/lab/key.roff");
	}

	const Page &way_in() const { return way_in_; }

	void add(Lab lab);
	void write(const std::string &out) const;
	void check_all_used() const;
	const std::vector<Lab> &labs() const { return labs_; }

private:
	const KeyEntry &key(const std::string &id) const
	{
		auto entry = key_.find(id);
		if (entry == key_.end())
			throw std::runtime_error(
			    "lab/key.roff: no entry for " + id);
		return entry->second;
	}
	Minutes measure(const Step &step) const;
	void put(const Step &step, const Question &q, const std::string &mark,
	    Lines &sheet, Lines &answers) const;
	void write_lab(const std::string &out, const Lab &lab) const;

	std::string pages_dir_;
	Page way_in_;
	std::map<std::string, Page> pages_;
	std::map<std::string, Question> questions_;
	std::map<std::string, KeyEntry> key_;
	std::vector<Lab> labs_;
	std::map<std::string, std::string> planned_; // question, lab
};

void
Course::add(Lab lab)
{
	for (auto &[id, q] : lab.own) {
		if (questions_.count(id))
			throw std::runtime_error(
			    lab.name + ": " + id + " is a page's question");
		if (!pages_.count(q.program))
			throw std::runtime_error(
			    lab.name + ": " + id + " names no program");
		if (q.title.empty() || q.asked.empty() || q.answer.empty())
			throw std::runtime_error(lab.name + ": " + id +
			    " has no title, text or answer");
		// It runs the commands of its own, then those of the page's
		// section it shows, whose transcripts are its answer's.
		Lines commands;
		for (const auto &line : q.commands)
			if (starts(line, "$ "))
				commands.push_back(line);
		if (!q.shows.empty()) {
			const Page &page = pages_.at(q.program);
			q.shown = page.transcript(page.section(q.shows));
			append(commands, page.commands(page.section(q.shows)));
		}
		q.commands = commands;
		questions_[id] = q;
	}
	for (const auto &step : lab.steps) {
		for (const Lines *ids : {&step.ask, &step.optional, &step.homework})
			for (const auto &id : *ids) {
				if (!questions_.count(id))
					throw std::runtime_error(lab.name +
					    ": " + id + " is no question");
				if (planned_.count(id))
					throw std::runtime_error(lab.name +
					    ": " + id + " planned twice");
				planned_[id] = lab.name;
				const Question &q = questions_.at(id);
				if (!q.discussion && q.program != step.program)
					throw std::runtime_error(lab.name + ": " +
					    id + " is not " + step.program + "'s");
			}
		for (const auto &id : step.late)
			if (std::find(step.ask.begin(), step.ask.end(), id) ==
			    step.ask.end())
				throw std::runtime_error(lab.name + ": " + id +
				    " is left out when late but not asked");
		if (!step.checked.empty() &&
		    std::find(step.ask.begin(), step.ask.end(), step.checked) ==
			step.ask.end())
			throw std::runtime_error(lab.name + ": " +
			    step.checked + " is checked but not asked");
		if (!step.program.empty() && step.checkpoint.empty())
			throw std::runtime_error(
			    lab.name + ": " + step.title + " has no checkpoint");
	}
	// Every question of the lab's programs has its place in it.
	for (const auto &[id, q] : questions_)
		if (std::find(lab.programs.begin(), lab.programs.end(),
			q.program) != lab.programs.end() &&
		    !planned_.count(id))
			throw std::runtime_error(
			    lab.name + ": the plan leaves out " + id);
	labs_.push_back(lab);
}

void
Course::check_all_used() const
{
	for (const auto &[id, q] : questions_)
		if (!planned_.count(id))
			throw std::runtime_error(id + " is in no lab's plan");
	for (const auto &[id, entry] : key_)
		if (id != "marking guide" && !planned_.count(id))
			throw std::runtime_error(
			    "lab/key.roff: " + id + " is no question of a lab");
	if (!key_.count("marking guide"))
		throw std::runtime_error("lab/key.roff: no marking guide");
}

Minutes
Course::measure(const Step &step) const
{
	Minutes m;
	if (!step.program.empty())
		m.reading =
		    reading(words(reading_of(pages_.at(step.program), step)));
	m.reading += reading(words(step.instructions));
	m.typing = typing(plain(typed_lines(step.instructions)));
	m.writing = step.work;
	if (!step.checkpoint.empty())
		m.writing += checkpoint_minutes;
	for (const auto &id : step.ask) {
		const Question &q = questions_.at(id);
		m += ::measure(q, form(q, key(id), step));
	}
	return m;
}

// A question on the worksheet, and its answer in the key.
void
Course::put(const Step &step, const Question &q, const std::string &mark,
    Lines &sheet, Lines &answers) const
{
	const KeyEntry &entry = key(q.id);
	Form f = form(q, entry, step);
	bool optional = mark == " (optional)";
	std::string title = q.title + mark;
	// With too little of the page left, a question starts the next,
	// rather than leave the room for its answer alone there.
	sheet.push_back(".ne 0.8i");
	sheet.push_back(".SS \"" + title + "\"");
	answers.push_back(".SS \"" + title + ", " +
	    shown(::measure(q, f).total()) + " minutes\"");
	append(sheet, q.asked);
	switch (f) {
	case Form::answered:
		room(sheet, "Your answer:", 3);
		break;
	case Form::predicted:
		// An optional question, for those ahead, gets one room for
		// both, after its commands.
		if (!optional)
			room(sheet, "Your prediction:", 2);
		// A variation's question shows its commands already.
		if (!q.variation) {
			sheet.insert(
			    sheet.end(), {".PP", ".B \"Then run:\"", ".EX"});
			append(sheet, q.commands);
			sheet.push_back(".EE");
		}
		if (optional)
			room(sheet,
			    "Your prediction, then what it printed, and why:", 3);
		else
			room(sheet, "What it printed, and why:", 2);
		break;
	case Form::checked:
		sheet.insert(sheet.end(),
		    {".PP", ".B \"Your prediction, as a transcript:\"",
			"write it in the file", ".IR " + prediction_file(q) + " ,",
			"as the pages write their examples: each of these commands",
			"after", ".BR \"$ \" ,",
			"on one line even where the page breaks it,",
			"and below it the lines you expect it to print",
			"(with an editor, or with",
			".B \"\\%cat > " + prediction_file(q) + "\"",
			"and Control-D after the last line).", ".EX"});
		append(sheet, q.commands);
		sheet.insert(sheet.end(),
		    {".EE", ".PP",
			"Then have the tool type your commands into a shell of its",
			"own and show where what they print differs:", ".EX",
			"$ shadeproc check " + prediction_file(q), ".EE"});
		room(sheet, "What it printed, and why:", 2);
		break;
	}

	// The key shows the question without a variation's diff, which the
	// worksheet has.
	append(answers,
	    q.variation ? without_block(q.asked, "variation:") : q.asked);
	if (f == Form::checked)
		answers.insert(answers.end(),
		    {".PP", "The prediction is written as a transcript and run with",
			".BR \"shadeproc check " + prediction_file(q) + "\" ;",
			"a right one passes, and its transcript is the answer's."});
	answers.insert(answers.end(), {".PP", ".B \"Answer.\""});
	if (q.answer.empty() || !starts(q.answer[0], ".B "))
		answers.push_back(".PP");
	append(answers, q.answer);
	if (!q.shows.empty()) {
		answers.insert(answers.end(), {".PP", ".EX"});
		const Page &page = pages_.at(q.program);
		append(answers, page.transcript_source(page.section(q.shows)));
		answers.push_back(".EE");
	}
	if (!entry.right.empty()) {
		answers.insert(answers.end(), {".PP", ".B \"Also right.\""});
		append(answers, entry.right);
	}
	if (!entry.wrong.empty()) {
		answers.insert(
		    answers.end(), {".PP", ".B \"Likely wrong answers.\""});
		append(answers, entry.wrong);
	}
}

void
Course::write_lab(const std::string &out, const Lab &lab) const
{
	std::string what =
	    "lab " + std::to_string(lab.number) + ", " + listed(lab.programs);
	Lines sheet = head(way_in_, lab.name + "-worksheet", what + ": worksheet");
	Lines answers = head(way_in_, lab.name + "-key", what + ": teacher's key");

	sheet.insert(sheet.end(),
	    {".SH HOW TO WORK", "Name: " + std::string(40, '_'), ".PP",
		"For each question, write your prediction first,",
		"then run the commands given, in the directory that holds",
		".IR build ,", "and write what they printed, and why:",
		"where they printed something else than you said, what you",
		"had not foreseen.",
		"The questions come from the programs' manual pages.",
		"Read those on the course's site, whose copies leave the answers",
		"out; a page installed with the programs", ".RB ( \"man lineage\" )",
		"ends with them: leave its ANSWERS closed until the lab is over.",
		".PP", "The timetable gives each step its minutes.",
		"A question marked (optional) is for those who are ahead;",
		"those marked (homework), at the end, are for after the lab.",
		"Each program ends with a checkpoint, a question that the",
		"teacher asks the class before going on."});

	// The key: how the minutes are measured, and how to mark.
	answers.insert(answers.end(),
	    {".SH THE MINUTES",
		"Each step's minutes are its budget; the build measures what",
		"the step asks of a student and prints it beside the budget.",
		"The measure reads " + rate(words_per_minute) +
		    " words a minute: the sections",
		"the step names, each question with its diff, and what each",
		"command prints.",
		"It types " + rate(characters_per_minute) +
		    " characters a minute, from paper,",
		"and gives " + rate(prediction_minutes) +
		    " minutes to a prediction, " + rate(reason_minutes),
		"to writing what a command printed and why, " +
		    rate(answer_minutes) + " to an",
		"answer with nothing to run, " + rate(talk_minutes) +
		    " to a discussion question",
		"and " + rate(checkpoint_minutes) + " to a checkpoint.",
		"A class slower than that leaves out the steps' late cuts,",
		"each of which is asked in the timetable and measured in it.",
		".SH MARKING GUIDE"});
	append(answers, key_.at("marking guide").wrong);

	// The timetable, and the key's measure of each step.
	Lines table = {
	    ".SH TIMETABLE", ".PP", ".B \"" + lab.title + "\"", ".TP 10"};
	Lines measured = table;
	double at = 0, late = 0;
	Lines cuts, homework, extra;
	for (const auto &step : lab.steps) {
		append(extra, step.optional);
		append(homework, step.homework);
		// A step of no minutes holds only what is left for later.
		if (step.minutes == 0)
			continue;
		char span[64];
		snprintf(span, sizeof(span), "%g\\(en%g", at, at + step.minutes);
		at += step.minutes;
		Lines entry = {span};
		if (!step.program.empty())
			entry.push_back(".BR " + step.program + " (1):");
		else
			entry.push_back(step.title + ".");
		append(entry, step.text);
		if (!step.ask.empty())
			append(entry,
			    mentions(step.ask, questions_,
				step.checkpoint.empty() ? "." : ";"));
		if (!step.checkpoint.empty())
			entry.push_back("checkpoint.");
		for (Lines *doc : {&table, &measured}) {
			append(*doc, entry);
			doc->push_back(".TP");
		}
		Minutes m = measure(step);
		measured.pop_back();
		measured.insert(measured.end(),
		    {".br",
			"Measured " + shown(m.total()) + " of its " +
			    shown(step.minutes) + " minutes: reading " +
			    shown(m.reading) + ", typing " + shown(m.typing) +
			    ", writing and talking " + shown(m.writing) + ".",
			".TP"});
		for (const auto &id : step.late) {
			const Question &q = questions_.at(id);
			late += ::measure(q, form(q, key(id), step)).total();
		}
		append(cuts, step.late);
	}
	for (Lines *doc : {&table, &measured}) {
		if (!cuts.empty()) {
			doc->push_back("When late");
			doc->push_back("Leave out");
			append(*doc,
			    mentions(cuts, questions_,
				doc == &measured ? " (" + shown(late) + " minutes)."
						 : ".",
				true));
			doc->insert(doc->end(), {"Keep every checkpoint.", ".TP"});
		}
		if (!extra.empty()) {
			doc->push_back("If time allows");
			append(*doc, mentions(extra, questions_, ".", true));
			doc->push_back(".TP");
		}
		if (!homework.empty()) {
			doc->push_back("Homework");
			append(*doc,
			    mentions(homework, questions_,
				", answered together at the next lab.", true));
		} else {
			doc->pop_back();
		}
	}
	append(sheet, table);
	append(answers, measured);

	for (const auto &step : lab.steps) {
		// A heading starts the next page rather than end one alone.
		if (!step.program.empty() || !step.ask.empty() ||
		    !step.optional.empty() || !step.instructions.empty())
			for (Lines *doc : {&sheet, &answers})
				doc->insert(doc->end(),
				    {".ne 1i", ".SH " + upper(step.title)});
		if (!step.instructions.empty()) {
			append(sheet, step.instructions);
			append(answers, step.text);
		}
		if (!step.program.empty()) {
			const Page &page = pages_.at(step.program);
			Lines parts;
			for (const auto &name : step.read) {
				std::string head = name.substr(0, name.find('/'));
				parts.push_back("its " + head +
				    (head == name ? ""
						  : " up to \\(lq" +
						page.subsections(head).front() +
						"\\(rq"));
			}
			for (Lines *doc : {&sheet, &answers}) {
				doc->insert(doc->end(),
				    {"First read, in",
					".BR " + step.program + " (1),"});
				doc->push_back(listed(parts) + ".");
			}
		}
		for (const auto &id : step.ask)
			put(step, questions_.at(id), "", sheet, answers);
		for (const auto &id : step.optional)
			put(step, questions_.at(id), " (optional)", sheet, answers);
		if (!step.checkpoint.empty()) {
			for (Lines *doc : {&sheet, &answers}) {
				doc->insert(
				    doc->end(), {".ne 1i", ".SS Checkpoint"});
				append(*doc, step.checkpoint);
			}
			answers.insert(answers.end(), {".PP", ".B \"Expected.\""});
			append(answers, step.expected);
			answers.insert(answers.end(),
			    {".PP", ".B \"When most of the class cannot answer.\""});
			append(answers, step.otherwise);
		}
	}
	bool any = false;
	for (const auto &step : lab.steps)
		for (const auto &id : step.homework) {
			if (!any)
				for (Lines *doc : {&sheet, &answers})
					doc->push_back(".SH HOMEWORK");
			any = true;
			put(step, questions_.at(id), " (homework)", sheet, answers);
		}
	write_lines(out + "/" + lab.name + "-worksheet.7", sheet);
	write_lines(out + "/" + lab.name + "-key.7", answers);

	// The measure, for the tests: each step's budget and what it took.
	std::ofstream minutes(out + "/" + lab.name + "-minutes.txt");
	minutes << "lab " << lab.minutes << " late " << late << "\n";
	for (const auto &step : lab.steps)
		minutes << "step " << step.minutes << " "
			<< measure(step).total() << " " << step.title << "\n";
	if (!minutes.flush())
		throw std::runtime_error("cannot write the minutes of " + lab.name);
}

// The lesson path's entries: each program and the lines that tell of it.
std::vector<std::pair<std::string, Lines>>
lesson_path(const Page &way_in)
{
	std::vector<std::pair<std::string, Lines>> out;
	for (const auto &item :
	    way_in.items(way_in.section("LESSON PATH"), std::regex("^\\.TP$"))) {
		Lines lines = way_in.text(item);
		std::string tag = lines.size() > 1 ? lines[1] : "";
		std::smatch m;
		if (!std::regex_match(
			tag, m, std::regex("^\\.BR ([a-z]+) \\(1\\)$")))
			throw std::runtime_error(
			    "shadeproc.7: lesson path entry " + tag);
		out.emplace_back(m[1], Lines(lines.begin() + 2, lines.end()));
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
		if (starts(line, ".SH ")) {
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

void
Course::write(const std::string &out) const
{
	for (const auto &lab : labs_)
		write_lab(out, lab);

	// The site's index: the way in, the labs' worksheets, and the
	// programs' pages in the lesson path's order, as shadeproc(7) tells
	// of them.
	Lines index = head(way_in_, "shadeproc-course",
	    "a course on Unix processes in six small programs");
	index.insert(index.end(), {".SH START HERE", "Read"});
	append(index, link_to("shadeproc.7.html", "shadeproc(7)"));
	index.insert(index.end(),
	    {"first: the order in which to meet the programs,",
		"the words their pages use, how to build them,",
		"and a sandbox for a shared machine."});
	index.push_back(".SH LABS");
	for (const auto &lab : labs_) {
		index.push_back(".PP");
		index.push_back(lab.title + ": the worksheet, as");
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
		"process, as each page's section TIMELINE shows, and checks a",
		"prediction written as a transcript."});
	index.push_back(".SH LESSON PATH");
	for (const auto &[program, text] : lesson_path(way_in_)) {
		index.push_back(".SS " + program);
		index.push_back(".PP");
		append(index, link_to(program + ".1.html", program + "(1)"));
		append(index, text);
	}
	write_lines(out + "/index.7", index);

	// The keys' index, kept apart from the site.
	Lines keys = head(way_in_, "shadeproc-keys",
	    "the teacher's keys to the shadeproc labs");
	keys.insert(keys.end(),
	    {".SH KEYS", "Each key holds every answer of its lab's worksheet",
		"with the command that shows it, the wrong answers likely given",
		"and what each shows, the checkpoints' answers, the minutes",
		"each step measures, and a marking guide.",
		"The students' site is"});
	append(keys, link_to("../site/index.html", "apart"));
	keys.back() += " .";
	keys.insert(keys.end(),
	    {".PP", "Beside them are the manual pages whole, with their",
		"ANSWERS, which the site's copies leave out:"});
	for (const auto &[program, text] : lesson_path(way_in_))
		keys.push_back(".BR " + program + " (1),");
	keys.insert(keys.end(), {".BR shadeproc (1)", "and", ".BR shadeproc (7)."});
	for (const auto &lab : labs_) {
		keys.push_back(".PP");
		keys.push_back(lab.title + ":");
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
	for (const auto &entry : std::filesystem::directory_iterator(pages_dir_)) {
		std::string name = entry.path().filename();
		if (!std::regex_match(name, std::regex(".*\\.[1-8]")))
			continue;
		Lines page = read_lines(entry.path());
		write_lines(out + "/key/" + name, page);
		write_lines(out + "/site/" + name, without_answers(page));
	}
}

// --- The web pages -----------------------------------------------------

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
	std::ofstream out(output);
	out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
	    << "<meta charset=\"utf-8\">\n"
	    << "<meta name=\"viewport\" content=\"width=device-width\">\n"
	    << "<link rel=\"stylesheet\" href=\"course.css\">\n"
	    << "<title>" << title << "</title>\n</head>\n<body>\n";
	if (self != "index")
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
		    "usage: lab-sheets SOURCE-DIR PAGES-DIR OUTPUT-DIR LAB...\n"
		    "       lab-sheets html FRAGMENT OUTPUT HOME PAGE...\n");
		return 2;
	}
	std::string source = argv[1], pages = argv[2], out = argv[3];
	Course course(source, pages);
	for (int i = 4; i < argc; ++i)
		course.add(read_plan(source, argv[i], i - 3));
	course.check_all_used();
	course.write(out);
	return 0;
} catch (const std::exception &e) {
	fprintf(stderr, "lab-sheets: %s\n", e.what());
	return 1;
}
