/*
 * Turns one traced event into a line of text for a terminal, cut to a given number of columns.
 * describe() builds a prefix for the handler and thread, takes the event's words from say(), and
 * for a read or write that carried data adds the bytes in quotes. Those bytes pass through
 * units(), which escapes what a terminal should not receive raw and yields one string per
 * character shown, so that a cut falls between characters. No state is kept between calls, and
 * widths count one column per code point.
 */
#include "describe.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

namespace shadeproc {

namespace {

// The length of the UTF-8 character at s[i] and its code point; 0 if
// none starts there.
size_t
decode(const std::string &s, size_t i, char32_t &cp)
{
	unsigned char b = s[i];
	// 0xC0 and 0xC1 are left out because they could only begin overlong forms, which is why the
	// check at the end has no case for two bytes.
	size_t n = b >= 0xC2 && b <= 0xDF ? 2
	    : b >= 0xE0 && b <= 0xEF	  ? 3
	    : b >= 0xF0 && b <= 0xF4	  ? 4
					  : 0;
	// A character cut short by the end of the string counts as none, so units() escapes its bytes
	// one by one.
	if (n == 0 || i + n > s.size())
		return 0;
	// The shift leaves the payload bits of the lead byte: five, four or three for n of 2, 3 or 4.
	// E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
	cp = b & (0x7F >> n);
	for (size_t k = 1; k < n; ++k) {
		unsigned char c = s[i + k];
		if ((c & 0xC0) != 0x80)
			return 0;
		cp = cp << 6 | (c & 0x3F);
	}
	// Overlong forms, surrogates and beyond U+10FFFF are not UTF-8.
	if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
	    (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
		return 0;
	return n;
}

// Characters that would steer a terminal or turn the text around.
bool
steers(char32_t cp)
{
	return (cp >= 0x80 && cp <= 0x9F) || cp == 0x61C || cp == 0x200E ||
	    cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
	    (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
	    cp == 0xFFFE || cp == 0xFFFF;
}

std::string
octal(unsigned char c)
{
	// A backslash, three digits and the terminator take five bytes. The digits are padded, so byte
	// 27 gives \033 and a digit that follows in the data cannot be taken for part of the escape.
	char buf[8];
	snprintf(buf, sizeof buf, "\\%03o", c);
	return buf;
}

// printable(), a unit for each character shown: an escape is never cut.
std::vector<std::string>
units(const std::string &s)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < s.size();) {
		unsigned char c = s[i];
		if (c < 0x80) {
			out.push_back(c == '\n'		? "\\n"
				: c == '\t'		? "\\t"
				: c == '"'		? "\\\""
				: c == '\\'		? "\\\\"
				: c < 0x20 || c == 0x7F ? octal(c)
							: std::string(1, char(c)));
			++i;
			continue;
		}
		char32_t cp = 0;
		size_t n = decode(s, i, cp);
		if (n == 0) {
			// Only one byte is consumed, so a valid character right after a bad byte is still
			// recognised.
			out.push_back(octal(c));
			++i;
		} else if (steers(cp)) {
			for (size_t k = 0; k < n; ++k)
				out.push_back(octal(s[i + k]));
			i += n;
		} else {
			out.push_back(s.substr(i, n));
			i += n;
		}
	}
	return out;
}

size_t
unit_columns(const std::string &u)
{
	// An escape is plain ASCII, so its bytes are its columns: \033 takes four. A backslash in the
	// data arrives here already doubled, so a leading backslash always means an escape.
	return u[0] == '\\' ? u.size() : 1;
}

std::string
pid_text(pid_t pid)
{
	return std::to_string(pid);
}

std::string
outcome_text(const Outcome &o)
{
	return o.how == Outcome::exited ? "exit " + std::to_string(o.status)
	    : o.how == Outcome::killed	? "killed by " + o.signal
					: "stopped by " + o.signal;
}

// What a blocked call waits for.
std::string
waiting(const Event &e)
{
	switch (e.waits) {
	case Waits::child:
		return e.other > 0 ? "waits for " + pid_text(e.other) + " to end"
				   : "waits for any child to end";
	case Waits::input:
		return "read " + std::to_string(e.fd) +
		    (e.pipe_end ? " waits for the pipe" : " waits for input");
	case Waits::sleep:
		return "sleep " + std::to_string(e.sleep_ms) + " ms" +
		    (e.repeated ? ", again and again" : "");
	case Waits::signal:
		return "waits for a signal";
	}
	return "";
}

std::string
end_name(const Event &e)
{
	return e.write_end ? "pipe's write end" : "pipe's read end";
}

// The words of an event and, for a write or a read, the bytes it carried,
// shown in quotes after them.
struct Said {
	std::string head;
	// Also set for a write of no bytes, which then shows as an empty pair of quotes.
	bool quoted = false;
	std::string data;
	bool cut = false;
};

Said
say(const Event &e)
{
	Said s;
	auto failed = [&](const std::string &what) {
		s.head = what + " failed: " + e.error;
	};
	switch (e.kind) {
	case EventKind::exec:
		s.head = "exec " + printable(e.program);
		break;
	case EventKind::fork:
		if (e.error.empty())
			s.head = "fork: " + pid_text(e.other);
		else
			failed("fork");
		break;
	case EventKind::thread:
		if (e.error.empty())
			s.head = "new thread " + pid_text(e.other);
		else
			failed("new thread");
		break;
	case EventKind::thread_end:
		s.head = "thread " + pid_text(e.other) + " ended";
		break;
	case EventKind::write:
	case EventKind::read: {
		std::string call = e.kind == EventKind::write ? "write" : "read";
		call += ' ';
		call += std::to_string(e.fd);
		// The error is tested before the empty data, or a failed read that carried nothing would
		// be shown as end of file.
		if (!e.error.empty()) {
			failed(call);
		} else if (e.kind == EventKind::read && e.data.empty()) {
			s.head = call + ": end of file";
		} else {
			s.head = call + " ";
			s.quoted = true;
			s.data = e.data;
			s.cut = e.cut;
		}
		break;
	}
	case EventKind::pipe:
		if (e.error.empty())
			s.head = "pipe: read end " + std::to_string(e.fd) +
			    ", write end " + std::to_string(e.fd2);
		else
			failed("pipe");
		break;
	case EventKind::close:
		s.head = "close " + std::to_string(e.fd) + " (" + end_name(e) + ")";
		break;
	case EventKind::dup:
		s.head = "dup2 " + std::to_string(e.fd) + " to " +
		    std::to_string(e.fd2) + " (" + end_name(e) + ")";
		break;
	case EventKind::blocked:
		s.head = "blocked: " + waiting(e);
		break;
	case EventKind::exit:
	case EventKind::killed:
		s.head = outcome_text(e.outcome);
		break;
	case EventKind::wait:
		if (e.error.empty())
			s.head = "wait: " + pid_text(e.other) + ", " +
			    outcome_text(e.outcome);
		else
			failed("wait");
		break;
	case EventKind::kill:
		// A negative target is a process group: -120 gives "kill group 120". The signal is
		// appended next, and an error after it, so a failed call still shows what was sent.
		s.head = e.other < 0 ? "kill group " + pid_text(-e.other) + " "
		    : e.other == 0   ? "kill own group "
				     : "kill " + pid_text(e.other) + " ";
		s.head += e.signal;
		if (!e.error.empty())
			s.head += " failed: " + e.error;
		break;
	case EventKind::signal:
		s.head = e.signal;
		if (e.other > 0)
			s.head += " from " + pid_text(e.other);
		s.head += e.fate == Fate::handler ? " (handler)"
		    : e.fate == Fate::ignored	  ? " (ignored)"
		    : e.fate == Fate::nothing	  ? " (default: nothing)"
		    : e.fate == Fate::discarded	  ? " (default: discarded)"
						  : "";
		break;
	case EventKind::setsid:
		if (e.error.empty())
			s.head = "setsid: new session";
		else
			failed("setsid");
		break;
	case EventKind::lock:
		s.head = (e.unlock ? "unlock " : "lock ") + std::to_string(e.fd);
		if (!e.error.empty())
			s.head += " refused: " + e.error;
		break;
	case EventKind::adopted:
		s.head =
		    e.other > 0 ? "adopted by " + pid_text(e.other) : "adopted";
		s.head = e.how == Adoption::orphaned ? "orphaned: " + s.head
		    : e.how == Adoption::getppid ? s.head + " (seen at getppid)"
						 : s.head + " (seen at /proc)";
		break;
	case EventKind::subreaper:
		s.head = "made itself a child subreaper";
		break;
	case EventKind::running:
		s.head = e.still_blocked
		    ? "still blocked at the end: " + waiting(e)
		    : "still running at the end";
		break;
	case EventKind::ended:
		s.head = e.still_blocked
		    ? "blocked at the timeout: ended (" + waiting(e) + ")"
		    : "running at the timeout: ended";
		break;
	}
	return s;
}

} // namespace

std::string
printable(const std::string &bytes)
{
	std::string out;
	for (const auto &u : units(bytes))
		out += u;
	return out;
}

size_t
columns(const std::string &s)
{
	// Counts the bytes that start a character, skipping UTF-8 continuation bytes (10xxxxxx).
	return std::count_if(
	    s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

std::string
first_columns(const std::string &s, size_t n)
{
	// Stops at the start of character n + 1, not at the end of character n, so the continuation
	// bytes of the last one kept stay with it.
	size_t i = 0;
	for (size_t seen = 0; i < s.size(); ++i)
		if ((s[i] & 0xC0) != 0x80 && seen++ == n)
			break;
	return s.substr(0, i);
}

std::string
describe(const Event &e, size_t width)
{
	std::string prefix;
	// The words for thread_end already name a thread, so it gets no thread prefix.
	if (e.tid != 0 && e.kind != EventKind::thread_end)
		prefix = "thread " + pid_text(e.tid) + ": ";
	if (e.in_handler)
		prefix = "handler: " + prefix;
	Said s = say(e);
	const size_t least = 8; // so much of the event shows at any width
	// 0 means no limit. With the nine columns of "handler: ", a width of 40 leaves 31, while 15
	// gives the minimum of 8. Comparing against the sum keeps the unsigned subtraction from
	// wrapping.
	size_t room = width == 0	      ? 0
	    : width > columns(prefix) + least ? width - columns(prefix)
					      : least;
	std::string out = prefix + s.head;
	if (s.quoted) {
		std::vector<std::string> body = units(s.data);
		size_t used = columns(s.head) + 1;
		for (const auto &u : body)
			used += unit_columns(u);
		bool cut = s.cut;
		// The closing quote needs one column, or four with the dots. With room 20, "write 1 " and
		// 15 letters, used is 24 and 25 exceeds 20; left is 20 - 8 - 5 = 7, and the result fills 8
		// + 1 + 7 + 4 = 20 columns.
		if (room > 0 && used + (cut ? 4 : 1) > room) {
			// The quote, then what leaves room for the cut's "...
			size_t left = room > columns(s.head) + 5
			    ? room - columns(s.head) - 5
			    : 0;
			size_t keep = 0;
			for (size_t taken = 0; keep < body.size(); ++keep) {
				if (taken + unit_columns(body[keep]) > left)
					break;
				taken += unit_columns(body[keep]);
			}
			body.resize(keep);
			cut = true;
		}
		out += "\"";
		for (const auto &u : body)
			out += u;
		out += cut ? "\"..." : "\"";
	} else if (room > 0 && columns(s.head) > room) {
		// A nonzero room is at least 8, so taking off three for the dots cannot wrap.
		out = prefix + first_columns(s.head, room - 3) + "...";
	}
	// Whatever a prefix too long for the width leaves.
	if (width > 0 && columns(out) > width)
		out = first_columns(out, width > 3 ? width - 3 : 0) + "...";
	return out;
}

} // namespace shadeproc
