// The timeline as text: a column for each lane, a row for each event, and
// a row where time passes that the rows do not show.
#include <stdio.h>

#include <algorithm>

#include "layout.h"
#include "render.h"

namespace shadeproc {

namespace {

std::string
right(const std::string &s, size_t width)
{
	size_t n = columns(s);
	return n >= width ? s : std::string(width - n, ' ') + s;
}

// The time passed between two rows, for the time column: "+2001".
std::string
passed(double ms)
{
	char buf[32];
	if (ms < 99999.5)
		snprintf(buf, sizeof buf, "+%ld", long(ms + 0.5));
	else
		snprintf(buf, sizeof buf, "+%lds", long(ms / 1000 + 0.5));
	return buf;
}

// The legend's entries, as lines of at most width characters after the
// indent.
std::string
legend(const std::vector<std::string> &entries, size_t indent, size_t width)
{
	std::string out, line;
	// An entry wider than a line is broken at its spaces.
	std::vector<std::string> parts;
	for (const auto &e : entries) {
		std::string rest = e;
		while (indent + columns(rest) > width) {
			size_t room = width > indent ? width - indent : 1;
			size_t at = first_columns(rest, room + 1).rfind(' ');
			if (at == std::string::npos || at == 0)
				break;
			parts.push_back(rest.substr(0, at));
			rest = rest.substr(at + 1);
		}
		parts.push_back(rest);
	}
	for (const auto &e : parts) {
		if (!line.empty() &&
		    indent + columns(line) + 2 + columns(e) > width) {
			out += std::string(indent, ' ') + line + "\n";
			line.clear();
		}
		line += (line.empty() ? "" : "  ") + e;
	}
	if (!line.empty())
		out += std::string(indent, ' ') + line + "\n";
	return out;
}

} // namespace

std::string
text_timeline(const Timeline &t, size_t width)
{
	if (t.lanes.empty())
		return "Nothing was traced.\n";
	// A lane, its marker in its last column: room for a pid and most
	// names.
	size_t w = 8;
	for (const auto &l : t.lanes)
		w = std::max({w, std::to_string(l.pid).size() + 2,
		    std::min(columns(printable(l.name)) + 1, size_t(10))});
	size_t time_width =
	    std::max<size_t>(6, std::to_string(long(t.end_ms + 0.5)).size() + 1);
	// What a row's text needs at least; lanes beyond share a column.
	const size_t least_room = std::max<size_t>(16, (width - 8) / 2);
	size_t fit = width > time_width + 2 + least_room
	    ? (width - time_width - 2 - least_room) / w
	    : 1;
	Columns cols = fold_lanes(t, fit);
	size_t used = time_width + cols.count() * w + 2;
	size_t room = width > used ? width - used : least_room;
	auto mark = [&](size_t column) {
		return time_width + column * w + w - 1;
	};

	std::string out = right("ms", time_width), names(time_width, ' ');
	for (pid_t pid : cols.own) {
		out += right(std::to_string(pid), w);
		std::string name = printable(find_lane(t, pid)->name);
		names += right(first_columns(name, w - 1), w);
	}
	if (cols.folded > 0) {
		out += right("others", w);
		names += right(folded_count(cols), w);
	}
	out += "\n" + names + "\n";

	Looks looks(t);
	bool gaps = false, blocked = false, zombies = false, forks = false,
	     collected = false, handlers = false, discarded = false;
	auto lanes_row = [&](std::string head) {
		std::string row =
		    right(head, time_width) + std::string(cols.count() * w, ' ');
		for (size_t c = 0; c < cols.count(); ++c) {
			Look l = looks.of_column(cols, c);
			blocked = blocked || l == Look::blocked;
			zombies = zombies || l == Look::zombie;
			row[mark(c)] = l == Look::running ? '|'
			    : l == Look::blocked	  ? '.'
			    : l == Look::zombie		  ? ':'
							  : ' ';
		}
		return row;
	};
	double before = 0;
	for (const auto &e : t.events) {
		if (e.ms - before >= gap_ms) {
			std::string gap = lanes_row(passed(e.ms - before));
			gap.erase(gap.find_last_not_of(' ') + 1);
			out += gap + "\n";
			gaps = true;
		}
		before = e.ms;
		std::string row = lanes_row(std::to_string(long(e.ms + 0.5)));
		size_t me = cols.of[e.pid];
		// A fork's new lane, or the child a wait collects, joined to it.
		bool joined =
		    (e.kind == EventKind::fork || e.kind == EventKind::wait) &&
		    cols.of.count(e.other) && cols.of[e.other] != me;
		if (joined) {
			size_t a = mark(me), b = mark(cols.of[e.other]);
			for (size_t i = std::min(a, b) + 1; i < std::max(a, b); ++i)
				row[i] = '-';
			row[b] = e.kind == EventKind::fork ? '+' : 'x';
			forks = forks || e.kind == EventKind::fork;
			collected = collected || e.kind == EventKind::wait;
		}
		row[mark(me)] = '*';
		std::string who =
		    cols.is_folded(e.pid) ? std::to_string(e.pid) + ": " : "";
		out += row + "  " + who +
		    describe(e, room > columns(who) ? room - columns(who) : 1) +
		    "\n";
		handlers = handlers || e.in_handler;
		discarded = discarded || e.fate == Fate::discarded;
		looks.after(e);
	}

	std::vector<std::string> entries = {"* event", "| running"};
	if (forks)
		entries.push_back("+ new process");
	if (collected)
		entries.push_back("x collected by a wait");
	if (blocked)
		entries.push_back(". blocked");
	if (zombies)
		entries.push_back(": ended, not collected yet (zombie)");
	if (gaps)
		entries.push_back("+N: N ms pass, not drawn");
	if (handlers)
		entries.push_back("handler: in a signal handler");
	if (discarded)
		entries.push_back("discarded: at the child's end, with nothing "
				  "to catch it");
	if (cols.folded > 0)
		entries.push_back("others: " + std::to_string(cols.folded) +
		    " more processes, each row naming its own");
	return out + legend(entries, time_width + 2, width);
}

} // namespace shadeproc
