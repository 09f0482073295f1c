#include "trace.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <sstream>

namespace shadeproc {

namespace {

// A C string literal as strace writes it, from the opening quote at s[at];
// at is left past the closing one.
std::string
unquote(const std::string &s, size_t &at)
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
			--at;
			out += char(v);
		} else {
			out += c;
		}
	}
	if (at < s.size())
		++at;
	return out;
}

// Drops a UTF-8 sequence cut short at the end, as strace's -s limit may.
void
drop_cut_character(std::string &text)
{
	size_t i = text.size(), back = 0;
	while (i > 0 && back < 4 && (text[i - 1] & 0xC0) == 0x80)
		--i, ++back;
	if (i == 0 || (text[i - 1] & 0x80) == 0)
		return;
	unsigned char lead = text[i - 1];
	size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
	if (back < need)
		text.resize(i - 1);
}

// The value after "key=" in a list such as strace gives for a siginfo.
std::string
field(const std::string &s, const std::string &key)
{
	auto at = s.find(key + "=");
	if (at == std::string::npos)
		return "";
	at += key.size() + 1;
	return s.substr(at, s.find_first_of(",}", at) - at);
}

// A wait status as strace decodes it: "exit 1", "killed by SIGKILL".
std::string
status_text(const std::string &args)
{
	if (auto at = args.find("WEXITSTATUS(s) == "); at != std::string::npos)
		return "exit " + std::to_string(atoi(args.c_str() + at + 18));
	if (auto at = args.find("WTERMSIG(s) == "); at != std::string::npos) {
		std::string sig = args.substr(at + 15);
		sig = sig.substr(0, sig.find_first_of(" }&"));
		return "killed by " + sig;
	}
	if (auto at = args.find("WSTOPSIG(s) == "); at != std::string::npos) {
		std::string sig = args.substr(at + 15);
		return "stopped by " + sig.substr(0, sig.find_first_of(" }&"));
	}
	return "";
}

// A system call, whole: name, arguments, and what it returned.
struct Call {
	std::string name, args;
	long ret = 0;
	bool failed = false; // returned -1
	bool restarted = false;
	std::string error; // as "EAGAIN"
};

std::optional<Call>
split_call(const std::string &text)
{
	Call c;
	// strace pads short calls' results to a column: "getppid()   = 1".
	auto open = text.find('(');
	auto eq = text.rfind(" = ");
	auto close = eq == std::string::npos ? eq : text.rfind(')', eq);
	if (open == std::string::npos || close == std::string::npos || close < open)
		return std::nullopt;
	c.name = text.substr(0, open);
	c.args = text.substr(open + 1, close - open - 1);
	std::string ret = text.substr(eq + 3);
	if (ret[0] == '?') {
		c.restarted = ret.find("ERESTART") != std::string::npos;
		return c;
	}
	c.ret = strtol(ret.c_str(), nullptr, 0);
	if (ret.rfind("-1 ", 0) == 0) {
		c.failed = true;
		c.error = ret.substr(3, ret.find(' ', 3) - 3);
	}
	return c;
}

// SIGKILL's 9, from its name.
int
signal_number(const std::string &name)
{
	for (int sig = 1; sig < NSIG; ++sig)
		if (const char *abbrev = sigabbrev_np(sig);
		    abbrev != nullptr && name == std::string("SIG") + abbrev)
			return sig;
	return 0;
}

// Signals whose default action does nothing.
bool
ignored_by_default(const std::string &sig)
{
	return sig == "SIGCHLD" || sig == "SIGURG" || sig == "SIGWINCH" ||
	    sig == "SIGCONT";
}

struct Disposition {
	enum { fallback, ignore, handler } action = fallback;
	bool once = false; // SA_RESETHAND
};

// What the parse keeps of each process while it reads.
struct State {
	size_t lane = 0;
	bool alive = true;
	bool subreaper = false;
	int handler_depth = 0;
	std::map<std::string, Disposition> dispositions;
	// What a child did to them, or whether it ran exec, before its
	// parent's fork returned: the parent's copy must not undo it.
	std::set<std::string> own;
	bool execed = false;
};

class Parser {
public:
	explicit Parser(const Ending &ending) : ending_(ending) {}
	Timeline parse(const std::string &trace);

private:
	void line(pid_t pid, const std::string &rest);
	void call(pid_t pid, const Call &c, std::optional<size_t> fork_event);
	void ended(pid_t pid, Event e);
	State &state(pid_t pid);
	Event &add(EventKind kind, pid_t pid);
	pid_t parent(pid_t pid) { return t_.lanes[state(pid).lane].parent; }

	const Ending &ending_;
	Timeline t_;
	std::map<pid_t, State> states_;
	double start_ = -1, at_ = 0;
	// Calls that were interrupted by another process's line: their start,
	// and a fork's event, made where it began.
	struct Pending {
		std::string text;
		std::optional<size_t> fork_event;
	};
	std::map<pid_t, Pending> pending_;
	std::map<pid_t, pid_t> zombies_; // and their parents
	std::set<pid_t> collected_early_;
};

State &
Parser::state(pid_t pid)
{
	auto it = states_.find(pid);
	if (it != states_.end())
		return it->second;
	t_.lanes.push_back({pid, "", t_.lanes.empty() ? ending_.tracer : 0});
	State s;
	s.lane = t_.lanes.size() - 1;
	if (t_.lanes.size() == 1)
		for (const auto &sig : ending_.ignored)
			s.dispositions[sig].action = Disposition::ignore;
	return states_.emplace(pid, s).first->second;
}

Event &
Parser::add(EventKind kind, pid_t pid)
{
	Event e;
	e.kind = kind;
	e.pid = pid;
	e.ms = (at_ - start_) * 1000;
	e.in_handler = state(pid).handler_depth > 0;
	t_.events.push_back(e);
	return t_.events.back();
}

Timeline
Parser::parse(const std::string &trace)
{
	std::istringstream in(trace);
	std::string text;
	while (std::getline(in, text)) {
		char *end;
		pid_t pid = strtol(text.c_str(), &end, 10);
		double at = strtod(end, &end);
		if (pid <= 0 || at <= 0 || *end != ' ')
			continue;
		if (start_ < 0)
			start_ = at;
		at_ = at;
		line(pid, end + 1);
	}
	if (start_ < 0)
		return t_;
	double last = at_;
	if (ending_.ended_at > 0)
		at_ = std::max(at_, ending_.ended_at);
	// What /proc showed at the end of those still alive.
	for (auto &[pid, s] : states_) {
		auto p = ending_.parents.find(pid);
		Lane &lane = t_.lanes[s.lane];
		if (s.alive && p != ending_.parents.end() &&
		    p->second != lane.parent) {
			Event &e = add(EventKind::adopted, pid);
			e.other = lane.parent = p->second;
			e.text = "/proc";
		}
	}
	for (auto &[pid, s] : states_)
		if (s.alive)
			add(ending_.ended.count(pid) ? EventKind::ended
						     : EventKind::running,
			    pid);
	t_.end_ms = (std::max(last, at_) - start_) * 1000;
	return t_;
}

void
Parser::line(pid_t pid, const std::string &rest)
{
	State &s = state(pid);
	if (rest.rfind("+++ exited with ", 0) == 0) {
		Event e;
		e.kind = EventKind::exit;
		e.pid = pid;
		e.number = atoi(rest.c_str() + 16);
		ended(pid, e);
	} else if (rest.rfind("+++ killed by ", 0) == 0) {
		Event e;
		e.kind = EventKind::killed;
		e.pid = pid;
		e.text = rest.substr(14, rest.find(' ', 14) - 14);
		if (ending_.ended.count(pid) && e.text == "SIGKILL")
			return; // ended by the timeout: shown as such
		ended(pid, e);
	} else if (rest.rfind("--- SIG", 0) == 0) {
		std::string sig = rest.substr(4, rest.find(' ', 4) - 4);
		Disposition &d = s.dispositions[sig];
		Event &e = add(EventKind::signal, pid);
		e.other = atoi(field(rest, "si_pid").c_str());
		if (field(rest, "si_code") == "SI_KERNEL")
			e.other = 0;
		e.text = sig;
		if (d.action == Disposition::handler) {
			e.text += " (handler)";
			++s.handler_depth;
			if (d.once)
				d = Disposition{};
		} else if (d.action == Disposition::ignore) {
			e.text += " (ignored)";
		} else if (ignored_by_default(sig)) {
			e.text += " (default: nothing)";
		}
	} else if (rest.rfind("<... ", 0) == 0) {
		auto resumed = rest.find(" resumed>");
		auto p = pending_.find(pid);
		if (resumed == std::string::npos || p == pending_.end())
			return;
		std::string whole = p->second.text + rest.substr(resumed + 9);
		auto fork_event = p->second.fork_event;
		pending_.erase(p);
		if (auto c = split_call(whole))
			call(pid, *c, fork_event);
	} else if (auto u = rest.find(" <unfinished ...>"); u != std::string::npos) {
		Pending p;
		p.text = rest.substr(0, u);
		// A fork is shown where it began: before anything its child
		// does, which may come before the call's end.
		std::string name = p.text.substr(0, p.text.find('('));
		if (name == "clone" || name == "clone3" || name == "fork" ||
		    name == "vfork") {
			if (p.text.find("CLONE_THREAD") == std::string::npos) {
				add(EventKind::fork, pid);
				p.fork_event = t_.events.size() - 1;
			}
		}
		pending_[pid] = p;
	} else if (auto c = split_call(rest)) {
		call(pid, *c, std::nullopt);
	}
}

// A process's end: it is a zombie until its parent collects it, unless its
// parent is gone (the system's adopter collects it at once), not traced,
// or lets SIGCHLD be ignored, which has the system collect it.
void
Parser::ended(pid_t pid, Event e)
{
	State &s = state(pid);
	if (!s.alive)
		return; // exit_group was shown already
	s.alive = false;
	e.ms = (at_ - start_) * 1000;
	e.in_handler = s.handler_depth > 0;
	pid_t p = parent(pid);
	auto ps = states_.find(p);
	if (ps != states_.end() && ps->second.alive) {
		auto d = ps->second.dispositions.find("SIGCHLD");
		e.zombie = d == ps->second.dispositions.end() ||
		    d->second.action != Disposition::ignore;
	}
	if (collected_early_.count(pid))
		e.zombie = false;
	if (e.zombie)
		zombies_[pid] = p;
	// Its own zombies go to the system's adopter, which collects them.
	for (auto z = zombies_.begin(); z != zombies_.end();)
		if (z->second == pid) {
			e.reaped.push_back(z->first);
			z = zombies_.erase(z);
		} else {
			++z;
		}
	t_.events.push_back(e);
	// Its children are orphans now: the system gives them to the nearest
	// subreaper above, or to init.
	pid_t adopter = ending_.adopter;
	for (pid_t up = p; states_.count(up); up = parent(up))
		if (states_.at(up).alive && states_.at(up).subreaper) {
			adopter = up;
			break;
		}
	for (auto &[child, cs] : states_)
		if (cs.alive && t_.lanes[cs.lane].parent == pid) {
			Event &a = add(EventKind::adopted, child);
			a.other = t_.lanes[cs.lane].parent = adopter;
			a.text = "orphaned";
		}
	if (pid == t_.lanes[0].pid) {
		t_.root_ended = true;
		t_.root_status = e.kind == EventKind::exit ? e.number : 0;
		t_.root_signal =
		    e.kind == EventKind::killed ? signal_number(e.text) : 0;
	}
}

void
Parser::call(pid_t pid, const Call &c, std::optional<size_t> fork_event)
{
	State &s = state(pid);
	Lane &lane = t_.lanes[s.lane];
	const std::string &n = c.name;
	if (n == "execve" || n == "execveat") {
		if (c.failed || c.restarted)
			return;
		size_t at = c.args.find('"');
		if (at == std::string::npos)
			return;
		std::string path = unquote(c.args, at);
		lane.name = path.substr(path.rfind('/') + 1);
		add(EventKind::exec, pid).text = lane.name;
		// A handler does not survive exec; an ignored signal does.
		for (auto &[sig, d] : s.dispositions)
			if (d.action == Disposition::handler)
				d = Disposition{};
		s.handler_depth = 0;
		s.execed = true;
	} else if (n == "clone" || n == "clone3" || n == "fork" || n == "vfork") {
		if (c.args.find("CLONE_THREAD") != std::string::npos || c.restarted)
			return;
		if (!fork_event) {
			add(EventKind::fork, pid);
			fork_event = t_.events.size() - 1;
		}
		Event &e = t_.events[*fork_event];
		if (c.failed) {
			e.text = c.error;
			return;
		}
		e.other = c.ret;
		State &child = state(c.ret);
		State &me = states_.at(pid); // state() may have moved it
		Lane &cl = t_.lanes[child.lane];
		cl.parent = pid;
		if (cl.name.empty()) // the child may have run exec already
			cl.name = t_.lanes[me.lane].name;
		for (const auto &[sig, d] : me.dispositions)
			if (!child.own.count(sig) &&
			    !(child.execed && d.action == Disposition::handler))
				child.dispositions[sig] = d;
	} else if (n == "write") {
		if (c.restarted)
			return; // a signal came first: the write is made again
		Event &e = add(EventKind::write, pid);
		e.number = atoi(c.args.c_str());
		size_t at = c.args.find('"');
		if (at != std::string::npos) {
			e.text = unquote(c.args, at);
			e.truncated = c.args.compare(at, 3, "...") == 0;
			if (e.truncated)
				drop_cut_character(e.text);
		}
		e.error = c.error;
	} else if (n == "exit_group") {
		Event e;
		e.kind = EventKind::exit;
		e.pid = pid;
		e.number = atoi(c.args.c_str());
		ended(pid, e);
	} else if (n == "wait4" || n == "waitid") {
		if (c.restarted)
			return;
		pid_t child = c.ret;
		if (n == "waitid" && !c.failed)
			child = atoi(field(c.args, "si_pid").c_str());
		if (!c.failed && child == 0)
			return; // WNOHANG, and nothing had ended
		Event &e = add(EventKind::wait, pid);
		if (c.failed) {
			e.text = c.error;
			return;
		}
		e.other = child;
		e.text = status_text(c.args);
		if (n == "waitid" && e.text.empty()) {
			std::string code = field(c.args, "si_code");
			std::string st = field(c.args, "si_status");
			e.text = code == "CLD_EXITED" ? "exit " + st
						      : "killed by " + st;
		}
		// The status of the child's own end, when the wait did not ask.
		for (const auto &done : t_.events)
			if (done.pid == child && e.text.empty() &&
			    done.kind == EventKind::exit)
				e.text = "exit " + std::to_string(done.number);
			else if (done.pid == child && e.text.empty() &&
			    done.kind == EventKind::killed)
				e.text = "killed by " + done.text;
		if (e.text.rfind("stopped", 0) == 0)
			return;
		e.reaped.push_back(child);
		// The tracer may see the end after the wait that collected it.
		if (!zombies_.erase(child) && states_.count(child) &&
		    states_.at(child).alive)
			collected_early_.insert(child);
	} else if (n == "kill" || n == "tkill" || n == "tgkill") {
		Event &e = add(EventKind::kill, pid);
		std::istringstream args(c.args);
		std::string target, sig;
		std::getline(args, target, ',');
		if (n == "tgkill")
			std::getline(args, sig, ',');
		std::getline(args, sig);
		sig.erase(0, sig.find_first_not_of(' '));
		e.other = atoi(target.c_str());
		e.text = sig + (c.failed ? " " + c.error : "");
	} else if (n == "setsid") {
		add(EventKind::setsid, pid).text = c.failed ? c.error : "";
	} else if (n == "getppid") {
		if (c.ret != lane.parent && lane.parent != 0) {
			Event &e = add(EventKind::adopted, pid);
			e.other = c.ret;
			e.text = "getppid";
			t_.lanes[s.lane].parent = c.ret;
		}
	} else if (n == "fcntl" || n == "flock") {
		std::string what = c.args.substr(c.args.find(',') + 2);
		bool lock = n == "flock" || what.rfind("F_SETLK", 0) == 0 ||
		    what.rfind("F_OFD_SETLK", 0) == 0;
		if (!lock)
			return;
		Event &e = add(EventKind::lock, pid);
		e.number = atoi(c.args.c_str());
		e.text = what.find("UN") != std::string::npos ? "unlock" : "lock";
		if (c.failed)
			e.text += " " + c.error;
	} else if (n == "rt_sigaction") {
		std::string sig = c.args.substr(0, c.args.find(','));
		std::string act = c.args.substr(sig.size() + 2);
		if (act.rfind("{", 0) != 0 || c.failed)
			return; // only asked what it was
		Disposition d;
		std::string h = field(act, "sa_handler");
		d.action = h == "SIG_IGN" ? Disposition::ignore
		    : h == "SIG_DFL"	  ? Disposition::fallback
					  : Disposition::handler;
		d.once = field(act, "sa_flags").find("SA_RESETHAND") !=
		    std::string::npos;
		s.dispositions[sig] = d;
		s.own.insert(sig);
	} else if (n == "prctl") {
		if (c.args.rfind("PR_SET_CHILD_SUBREAPER, 1", 0) == 0 && !c.failed) {
			s.subreaper = true;
			add(EventKind::subreaper, pid);
		}
	} else if (n == "rt_sigreturn") {
		if (s.handler_depth > 0)
			--s.handler_depth;
	}
}

} // namespace

Timeline
parse_trace(const std::string &trace, const Ending &ending)
{
	Timeline t = Parser(ending).parse(trace);
	// An end the tracer saw after the parent's wait returned is shown
	// before it: the child had ended by then.
	for (size_t i = 0; i < t.events.size(); ++i) {
		if (t.events[i].kind != EventKind::wait || t.events[i].other <= 0)
			continue;
		for (size_t j = i + 1; j < t.events.size(); ++j) {
			Event &e = t.events[j];
			if (e.pid == t.events[i].other &&
			    (e.kind == EventKind::exit ||
				e.kind == EventKind::killed)) {
				Event moved = e;
				moved.ms = t.events[i].ms;
				t.events.erase(t.events.begin() + j);
				t.events.insert(t.events.begin() + i, moved);
				break;
			}
		}
	}
	return t;
}

const Lane *
find_lane(const Timeline &t, pid_t pid)
{
	for (const auto &l : t.lanes)
		if (l.pid == pid)
			return &l;
	return nullptr;
}

} // namespace shadeproc
