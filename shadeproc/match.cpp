#include "match.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <regex>

namespace shadeproc {

namespace {

// The id a text gives the first process it shows.
const long first_shown = 4711;

bool
is_id(const std::string &number)
{
	return number.size() == 4 && number.compare(0, 2, "47") == 0;
}

// A number's value, or -1 for one too long to be an id.
long
value(const std::string &number)
{
	return number.size() > 9 ? -1 : std::stol(number);
}

// A line as texts and numbers in turn, a text first and last.
std::vector<std::string>
pieces(const std::string &s)
{
	static const std::regex number("[0-9]+");
	std::vector<std::string> out;
	size_t at = 0;
	for (auto it = std::sregex_iterator(s.begin(), s.end(), number);
	     it != std::sregex_iterator(); ++it) {
		out.push_back(s.substr(at, it->position() - at));
		out.push_back(it->str());
		at = it->position() + it->length();
	}
	out.push_back(s.substr(at));
	return out;
}

bool
is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// Whether two texts read alike: the same characters, and runs of blanks
// of the same length, or of any length where either run holds a tab,
// which /proc prints and a page shows as spaces.
bool
texts_match(const std::string &a, const std::string &b)
{
	size_t i = 0, j = 0;
	while (i < a.size() && j < b.size()) {
		if (!is_blank(a[i]) || !is_blank(b[j])) {
			if (a[i++] != b[j++])
				return false;
			continue;
		}
		size_t from_i = i, from_j = j;
		bool tab = false;
		for (; i < a.size() && is_blank(a[i]); ++i)
			tab = tab || a[i] == '\t';
		for (; j < b.size() && is_blank(b[j]); ++j)
			tab = tab || b[j] == '\t';
		if (!tab && i - from_i != j - from_j)
			return false;
	}
	return i == a.size() && j == b.size();
}

// The blanks that end a text: where they are spaces alone, they pad a
// right-aligned column.
std::string
trailing_blanks(const std::string &text)
{
	size_t last = text.find_last_not_of(" \t");
	return text.substr(last == std::string::npos ? 0 : last + 1);
}

bool
has_tab(const std::string &text)
{
	return text.find('\t') != std::string::npos;
}

// Numbers that are ids may be of another width; a column of them stays
// right-aligned, so the spaces before one give or take what its width does.
bool
pieces_match(const std::vector<std::string> &sp,
    const std::vector<std::string> &rp, Ids &ids)
{
	if (sp.size() != rp.size())
		return false;
	for (size_t i = 1; i < sp.size(); i += 2) {
		std::string a = sp[i - 1], b = rp[i - 1];
		if (is_id(sp[i])) {
			if (!ids.match(sp[i], rp[i]))
				return false;
			std::string pa = trailing_blanks(a),
				    pb = trailing_blanks(b);
			if (pa.size() >= 2 && !has_tab(pa) && !has_tab(pb)) {
				long want = long(pa.size()) +
				    long(sp[i].size()) - long(rp[i].size());
				if (long(pb.size()) != std::max(1L, want))
					return false;
				a.resize(a.size() - pa.size());
				b.resize(b.size() - pb.size());
			}
		} else if (sp[i] != rp[i]) {
			return false;
		}
		if (!texts_match(a, b))
			return false;
	}
	return texts_match(sp.back(), rp.back());
}

using Matcher = bool (*)(const std::string &, const std::string &, Ids &);

// Whether each shown line pairs with a real one of its own, in any order,
// with ids that agree throughout (and are made so in ids).
bool
pair_any_order(const std::vector<std::string> &shown,
    const std::vector<std::string> &real, Ids &ids, Matcher matches)
{
	std::vector<bool> used(real.size());
	size_t tries = 100000; // lines alike by the dozen need not take ages
	std::function<bool(size_t, Ids &)> pair_from = [&](size_t i, Ids &held) {
		if (i == shown.size())
			return true;
		for (size_t j = 0; j < real.size() && tries > 0; ++j, --tries) {
			Ids trial = held;
			if (used[j] || !matches(shown[i], real[j], trial))
				continue;
			used[j] = true;
			if (pair_from(i + 1, trial)) {
				held = trial;
				return true;
			}
			used[j] = false;
		}
		return false;
	};
	return shown.size() == real.size() && pair_from(0, ids);
}

// What a line looks like once its numbers are taken out and each run of
// blanks made one space.
std::string
form(const std::vector<std::string> &p)
{
	std::string out;
	for (size_t i = 0; i < p.size(); i += 2) {
		for (char c : p[i])
			if (!is_blank(c) || out.empty() || out.back() != ' ')
				out += is_blank(c) ? ' ' : c;
		out += '\0';
	}
	return out;
}

// A printed line with the ids where a shown line of the same form writes
// one renamed as ids names them, the padding before each given or taken
// so that a right-aligned column stays so.
std::string
renamed(const std::string &line, const std::vector<std::string> &shown, Ids &ids)
{
	std::vector<std::string> p = pieces(line);
	auto like = std::find_if(shown.begin(), shown.end(),
	    [&](const std::string &s) { return form(pieces(s)) == form(p); });
	if (like == shown.end())
		return line;
	std::vector<std::string> sp = pieces(*like);
	std::string out;
	for (size_t i = 0; i < p.size(); ++i) {
		if (i % 2 == 0 || !is_id(sp[i])) {
			out += p[i];
			continue;
		}
		std::string name = ids.name(p[i]);
		std::string pad = trailing_blanks(p[i - 1]);
		if (pad.size() >= 2 && !has_tab(pad)) {
			long want = std::max(1L,
			    long(pad.size()) + long(p[i].size()) -
				long(name.size()));
			out.resize(out.size() - pad.size());
			out.append(want, ' ');
		}
		out += name;
	}
	return out;
}

// Binds, as far as they agree, the ids of what a differing step printed:
// each shown line with the first real line after the last so bound, or
// in any order with any real line not bound yet; gives the real lines in
// that order, those bound first.
std::vector<std::string>
bind_what_agrees(const std::vector<std::string> &shown,
    const std::vector<std::string> &real, bool any_order, Ids &ids, Matcher matches)
{
	std::vector<bool> used(real.size());
	std::vector<std::string> out;
	size_t next = 0;
	for (const auto &s : shown)
		for (size_t j = any_order ? 0 : next; j < real.size(); ++j)
			if (!used[j] && matches(s, real[j], ids)) {
				used[j] = true;
				next = j + 1;
				if (any_order)
					out.push_back(real[j]);
				break;
			}
	for (size_t j = 0; j < real.size(); ++j)
		if (!any_order || !used[j])
			out.push_back(real[j]);
	return out;
}

} // namespace

Ids
Ids::literal()
{
	Ids ids;
	ids.literal_ = true;
	return ids;
}

// Where the order is known, the run's id less the text's never shrinks as
// the text's grows, and is at least first less 4711.
bool
Ids::fits(long shown, long real) const
{
	if (first_ == 0)
		return true;
	long d = real - shown;
	if (d < first_ - first_shown)
		return false;
	auto next = shown_to_real_.upper_bound(shown);
	if (next != shown_to_real_.end() && next->second - next->first < d)
		return false;
	return next == shown_to_real_.begin() ||
	    std::prev(next)->second - std::prev(next)->first <= d;
}

bool
Ids::match(const std::string &shown, const std::string &real)
{
	if (literal_)
		return shown == real;
	long s = value(shown), r = value(real);
	if (r < 0 || (last_ != 0 && r > last_))
		return false;
	if (auto it = shown_to_real_.find(s); it != shown_to_real_.end())
		return it->second == r;
	if (real_to_shown_.count(r) != 0 || !fits(s, r))
		return false;
	shown_to_real_[s] = r;
	real_to_shown_[r] = s;
	return true;
}

std::string
Ids::name(const std::string &real)
{
	long r = value(real);
	if (literal_ || r < 0)
		return real;
	if (auto it = real_to_shown_.find(r); it != real_to_shown_.end())
		return std::to_string(it->second);
	// As few processes left out before it as the order allows.
	long s = -1;
	if (first_ != 0 && (last_ == 0 || r <= last_)) {
		long lo = first_ - first_shown, hi = LONG_MAX; // real - shown
		auto above = real_to_shown_.upper_bound(r);
		if (above != real_to_shown_.end()) {
			hi = above->first - above->second;
			lo = std::max(lo, hi - (above->first - r) + 1);
		}
		if (above != real_to_shown_.begin()) {
			auto below = std::prev(above);
			long d = below->first - below->second;
			lo = std::max(lo, d);
			hi = std::min(hi, d + (r - below->first) - 1);
		}
		if (lo <= hi)
			s = r - lo;
	}
	if (s == -1 && first_ != 0 && last_ != 0 && r > last_)
		return real; // no process of the run had it
	if (s == -1)
		s = shown_to_real_.empty()
		    ? first_shown
		    : std::max(first_shown, shown_to_real_.rbegin()->first + 1);
	shown_to_real_[s] = r;
	real_to_shown_[r] = s;
	return std::to_string(s);
}

bool
line_matches(const std::string &shown, const std::string &real, Ids &ids)
{
	Ids trial = ids;
	if (!pieces_match(pieces(shown), pieces(real), trial))
		return false;
	ids = trial;
	return true;
}

bool
timeline_line_matches(const std::string &shown, const std::string &real, Ids &ids)
{
	// The time, or the time passed that a row of its own shows: "+2001".
	static const std::regex time("^ *\\+?[0-9]+s?( |$)");
	std::string a = std::regex_replace(
	    shown, time, "", std::regex_constants::format_first_only);
	std::string b = std::regex_replace(
	    real, time, "", std::regex_constants::format_first_only);
	auto cut = [](std::string &s) {
		for (const char *end : {"\"...", "..."})
			if (s.ends_with(end)) {
				s.resize(s.size() - strlen(end));
				return true;
			}
		return false;
	};
	bool a_cut = cut(a), b_cut = cut(b);
	if (!a_cut && !b_cut)
		return line_matches(a, b, ids);
	// Texts and numbers in turn, each text compared whole but the last
	// of a cut line, which need only begin the other's.
	std::vector<std::string> pa = pieces(a), pb = pieces(b);
	Ids trial = ids;
	for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
		bool a_last = i + 1 == pa.size(), b_last = i + 1 == pb.size();
		if ((a_last && a_cut) || (b_last && b_cut)) {
			const std::string &shorter =
			    a_last && a_cut ? pa[i] : pb[i];
			const std::string &longer =
			    a_last && a_cut ? pb[i] : pa[i];
			if (longer.rfind(shorter, 0) != 0)
				return false;
			ids = trial;
			return true;
		}
		bool same = i % 2 == 1 && is_id(pa[i]) ? trial.match(pa[i], pb[i])
						       : pa[i] == pb[i];
		if (!same || a_last || b_last) {
			if (!same || !a_last || !b_last)
				return false;
			ids = trial;
			return true;
		}
	}
	return false;
}

std::vector<Difference>
compare(const Transcript &t, const std::vector<Typed> &typed,
    const std::vector<std::string> &examples)
{
	std::vector<Difference> differences;
	Matcher matches = t.times_vary ? timeline_line_matches : line_matches;
	std::vector<std::string> every_shown;
	if (!t.may_add.empty())
		every_shown.push_back(t.may_add);
	for (const auto &step : t.steps)
		every_shown.insert(
		    every_shown.end(), step.output.begin(), step.output.end());
	every_shown.insert(every_shown.end(), examples.begin(), examples.end());
	Ids ids(typed.empty() ? 0 : typed[0].first_pid);
	for (size_t i = 0; i < t.steps.size() && i < typed.size(); ++i) {
		std::vector<std::string> shown = t.steps[i].output;
		const std::vector<std::string> &real = typed[i].printed;
		ids.given_out(typed[i].last_pid);
		if (!t.may_add.empty() && real.size() == shown.size() + 1)
			shown.push_back(t.may_add);
		Ids trial = ids;
		bool same = shown.size() == real.size();
		if (same && t.any_order) {
			same = pair_any_order(shown, real, trial, matches);
		} else {
			for (size_t j = 0; same && j < shown.size(); ++j)
				same = matches(shown[j], real[j], trial);
		}
		if (same) {
			ids = trial;
			continue;
		}
		std::vector<std::string> printed =
		    bind_what_agrees(shown, real, t.any_order, ids, matches);
		Ids names = ids;
		for (auto &line : printed)
			line = renamed(line, every_shown, names);
		differences.push_back({i, t.steps[i].output, printed});
	}
	return differences;
}

std::vector<std::string>
diff_lines(const Transcript &t, const Difference &d)
{
	// The longest common subsequence, the ids already named alike.
	Matcher matches = t.times_vary ? timeline_line_matches : line_matches;
	const std::vector<std::string> &shown = d.shown, &printed = d.printed;
	const size_t n = shown.size(), m = printed.size();
	auto same = [&](size_t i, size_t j) {
		Ids ids = Ids::literal();
		return matches(shown[i], printed[j], ids);
	};
	std::vector<std::vector<size_t>> lcs(n + 1, std::vector<size_t>(m + 1));
	for (size_t i = n; i-- > 0;)
		for (size_t j = m; j-- > 0;)
			lcs[i][j] = same(i, j)
			    ? lcs[i + 1][j + 1] + 1
			    : std::max(lcs[i + 1][j], lcs[i][j + 1]);
	std::vector<std::string> out;
	size_t i = 0, j = 0;
	while (i < n || j < m) {
		if (i < n && j < m && same(i, j)) {
			out.push_back(" " + shown[i++]);
			++j;
		} else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
			out.push_back("-" + shown[i++]);
		} else {
			out.push_back("+" + printed[j++]);
		}
	}
	return out;
}

} // namespace shadeproc
