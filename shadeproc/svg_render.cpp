// The timeline as an SVG picture: lanes going down, a row for each event,
// the time between rows drawn to scale up to a cut, and a legend.
#include <stdio.h>

#include <algorithm>

#include "layout.h"
#include "render.h"

namespace shadeproc {

namespace {

// Texts go through printable() first: what is left to escape is XML's.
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
	// One decimal is enough for pixels and keeps the file small: 70 is written as 70.0.
	char buf[32];
	snprintf(buf, sizeof buf, "%.1f", v);
	return buf;
}

// All in pixels: left is the margin holding the times and top the space for the headings. The
// first lane's middle is at 70 + 110 / 2 = 125, the second's at 235.
const double left = 70, lane_w = 110, top = 64, row_h = 24;
// The time between rows, drawn to scale up to gap_ms, and cut beyond.
const double px_per_ms = 60 / gap_ms;
const size_t most_lanes = 16;

struct Style {
	const char *colour, *dashes;
	double width;
};

// Look::none would get the running style here, so callers have to leave it out, as draw does in
// svg_timeline.
Style
style(Look l)
{
	switch (l) {
	case Look::blocked:
		return {"#2a7ab0", "2 4", 2};
	case Look::zombie:
		return {"#c02020", "6 4", 2};
	default:
		return {"#888", "", 3};
	}
}

std::string
lane_line(double x, double y1, double y2, Look l, const std::string &hover)
{
	// An empty dashes string means a solid line, and the attribute is then left out. The hover
	// text is escaped here, so it must come in unescaped.
	Style s = style(l);
	std::string out = "<line x1=\"" + num(x) + "\" y1=\"" + num(y1) +
	    "\" x2=\"" + num(x) + "\" y2=\"" + num(y2) + "\" stroke=\"" +
	    s.colour + "\" stroke-width=\"" + num(s.width) + "\"" +
	    (*s.dashes ? std::string(" stroke-dasharray=\"") + s.dashes + "\""
		       : "") +
	    "/>";
	return hover.empty()
	    ? out + "\n"
	    : "<g><title>" + xml(hover) + "</title>" + out + "</g>\n";
}

// The mark of an event, and its colour.
std::string
shape(const Event &e, double x, double y)
{
	// Each case returns its element still open, without the closing "/>": the caller has to add
	// it.
	switch (e.kind) {
	case EventKind::write:
	case EventKind::read:
		return "<rect x=\"" + num(x - 6) + "\" y=\"" + num(y - 6) +
		    "\" width=\"12\" height=\"12\" fill=\"" +
		    (e.kind == EventKind::write ? "#1f6fd0" : "#7a3fc0") + "\"";
	// A diamond reaching 8 pixels from its centre each way, paler when the signal was discarded.
	case EventKind::signal:
	case EventKind::kill:
		return "<path d=\"M" + num(x) + "," + num(y - 8) + " L" +
		    num(x + 8) + "," + num(y) + " L" + num(x) + "," + num(y + 8) +
		    " L" + num(x - 8) + "," + num(y) + " z\" fill=\"" +
		    (e.fate == Fate::discarded ? "#f0c080" : "#e08000") + "\"";
	case EventKind::exit:
	case EventKind::killed:
	case EventKind::ended:
		return "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) +
		    "\" r=\"7\" fill=\"#c02020\"";
	default:
		return "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) +
		    "\" r=\"5\" fill=\"" +
		    (e.kind == EventKind::exec		? "#208040"
			    : e.kind == EventKind::pipe ? "#7a3fc0"
							: "#555") +
		    "\"";
	}
}

// What each mark and line means, drawn below the lanes from y.
std::string
legend_of(double y)
{
	struct Entry {
		std::string mark, meaning;
	};
	auto line = [](Look l) {
		Style s = style(l);
		return std::string("<line x1=\"-8\" y1=\"0\" x2=\"8\" y2=\"0\" "
				   "stroke=\"") +
		    s.colour + "\" stroke-width=\"" + num(s.width) + "\"" +
		    (*s.dashes ? std::string(" stroke-dasharray=\"") + s.dashes + "\""
			       : "") +
		    "/>";
	};
	// Sample events, so that the legend's marks come from the same shape() as the picture's and
	// cannot differ from them. Only the fields that shape() looks at are set.
	Event write, read, signal, discarded, end, exec, other;
	write.kind = EventKind::write;
	read.kind = EventKind::read;
	signal.kind = EventKind::signal;
	signal.fate = Fate::handler;
	discarded.kind = EventKind::signal;
	discarded.fate = Fate::discarded;
	end.kind = EventKind::exit;
	exec.kind = EventKind::exec;
	// Stands for the kinds without a case or colour of their own, which shape() draws as a grey
	// dot.
	other.kind = EventKind::setsid;
	// Marks are drawn around 0,0 and moved into place by the translate below. The arrow refers to
	// the marker that svg_timeline defines, so the legend only works inside that picture.
	const Entry entries[] = {
	    {line(Look::running), "running"},
	    {line(Look::blocked), "blocked, waiting (hover: for what)"},
	    {line(Look::zombie), "ended, not collected yet (zombie)"},
	    {shape(exec, 0, 0) + "/>", "exec"},
	    {shape(write, 0, 0) + "/>", "write"},
	    {shape(read, 0, 0) + "/>", "read"},
	    {shape(signal, 0, 0) + "/>", "signal sent or delivered"},
	    {shape(discarded, 0, 0) + "/>", "signal discarded at the child's end"},
	    {shape(end, 0, 0) + "/>", "exit, or killed"},
	    {shape(other, 0, 0) + "/>", "fork, wait, pipe, close, other"},
	    {"<line x1=\"-10\" y1=\"0\" x2=\"4\" y2=\"0\" stroke=\"#444\" "
	     "stroke-width=\"1.5\" marker-end=\"url(#arrow)\"/>",
		"fork, or a wait collecting a child"},
	    {"<path d=\"M-10,-4 L-4,4 L2,-4 L8,4\" fill=\"none\" "
	     "stroke=\"#666\"/>",
		"time cut: more than " + std::to_string(long(gap_ms)) + " ms pass"},
	};
	std::string out = "<g font-size=\"12\">\n";
	double x = left, row = 0;
	// Two entries to a line, 360 pixels apart: entries 0 and 1 share row 0, and row moves on after
	// each odd one.
	for (size_t i = 0; i < std::size(entries); ++i) {
		double at = y + row * 20;
		double ex = x + (i % 2) * 360;
		out += "<g transform=\"translate(" + num(ex) + "," + num(at) +
		    ")\">" + entries[i].mark + "</g><text x=\"" + num(ex + 18) +
		    "\" y=\"" + num(at + 4) + "\">" + xml(entries[i].meaning) +
		    "</text>\n";
		if (i % 2 == 1)
			++row;
	}
	return out + "</g>\n";
}

} // namespace

// Fixes the height of every row first, then walks the events once, collecting lane stretches and
// marks in two strings that are joined at the end.
std::string
svg_timeline(const Timeline &t, const std::string &title)
{
	Columns cols = fold_lanes(t, most_lanes);
	// The events' texts start 10 pixels right of the last lane.
	const double text_x = left + lane_w * cols.count() + 10;
	auto x = [&](pid_t pid) {
		return left + lane_w * (cols.of[pid] + 0.5);
	};

	// Each row's height, the time before it drawn to scale up to a cut.
	std::vector<double> y(t.events.size() + 1);
	// One more than the events: the last y is where lanes still open at the end stop, and it gives
	// y[0] a value when there are no events.
	std::vector<bool> cut(t.events.size() + 1, false);
	double at = top + row_h / 2;
	for (size_t i = 0; i < t.events.size(); ++i) {
		double dt = i == 0 ? 0 : t.events[i].ms - t.events[i - 1].ms;
		cut[i] = dt >= gap_ms;
		// Rows are 24 pixels apart plus up to 60 for the time between them. The first event is at
		// 64 + 12 = 76; one that follows after gap_ms or more is at 76 + 24 + 60 = 160, and marked
		// as cut.
		at += (i == 0 ? 0 : row_h) + std::min(dt, gap_ms) * px_per_ms;
		y[i] = at;
	}
	y[t.events.size()] = at + row_h;
	const double legend_y = y[t.events.size()] + 30;
	// Room for the event texts, and with few lanes still enough for the legend's two columns.
	const double width = std::max(text_x + 560, left + 700);
	// Six legend rows of 20 pixels, for its twelve entries in pairs: more entries need a larger
	// number here.
	const double height = legend_y + 6 * 20 + 10;

	std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
			  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
	    num(width) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " +
	    num(width) + " " + num(height) +
	    "\" font-family=\"monospace\" font-size=\"13\">\n"
	    "<title>" +
	    xml(printable(title)) +
	    "</title>\n"
	    "<defs><marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"10\" "
	    "refY=\"5\" markerWidth=\"8\" markerHeight=\"8\" "
	    "orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" "
	    "fill=\"#444\"/></marker></defs>\n"
	    "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
	    "<text x=\"" +
	    num(left - 10) + "\" y=\"" + num(top - 30) +
	    "\" text-anchor=\"end\" fill=\"#666\">ms</text>\n";
	for (size_t c = 0; c < cols.count(); ++c) {
		// A column past those with a lane of their own is the shared one, which has no single pid
		// or name to show.
		bool others = c == cols.own.size();
		std::string id = others ? "others" : std::to_string(cols.own[c]);
		std::string name = others
		    ? folded_count(cols)
		    : first_columns(printable(find_lane(t, cols.own[c])->name), 12);
		double cx = left + lane_w * (c + 0.5);
		out += "<text x=\"" + num(cx) + "\" y=\"" + num(top - 30) +
		    "\" text-anchor=\"middle\" font-weight=\"bold\">" + id +
		    "</text>\n<text x=\"" + num(cx) + "\" y=\"" + num(top - 12) +
		    "\" text-anchor=\"middle\">" + xml(name) + "</text>\n";
	}

	// The lanes, drawn in stretches of one look each.
	Looks looks(t);
	// For each column, the stretch now open: its look, the y where it began and, if blocked, the
	// reason. Starting from none lets the first settle open the lanes that show from the
	// beginning.
	std::vector<Look> look(cols.count(), Look::none);
	std::vector<double> since(cols.count(), 0);
	std::vector<std::string> why(cols.count());
	std::string lines, marks;
	auto draw = [&](size_t c, double to) {
		// A stretch of no height is skipped, as when a look changes at the very y where it began.
		if (look[c] != Look::none && to > since[c])
			lines += lane_line(left + lane_w * (c + 0.5), since[c],
			    to, look[c], why[c]);
	};
	auto settle = [&](double at_y, const std::string &reason) {
		for (size_t c = 0; c < cols.count(); ++c) {
			Look now = looks.of_column(cols, c);
			if (now == look[c])
				continue;
			// The old stretch must be drawn before the three values below are overwritten for the
			// new one.
			draw(c, at_y);
			look[c] = now;
			since[c] = at_y;
			why[c] = now == Look::blocked ? reason : "";
		}
	};
	settle(y[0], "");
	for (size_t row = 0; row < t.events.size(); ++row) {
		const Event &e = t.events[row];
		double ex = x(e.pid), ey = y[row];
		// Escaped once here, so it goes into the titles below as it is. Adding 0.5 rounds to the
		// nearest millisecond: 12.6 shows as 13.
		std::string hover = xml(std::to_string(long(e.ms + 0.5)) +
		    " ms, " + std::to_string(e.pid) + ": " + describe(e));
		if (cut[row]) {
			// Halfway between the two rows, 118 for rows at 76 and 160. The first row has a dt of
			// 0 and so is not cut, which keeps row - 1 in range.
			double mid = (y[row - 1] + ey) / 2;
			long dt = long(e.ms - t.events[row - 1].ms + 0.5);
			marks += "<path d=\"M" + num(left - 68) + "," +
			    num(mid - 4) + " L" + num(left - 62) + "," +
			    num(mid + 4) + " L" + num(left - 56) + "," +
			    num(mid - 4) + " L" + num(left - 50) + "," +
			    num(mid + 4) +
			    "\" fill=\"none\" stroke=\"#666\"/>"
			    "<text x=\"" +
			    num(left - 10) + "\" y=\"" + num(mid + 4) +
			    "\" text-anchor=\"end\" fill=\"#666\" "
			    "font-size=\"11\">+" +
			    std::to_string(dt) + "</text>\n";
		}
		marks += "<text x=\"" + num(left - 10) + "\" y=\"" +
		    num(ey + 4) + "\" text-anchor=\"end\" fill=\"#666\">" +
		    std::to_string(long(e.ms + 0.5)) + "</text>\n";
		// No arrow if the other process has no column, or if both share one, where the line would
		// have no length.
		bool joined =
		    (e.kind == EventKind::fork || e.kind == EventKind::wait) &&
		    cols.of.count(e.other) && cols.of[e.other] != cols.of[e.pid];
		if (joined) {
			double ox = x(e.other);
			// The arrow points at the new child for a fork, and from the collected child to the
			// waiter for a wait.
			double from = e.kind == EventKind::fork ? ex : ox;
			double to = e.kind == EventKind::fork ? ox : ex;
			marks += "<g><title>" + hover + "</title><line x1=\"" +
			    num(from) + "\" y1=\"" + num(ey) + "\" x2=\"" +
			    num(to + (to > from ? -7 : 7)) + "\" y2=\"" + num(ey) +
			    "\" stroke=\"#444\" stroke-width=\"1.5\" "
			    "marker-end=\"url(#arrow)\"/></g>\n";
		}
		marks += "<g><title>" + hover + "</title>" + shape(e, ex, ey) +
		    "/></g>\n";
		// The text is limited to 60 to fit the width; hovering shows the description without that
		// limit.
		marks += "<text x=\"" + num(text_x) + "\" y=\"" + num(ey + 4) +
		    "\"><title>" + hover + "</title>" +
		    xml(std::to_string(e.pid) + ": " + describe(e, 60)) +
		    "</text>\n";
		// The event has to reach looks before settle compares them, so that the change of look
		// starts at this event's own row.
		looks.after(e);
		settle(ey, describe(e));
	}
	// Closes the stretches still open, one row below the last event.
	for (size_t c = 0; c < cols.count(); ++c)
		draw(c, y[t.events.size()]);
	// SVG paints in document order, so the marks come after the lane lines to lie on top of them.
	return out + lines + marks + legend_of(legend_y) + "</svg>\n";
}

} // namespace shadeproc
