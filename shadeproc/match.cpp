#include "match.h"

#include <string.h>

#include <algorithm>
#include <regex>

namespace shadeproc {
bool
Ids::match(const std::string &shown, const std::string &real)
{
	auto a = shown_to_real.emplace(shown, real).first;
	auto b = real_to_shown.emplace(real, shown).first;
	return a->second == real && b->second == shown;
}

namespace {

bool
is_id(const std::string &number)
{
	return number.size() == 4 && number.compare(0, 2, "47") == 0;
}

} // namespace

// Numbers that are ids may be of another width; a column of them stays
// right-aligned, so the spaces before one give or take what its width does.
bool
line_matches(const std::string &shown, const std::string &real, Ids &ids)
{
	static const std::regex number("[0-9]+");
	auto split = [](const std::string &s, std::vector<std::string> &texts,
			 std::vector<std::string> &numbers) {
		auto it = std::sregex_iterator(s.begin(), s.end(), number);
		size_t at = 0;
		for (; it != std::sregex_iterator(); ++it) {
			texts.push_back(s.substr(at, it->position() - at));
			numbers.push_back(it->str());
			at = it->position() + it->length();
		}
		texts.push_back(s.substr(at));
	};
	std::vector<std::string> st, sn, rt, rn;
	split(shown, st, sn);
	split(real, rt, rn);
	if (sn.size() != rn.size())
		return false;
	for (size_t i = 0; i < sn.size(); ++i) {
		std::string a = st[i], b = rt[i];
		if (is_id(sn[i])) {
			if (!ids.match(sn[i], rn[i]))
				return false;
			// In a right-aligned column the padding before an id
			// gives or takes what its width does.
			auto padding = [](const std::string &text) {
				size_t last = text.find_last_not_of(' ');
				return last == std::string::npos
				    ? text.size()
				    : text.size() - last - 1;
			};
			size_t pa = padding(a), pb = padding(b);
			if (pa >= 2) {
				long want = long(pa) + long(sn[i].size()) -
				    long(rn[i].size());
				if (long(pb) != std::max(1L, want))
					return false;
				a.resize(a.size() - pa);
				b.resize(b.size() - pb);
			}
		} else if (sn[i] != rn[i]) {
			return false;
		}
		if (a != b)
			return false;
	}
	return st.back() == rt.back();
}

bool
timeline_line_matches(const std::string &shown, const std::string &real, Ids &ids)
{
	static const std::regex time("^ *[0-9]+ ");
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
	static const std::regex number("[0-9]+");
	auto pieces = [](const std::string &s) {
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
	};
	std::vector<std::string> pa = pieces(a), pb = pieces(b);
	for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
		bool a_last = i + 1 == pa.size(), b_last = i + 1 == pb.size();
		if ((a_last && a_cut) || (b_last && b_cut)) {
			const std::string &shorter =
			    a_last && a_cut ? pa[i] : pb[i];
			const std::string &longer =
			    a_last && a_cut ? pb[i] : pa[i];
			return longer.rfind(shorter, 0) == 0;
		}
		bool same = i % 2 == 1 && is_id(pa[i]) ? ids.match(pa[i], pb[i])
						       : pa[i] == pb[i];
		if (!same || a_last || b_last)
			return same && a_last && b_last;
	}
	return false;
}

std::vector<Difference>
compare(const Transcript &t, const std::vector<Typed> &typed)
{
	std::vector<Difference> differences;
	auto line_matches =
	    t.times_vary ? timeline_line_matches : shadeproc::line_matches;
	Ids ids;
	for (size_t i = 0; i < t.steps.size() && i < typed.size(); ++i) {
		std::vector<std::string> shown = t.steps[i].output;
		const std::vector<std::string> &real = typed[i].printed;
		if (!t.may_add.empty() && real.size() == shown.size() + 1)
			shown.push_back(t.may_add);
		bool same = shown.size() == real.size();
		if (same && t.any_order) {
			// Each shown line pairs with a real one.
			std::vector<bool> used(real.size());
			for (const auto &s : shown) {
				size_t j = 0;
				for (; j < real.size(); ++j) {
					Ids trial = ids;
					if (!used[j] &&
					    line_matches(s, real[j], trial)) {
						ids = trial;
						used[j] = true;
						break;
					}
				}
				same = same && j < real.size();
			}
		} else {
			for (size_t j = 0; same && j < shown.size(); ++j)
				same = line_matches(shown[j], real[j], ids);
		}
		if (!same)
			differences.push_back({i, t.steps[i].output, real});
	}
	return differences;
}

std::vector<std::string>
diff_lines(const std::vector<std::string> &shown,
    const std::vector<std::string> &printed)
{
	// The longest common subsequence, lines read as a transcript reads
	// them: the ids made to agree line by line.
	const size_t n = shown.size(), m = printed.size();
	auto same = [&](size_t i, size_t j) {
		Ids ids;
		return line_matches(shown[i], printed[j], ids);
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
