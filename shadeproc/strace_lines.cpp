/*
 * Turns the text of an strace log into records, a line at a time. read_records takes the thread
 * and the time off the front of a line, sorts the rest by how it starts, and hands a whole call to
 * split_call. A call that comes in two pieces waits in a map, by thread, until its resumed line
 * arrives; the pieces are then joined and split as if they had been one line. The other functions
 * decode parts of such text, and keep nothing from one call to the next.
 */
#include "strace_lines.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <optional>
#include <sstream>

namespace shadeproc {

std::string
unquote(const std::string &s, size_t &at, bool *cut)
{
	std::string out;
	for (++at; at < s.size() && s[at] != '"'; ++at) {
		if (s[at] != '\\' || at + 1 == s.size()) {
			out += s[at];
			continue;
		}
		char c = s[++at];
		static const std::string plain = "nrtabfv",
					 meant = "\n\r\t\a\b\f\v";
		if (auto p = plain.find(c); p != std::string::npos) {
			out += meant[p];
		} else if (c == 'x') {
			out += char(
			    strtol(s.substr(at + 1, 2).c_str(), nullptr, 16));
			at += 2;
		} else if (c >= '0' && c <= '7') {
			int v = 0, n = 0;
			for (; n < 3 && s[at] >= '0' && s[at] <= '7'; ++n, ++at)
				v = v * 8 + (s[at] - '0');
			// The digit loop stops one past the last digit and the outer loop steps on again,
			// hence the step back: \101 gives 65, with at left on the final 1.
			--at;
			out += char(v);
		} else {
			out += c;
		}
	}
	if (at < s.size())
		++at;
	if (cut != nullptr && (*cut = s.compare(at, 3, "...") == 0)) {
		// strace's limit counts bytes: a character it cut in two goes.
		size_t i = out.size(), back = 0;
		while (i > 0 && back < 4 && (out[i - 1] & 0xC0) == 0x80)
			--i, ++back;
		if (i > 0 && (out[i - 1] & 0xC0) == 0xC0) {
			unsigned char lead = out[i - 1];
			// The lead byte tells how many bytes must follow it. E2 needs two, so a final E2 82
			// has back = 1 and goes, while E2 82 AC stays.
			size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
			if (back < need)
				out.resize(i - 1);
		}
	}
	return out;
}

std::string
field(const std::string &s, const std::string &key)
{
	auto at = s.find(key + "=");
	if (at == std::string::npos)
		return "";
	at += key.size() + 1;
	// With no comma or brace after it, the value runs to the end of s, as substr clamps the
	// length.
	return s.substr(at, s.find_first_of(",}", at) - at);
}

bool
wait_status(const std::string &args, Outcome &outcome)
{
	auto after = [&](const char *key, std::string &value) {
		auto at = args.find(key);
		if (at == std::string::npos)
			return false;
		value = args.substr(at + strlen(key));
		// Leaves 3 of "3}]", and drops an && clause that follows the value.
		value = value.substr(0, value.find_first_of(" }&"));
		return true;
	};
	std::string v;
	if (after("WEXITSTATUS(s) == ", v))
		outcome = {Outcome::exited, atoi(v.c_str()), ""};
	else if (after("WTERMSIG(s) == ", v))
		outcome = {Outcome::killed, 0, v};
	else if (after("WSTOPSIG(s) == ", v))
		outcome = {Outcome::stopped, 0, v};
	else
		return false;
	return true;
}

std::vector<std::string>
arguments(const std::string &args)
{
	// One empty item to begin with, so empty args give a list of one empty string, not an empty
	// list.
	std::vector<std::string> out(1);
	int depth = 0;
	for (size_t i = 0; i < args.size(); ++i) {
		char c = args[i];
		if (c == '"') {
			size_t from = i;
			unquote(args, i);
			out.back() += args.substr(from, i - from);
			// unquote left i past the closing quote and the loop adds one more. Taking the literal
			// whole keeps its commas and brackets from being counted.
			--i;
			continue;
		}
		if (c == '{' || c == '[' || c == '(')
			++depth;
		else if (c == '}' || c == ']' || c == ')')
			--depth;
		if (c == ',' && depth == 0) {
			out.emplace_back();
			continue;
		}
		if (c != ' ' || !out.back().empty())
			out.back() += c;
	}
	return out;
}

namespace {

// "name(args) = ret <took>", the call strace writes once it has returned.
std::optional<Call>
split_call(const std::string &text)
{
	Call c;
	// strace pads short calls' results to a column: "getppid()   = 1".
	auto open = text.find('(');
	// Searched from the end, as a string among the arguments may itself hold an equals sign or a
	// bracket.
	auto eq = text.rfind(" = ");
	auto close = eq == std::string::npos ? eq : text.rfind(')', eq);
	if (open == std::string::npos || close == std::string::npos || close < open)
		return std::nullopt;
	c.name = text.substr(0, open);
	c.args = text.substr(open + 1, close - open - 1);
	std::string ret = text.substr(eq + 3);
	if (auto took = ret.rfind(" <"); took != std::string::npos) {
		c.took = strtod(ret.c_str() + took + 2, nullptr);
		ret.resize(took);
	}
	if (ret[0] == '?') {
		c.restarted = ret.find("ERESTART") != std::string::npos;
		c.returned = false;
		return c;
	}
	// Base 0 reads decimal results as well as addresses written with 0x.
	c.ret = strtol(ret.c_str(), nullptr, 0);
	if (ret.rfind("-1 ", 0) == 0) {
		c.failed = true;
		c.error = ret.substr(3, ret.find(' ', 3) - 3);
	}
	return c;
}

} // namespace

std::vector<Record>
read_records(const std::string &trace)
{
	std::vector<Record> out;
	// Calls cut by another thread's line, by thread: what came of them
	// so far, and when they began.
	std::map<pid_t, Record> pending;
	std::istringstream in(trace);
	std::string text;
	while (std::getline(in, text)) {
		char *end;
		Record r;
		r.tid = strtol(text.c_str(), &end, 10);
		r.at = strtod(end, &end);
		if (r.tid <= 0 || r.at <= 0 || *end != ' ')
			continue;
		std::string rest = end + 1;
		if (rest.rfind("+++ exited with ", 0) == 0) {
			r.kind = Record::exited;
			r.status = atoi(rest.c_str() + 16);
		} else if (rest.rfind("+++ killed by ", 0) == 0) {
			r.kind = Record::killed;
			r.text = rest.substr(14, rest.find(' ', 14) - 14);
		} else if (rest.rfind("--- SIG", 0) == 0) {
			r.kind = Record::signal;
			r.text = rest.substr(4);
		} else if (rest.rfind("<... ", 0) == 0) {
			auto resumed = rest.find(" resumed>");
			auto p = pending.find(r.tid);
			if (resumed == std::string::npos || p == pending.end())
				continue;
			// The first piece ends inside the argument list, so name, bracket and both halves make
			// a line split_call can read; 9 is the length of " resumed>".
			std::string whole = p->second.c.name + "(" +
			    p->second.c.args + rest.substr(resumed + 9);
			// Copied before the erase below frees the entry. The call keeps its first line's time
			// as began, while r.at is the resumed line's.
			double began = p->second.at;
			pending.erase(p);
			auto c = split_call(whole);
			if (!c)
				continue;
			r.c = *c;
			r.c.began = began;
		} else if (auto u = rest.find(" <unfinished ...>");
			   u != std::string::npos) {
			std::string start = rest.substr(0, u);
			auto open = start.find('(');
			if (open == std::string::npos)
				continue;
			r.kind = Record::started;
			r.c.name = start.substr(0, open);
			r.c.args = start.substr(open + 1);
			r.c.began = r.at;
			pending[r.tid] = r;
		} else if (auto c = split_call(rest)) {
			r.c = *c;
			r.c.began = r.at;
		} else {
			continue;
		}
		out.push_back(r);
	}
	return out;
}

} // namespace shadeproc
