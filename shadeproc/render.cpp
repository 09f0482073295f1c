/*
 * Words the events of a Timeline and draws them as rows of text or as an SVG picture. describe
 * serves both forms, shortened for the rows and whole for the SVG's hover text. Both drawings map
 * each pid to the index of its lane, then walk the events while one Look per lane remembers
 * whether its process is absent, running or a zombie. Each row builds on what earlier events left,
 * so the events must be in time order and the first lane must belong to the process that runs from
 * the start. An event's own pid and the reaped ones need a lane: looking up an unknown pid would
 * yield lane 0.
 */
#include "render.h"

#include <stdio.h>

#include <algorithm>
#include <map>

namespace shadeproc {

namespace {

// Characters, not bytes: the texts are UTF-8.
size_t
length(const std::string &s)
{
	// Continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9, of which only
	// C3 counts.
	return std::count_if(
	    s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

// The first n characters of s.
std::string
first(const std::string &s, size_t n)
{
	// seen goes up only at the first byte of a character, so the cut falls before character n + 1
	// and never inside one. For "aéb" and 2 the loop stops at byte 3 and gives "aé". A shorter
	// text comes back whole.
	size_t i = 0;
	for (size_t seen = 0; i < s.size(); ++i)
		if ((s[i] & 0xC0) != 0x80 && seen++ == n)
			break;
	return s.substr(0, i);
}

// A written text as C writes it, newlines as \n.
std::string
escaped(const std::string &text)
{
	std::string out;
	// The byte must be unsigned: as signed chars, the bytes of UTF-8 text would be negative and
	// pass for control characters below.
	for (unsigned char c : text) {
		if (c == '\n')
			out += "\\n";
		else if (c == '\t')
			out += "\\t";
		else if (c == '"' || c == '\\')
			out += std::string("\\") + char(c);
		else if (c < 0x20 || c == 0x7f) {
			// Three octal digits in each case keep a digit that follows from being read as part of
			// the escape: ESC becomes \033.
			char oct[8];
			snprintf(oct, sizeof oct, "\\%03o", c);
			out += oct;
		} else
			out += char(c);
	}
	return out;
}

std::string
pid_text(pid_t pid)
{
	return std::to_string(pid);
}

// How the lane of a process looks between its events.
enum class Look { none, running, zombie };

} // namespace

std::string
describe(const Event &e, size_t width)
{
	const std::string prefix = e.in_handler ? "handler: " : "";
	// The prefix is paid for out of the width: "handler: " takes 9 of 60 and leaves 51. The floor
	// of 8 keeps the subtraction from wrapping and may make a very narrow result too wide; 0 stays
	// 0, for no limit.
	if (width > 0)
		width = width > prefix.size() + 8 ? width - prefix.size() : 8;
	std::string s;
	switch (e.kind) {
	case EventKind::exec:
		s = "exec " + e.text;
		break;
	case EventKind::fork:
		s = e.other > 0 ? "fork: " + pid_text(e.other)
				: "fork failed: " + e.text;
		break;
	case EventKind::write: {
		std::string head = "write " + std::to_string(e.number) + " ";
		if (!e.error.empty()) {
			s = head + "failed: " + e.error;
			break;
		}
		head += "\"";
		std::string body = escaped(e.text);
		bool cut = e.truncated;
		// The 4 is for the closing quote and dots, the 1 for the quote alone. At width 20, the 9
		// characters of 'write 1 "' leave 10 for a text shown whole; a longer one is cut to 7.
		if (width > 0 &&
		    length(head) + length(body) + (cut ? 4 : 1) > width) {
			size_t room = width > length(head) + 4
			    ? width - length(head) - 4
			    : 0;
			body = first(body, room);
			// Not half an escape.
			size_t slash = body.rfind('\\');
			if (slash != std::string::npos && body.size() - slash < 2)
				body.resize(slash);
			cut = true;
		}
		s = head + body + (cut ? "\"..." : "\"");
		break;
	}
	case EventKind::exit:
		s = "exit " + std::to_string(e.number);
		break;
	case EventKind::killed:
		s = "killed by " + e.text;
		break;
	case EventKind::wait:
		s = e.other > 0 ? "wait: " + pid_text(e.other) + ", " + e.text
				: "wait failed: " + e.text;
		break;
	case EventKind::kill:
		// The sign of other tells the target: -500 reads "kill group 500", 0 is the sender's own
		// group, and 500 is one process.
		s = e.other < 0	   ? "kill group " + pid_text(-e.other) + " "
		    : e.other == 0 ? "kill own group "
				   : "kill " + pid_text(e.other) + " ";
		s += e.text;
		break;
	case EventKind::signal:
		// The text is the signal's name, perhaps followed by a space and its fate; the sender goes
		// between. "SIGTERM caught" with other 42 becomes "SIGTERM from 42 caught".
		s = e.text.substr(0, e.text.find(' '));
		if (e.other > 0)
			s += " from " + pid_text(e.other);
		if (auto fate = e.text.find(' '); fate != std::string::npos)
			s += e.text.substr(fate);
		break;
	case EventKind::setsid:
		s = e.text.empty() ? "setsid: new session"
				   : "setsid failed: " + e.text;
		break;
	case EventKind::lock:
		s = (e.text.rfind("unlock", 0) == 0 ? "unlock " : "lock ") +
		    std::to_string(e.number);
		// Whatever follows the first space is the error, taken with its space: "lock EAGAIN" on
		// descriptor 3 gives "lock 3 refused: EAGAIN".
		if (auto err = e.text.find(' '); err != std::string::npos)
			s += " refused:" + e.text.substr(err);
		break;
	case EventKind::adopted:
		// Built in two steps: "adopted by 1" first, then either "orphaned: " before it or the
		// place where it was noticed behind it.
		s = e.other > 0 ? "adopted by " + pid_text(e.other) : "adopted";
		s = e.text == "orphaned" ? "orphaned: " + s
					 : s + " (seen at " + e.text + ")";
		break;
	case EventKind::subreaper:
		s = "made itself a child subreaper";
		break;
	case EventKind::running:
		s = "still running at the end";
		break;
	case EventKind::ended:
		s = "running at the timeout: ended";
		break;
	}
	// width is at least 8 here, so taking 3 off for the dots cannot wrap.
	if (width > 0 && length(s) > width)
		s = first(s, width - 3) + "...";
	return prefix + s;
}

std::string
text_timeline(const Timeline &t, size_t width)
{
	// Needed before look[0] below, which takes a first lane for granted.
	if (t.lanes.empty())
		return "Nothing was traced.\n";
	// A lane, its marker in its last column: room for a pid and most
	// names.
	size_t w = 8;
	// The lanes share one width, set by the widest need: a pid's digits plus 2, or a name plus 1,
	// the latter capped at 10. A 7-digit pid makes it 9; a 12-character name makes it 10 and is
	// itself cut to 9.
	for (const auto &l : t.lanes)
		w = std::max({w, pid_text(l.pid).size() + 2,
		    std::min(length(l.name) + 1, size_t(10))});
	const size_t time_width = 6;
	size_t used = time_width + t.lanes.size() * w + 2;
	// Three lanes of 8 use 6 + 24 + 2 = 32 columns, leaving 40 of 72 for the words. With many
	// lanes the words keep 24, and the line grows past width.
	size_t room = width > used + 24 ? width - used : 24;

	std::map<pid_t, size_t> column;
	for (size_t i = 0; i < t.lanes.size(); ++i)
		column[t.lanes[i].pid] = i;
	std::string out;
	char buf[32];
	snprintf(buf, sizeof buf, "%*s", int(time_width), "ms");
	out += buf;
	for (const auto &l : t.lanes) {
		snprintf(buf, sizeof buf, "%*s", int(w), pid_text(l.pid).c_str());
		out += buf;
	}
	out += "\n" + std::string(time_width, ' ');
	for (const auto &l : t.lanes) {
		// Padded by hand, as printf's field width counts bytes and a name may hold longer
		// characters.
		std::string name = first(l.name, w - 1);
		out += std::string(w - length(name), ' ') + name;
	}
	out += "\n";

	std::vector<Look> look(t.lanes.size(), Look::none);
	// The first process has no fork event to switch its lane on; the others start at theirs.
	look[0] = Look::running;
	for (const auto &e : t.events) {
		std::string row(time_width + t.lanes.size() * w, ' ');
		// Adding 0.5 before the conversion rounds to the nearest millisecond: 12.6 becomes 13.
		snprintf(
		    buf, sizeof buf, "%*ld", int(time_width), long(e.ms + 0.5));
		row.replace(0, time_width, buf);
		auto mark = [&](size_t lane) {
			return time_width + lane * w + w - 1;
		};
		// The bars show the state before this event; its own marks then overwrite them.
		for (size_t i = 0; i < t.lanes.size(); ++i)
			if (look[i] != Look::none)
				row[mark(i)] = look[i] == Look::running ? '|' : ':';
		size_t me = column[e.pid];
		// A fork's new lane, or the child a wait collects, joined to it.
		pid_t joined =
		    (e.kind == EventKind::fork || e.kind == EventKind::wait) &&
			column.count(e.other)
		    ? e.other
		    : 0;
		if (joined) {
			// Dashes fill the space between the two lanes, crossing the bars of lanes that lie
			// there.
			size_t a = mark(me), b = mark(column[joined]);
			for (size_t i = std::min(a, b) + 1; i < std::max(a, b); ++i)
				row[i] = '-';
			row[b] = e.kind == EventKind::fork ? '+' : 'x';
		}
		row[mark(me)] = '*';
		out += row + "  " + describe(e, room) + "\n";

		// The states change only after the row is drawn. reaped comes last, so a process that ends
		// and is collected in one event leaves its lane empty.
		if (e.kind == EventKind::fork && joined)
			look[column[joined]] = Look::running;
		if (e.kind == EventKind::exit || e.kind == EventKind::killed ||
		    e.kind == EventKind::ended)
			look[me] = e.zombie ? Look::zombie : Look::none;
		for (pid_t r : e.reaped)
			look[column[r]] = Look::none;
	}
	out += std::string(time_width, ' ') +
	    "  | running  : ended, not collected yet (zombie)\n";
	return out;
}

namespace {

// Quotes are replaced too, so the result fits an attribute as well as text. Going character by
// character keeps the new ampersands from being escaped again.
std::string
xml(const std::string &s)
{
	std::string out;
	for (char c : s)
		switch (c) {
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		default:
			out += c;
		}
	return out;
}

std::string
num(double v)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%.1f", v);
	return buf;
}

} // namespace

std::string
svg_timeline(const Timeline &t, const std::string &title)
{
	const double left = 70, lane_w = 110, top = 64, row_h = 24;
	const double text_x = left + lane_w * t.lanes.size() + 10;
	const double width = text_x + 560;
	// The extra row lets lanes that are still open run on below the last event: 10 events give 64
	// + 24 * 11 + 20 = 348.
	const double height = top + row_h * (t.events.size() + 1) + 20;
	std::map<pid_t, size_t> column;
	for (size_t i = 0; i < t.lanes.size(); ++i)
		column[t.lanes[i].pid] = i;
	// The middle of the lane: lane 1 is at 70 + 110 * 1.5 = 235.
	auto x = [&](pid_t pid) {
		return left + lane_w * (column[pid] + 0.5);
	};
	auto y = [&](size_t row) {
		return top + row_h * (row + 0.5);
	};

	std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
			  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
	    num(width) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " +
	    num(width) + " " + num(height) +
	    "\" font-family=\"monospace\" font-size=\"13\">\n"
	    "<title>" +
	    xml(title) +
	    "</title>\n"
	    "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"10\" "
	    "refY=\"5\" markerWidth=\"8\" markerHeight=\"8\" "
	    "orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" "
	    "fill=\"#444\"/></marker></defs>\n"
	    "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
	    "<text x=\"" +
	    num(left - 10) + "\" y=\"" + num(top - 30) +
	    "\" text-anchor=\"end\" fill=\"#666\">ms</text>\n";
	for (const auto &l : t.lanes) {
		out += "<text x=\"" + num(x(l.pid)) + "\" y=\"" + num(top - 30) +
		    "\" text-anchor=\"middle\" font-weight=\"bold\">" +
		    pid_text(l.pid) + "</text>\n";
		out += "<text x=\"" + num(x(l.pid)) + "\" y=\"" +
		    num(top - 12) + "\" text-anchor=\"middle\">" +
		    xml(first(l.name, 12)) + "</text>\n";
	}

	// The lanes: solid while the process runs, dashed while it is a
	// zombie.
	std::vector<Look> look(t.lanes.size(), Look::none);
	// The row at which a lane's present Look began.
	std::vector<size_t> since(t.lanes.size(), 0);
	look[0] = Look::running;
	// Later SVG elements paint over earlier ones, so the marks are collected apart and put behind
	// the lanes in the output.
	std::string lines, marks;
	// Draws the stretch that ends at row in the lane's old Look, then begins the new one. A
	// process forked at row 2, dead at 5 and collected at 7 gets a solid line from 2 to 5 and a
	// dashed one from 5 to 7.
	auto change = [&](size_t lane, Look to, size_t row) {
		if (look[lane] != Look::none && row > since[lane])
			lines += "<line x1=\"" + num(x(t.lanes[lane].pid)) +
			    "\" y1=\"" + num(y(since[lane])) + "\" x2=\"" +
			    num(x(t.lanes[lane].pid)) + "\" y2=\"" + num(y(row)) +
			    "\" stroke=\"#888\" stroke-width=\"3\"" +
			    (look[lane] == Look::zombie ? " stroke-dasharray=\"4 4\""
							: "") +
			    "/>\n";
		look[lane] = to;
		since[lane] = row;
	};
	for (size_t row = 0; row < t.events.size(); ++row) {
		const Event &e = t.events[row];
		size_t me = column[e.pid];
		std::string said = describe(e);
		std::string hover = xml(std::to_string(long(e.ms + 0.5)) +
		    " ms, " + pid_text(e.pid) + ": " + said);
		double ex = x(e.pid), ey = y(row);
		marks += "<text x=\"" + num(left - 10) + "\" y=\"" +
		    num(ey + 4) + "\" text-anchor=\"end\" fill=\"#666\">" +
		    std::to_string(long(e.ms + 0.5)) + "</text>\n";
		bool joined =
		    (e.kind == EventKind::fork || e.kind == EventKind::wait) &&
		    column.count(e.other);
		if (joined) {
			double ox = x(e.other);
			// The arrow runs from parent to child for a fork, and from the child to its collector
			// for a wait.
			double from = e.kind == EventKind::fork ? ex : ox;
			double to = e.kind == EventKind::fork ? ox : ex;
			marks += "<g><title>" + hover + "</title><line x1=\"" +
			    num(from) + "\" y1=\"" + num(ey) + "\" x2=\"" +
			    num(to + (to > from ? -7 : 7)) + "\" y2=\"" + num(ey) +
			    "\" stroke=\"#444\" stroke-width=\"1.5\" "
			    "marker-end=\"url(#arrow)\"/></g>\n";
		}
		// The shape is left without its closing "/>", since the fill is added after the switch.
		std::string shape, colour;
		switch (e.kind) {
		case EventKind::write:
			colour = "#1f6fd0";
			shape = "<rect x=\"" + num(ex - 6) + "\" y=\"" +
			    num(ey - 6) + "\" width=\"12\" height=\"12\"";
			break;
		case EventKind::signal:
		case EventKind::kill:
			colour = "#e08000";
			shape = "<path d=\"M" + num(ex) + "," + num(ey - 8) +
			    " L" + num(ex + 8) + "," + num(ey) + " L" +
			    num(ex) + "," + num(ey + 8) + " L" + num(ex - 8) +
			    "," + num(ey) + " z\"";
			break;
		case EventKind::exit:
		case EventKind::killed:
		case EventKind::ended:
			colour = "#c02020";
			shape = "<circle cx=\"" + num(ex) + "\" cy=\"" +
			    num(ey) + "\" r=\"7\"";
			break;
		default:
			colour = e.kind == EventKind::exec ? "#208040" : "#555";
			shape = "<circle cx=\"" + num(ex) + "\" cy=\"" +
			    num(ey) + "\" r=\"5\"";
		}
		marks += "<g><title>" + hover + "</title>" + shape +
		    " fill=\"" + colour + "\"/></g>\n";
		// The line is held to 60 characters; the hover text has the event whole.
		marks += "<text x=\"" + num(text_x) + "\" y=\"" + num(ey + 4) +
		    "\"><title>" + hover + "</title>" + xml(pid_text(e.pid)) +
		    ": " + xml(describe(e, 60)) + "</text>\n";

		if (e.kind == EventKind::fork && column.count(e.other))
			change(column[e.other], Look::running, row);
		if (e.kind == EventKind::exit || e.kind == EventKind::killed ||
		    e.kind == EventKind::ended)
			change(me, e.zombie ? Look::zombie : Look::none, row);
		for (pid_t r : e.reaped)
			if (look[column[r]] != Look::none)
				change(column[r], Look::none, row);
	}
	// Ends the lines of processes still running or uncollected at the extra row. Lanes already at
	// none draw nothing.
	for (size_t i = 0; i < t.lanes.size(); ++i)
		change(i, Look::none, t.events.size());
	return out + lines + marks + "</svg>\n";
}

} // namespace shadeproc
