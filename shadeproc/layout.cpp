/*
 * Lays out the lanes of a timeline and follows how each one looks as events go by. fold_lanes
 * assigns the columns; Looks starts with the first lane running and must be given the events in
 * order, since a change may depend on the look before it. of and of_column then read the state
 * after the last event.
 */
#include "layout.h"

#include <stdio.h>

#include <algorithm>

namespace shadeproc {

Columns
fold_lanes(const Timeline &t, size_t fit)
{
	Columns c;
	fit = std::max<size_t>(fit, 1);
	// When not all lanes fit, one column is kept back to be shared: 5 lanes with fit 3 give own 2,
	// and lanes 2 to 4 all map to column 2.
	size_t own = t.lanes.size() <= fit ? t.lanes.size() : fit - 1;
	for (size_t i = 0; i < t.lanes.size(); ++i) {
		if (i < own)
			c.own.push_back(t.lanes[i].pid);
		else
			++c.folded;
		c.of[t.lanes[i].pid] = std::min(i, own);
	}
	return c;
}

std::string
folded_count(const Columns &c)
{
	char buf[32];
	snprintf(buf, sizeof buf, "(%zu)", c.folded);
	return buf;
}

Looks::Looks(const Timeline &t)
{
	for (const auto &l : t.lanes)
		look_[l.pid] = Look::none;
	if (!t.lanes.empty())
		look_[t.lanes[0].pid] = Look::running;
}

void
Looks::after(const Event &e)
{
	Look &me = look_[e.pid];
	switch (e.kind) {
	case EventKind::fork:
		if (look_.count(e.other))
			look_[e.other] = Look::running;
		break;
	case EventKind::exit:
	case EventKind::killed:
	case EventKind::ended:
		me = e.zombie ? Look::zombie : Look::none;
		break;
	case EventKind::blocked:
		if (e.tid == 0)
			me = Look::blocked;
		break;
	// Nothing that wakes the process: it may be blocked meanwhile.
	case EventKind::adopted:
	case EventKind::running:
		break;
	case EventKind::signal:
		if (e.fate == Fate::handler && me == Look::blocked)
			me = Look::running;
		break;
	default:
		if (me == Look::blocked && e.tid == 0)
			me = Look::running;
	}
	for (pid_t r : e.reaped)
		look_[r] = Look::none;
}

Look
Looks::of(pid_t pid) const
{
	auto l = look_.find(pid);
	return l == look_.end() ? Look::none : l->second;
}

Look
Looks::of_column(const Columns &c, size_t column) const
{
	if (column < c.own.size())
		return of(c.own[column]);
	// A running lane wins; with none running, the first blocked or zombie lane in pid order is
	// kept.
	Look best = Look::none;
	for (const auto &[pid, at] : c.of)
		if (at == column && of(pid) != Look::none &&
		    (best == Look::none || of(pid) == Look::running))
			best = of(pid);
	return best;
}

} // namespace shadeproc
