#include "trace.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>

#include "strace_lines.h"

namespace shadeproc {

namespace {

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

bool
is_fork(const std::string &name)
{
	return name == "clone" || name == "clone3" || name == "fork" ||
	    name == "vfork";
}

struct Disposition {
	enum { fallback, ignore, handler } action = fallback;
	bool once = false; // SA_RESETHAND
};

// A descriptor that is one end of a pipe.
struct End {
	bool write = false;
	bool cloexec = false;
};

// What the parse keeps of each process while it reads.
struct Process {
	Lane lane;
	bool alive = true;
	bool subreaper = false;
	int handler_depth = 0;
	std::map<std::string, Disposition> dispositions;
	// What a child did to them, or whether it ran exec, before its
	// parent's copy reached it: the copy must not undo it.
	std::set<std::string> own;
	bool execed = false;
	bool inherited = false;	     // has had its parent's copy
	std::map<int, End> pipes;    // its descriptors that are pipe ends
	std::set<int> own_fds;	     // changed before its parent's copy came
	bool stdin_inherited = true; // descriptor 0 is the one it was given
	// Its last event of its own doing, and a call it is blocked in.
	std::optional<size_t> last;
	std::optional<size_t> blocked;
	std::optional<pid_t> exiting; // the thread that called exit_group
	int exit_status = 0;	      // and what it asked for
};

class Parser {
public:
	explicit Parser(const Ending &ending) : ending_(ending) {}
	Timeline parse(const std::string &trace);

private:
	Process &process(pid_t tid);
	Process &create(pid_t pid, std::optional<pid_t> maker);
	pid_t pid_of(pid_t tid) const;
	Event &add(EventKind kind, pid_t tid, double at);
	void inherit(pid_t child, pid_t parent);

	void started(pid_t tid, const Call &c);
	void call(pid_t tid, const Call &c, double at);
	void delivered(pid_t tid, const std::string &text);
	void gone(pid_t tid, Event e);
	void ended(pid_t pid, Event e);

	void exec(pid_t pid, const Call &c);
	void forked(pid_t tid, const Call &c);
	void io(pid_t tid, const Call &c, double returned);
	void write(pid_t tid, const Call &c);
	void waited(pid_t tid, const Call &c, double returned);
	void sent(pid_t tid, const Call &c);
	void action(pid_t pid, const Call &c);
	void lock(pid_t tid, const Call &c);
	void block(pid_t tid, const Call &c);
	void unblock(pid_t tid, bool keep);
	void finish();

	const Ending &ending_;
	Timeline t_;
	std::map<pid_t, Process> procs_;
	std::vector<pid_t> order_;	 // of the processes' first appearance
	std::map<pid_t, pid_t> threads_; // and their processes
	double start_ = -1, at_ = 0;
	// A fork or a thread's start, shown where the call began: before
	// anything the new one does, which may come before the call's end.
	std::map<pid_t, size_t> forking_;
	std::map<pid_t, std::string> forking_args_;
	std::map<pid_t, size_t> writing_; // a write begun, shown there
	std::map<pid_t, pid_t> zombies_;  // and their parents
	std::set<pid_t> collected_early_;
	std::set<size_t> dropped_; // events that turned out not to be
};

pid_t
Parser::pid_of(pid_t tid) const
{
	auto t = threads_.find(tid);
	return t == threads_.end() ? tid : t->second;
}

// A thread not seen before: a thread or a child of the one process that is
// making one, if only one is, else a process whose parent its fork's return
// will tell.
Process &
Parser::process(pid_t tid)
{
	pid_t pid = pid_of(tid);
	if (auto it = procs_.find(pid); it != procs_.end())
		return it->second;
	std::optional<pid_t> maker;
	if (forking_args_.size() == 1 && !procs_.empty())
		maker = pid_of(forking_args_.begin()->first);
	if (maker &&
	    forking_args_.begin()->second.find("CLONE_THREAD") !=
		std::string::npos) {
		threads_[tid] = *maker;
		return procs_.at(*maker);
	}
	return create(pid, maker);
}

Process &
Parser::create(pid_t pid, std::optional<pid_t> maker)
{
	Process p;
	p.lane = {pid, "", procs_.empty() ? ending_.tracer : 0};
	if (procs_.empty())
		for (const auto &sig : ending_.ignored)
			p.dispositions[sig].action = Disposition::ignore;
	order_.push_back(pid);
	Process &made = procs_.emplace(pid, p).first->second;
	if (maker)
		inherit(pid, *maker);
	return made;
}

// What a fork passes on: the parent's signal actions and descriptors,
// and its program's name, where the child has not changed them already.
void
Parser::inherit(pid_t child, pid_t parent)
{
	Process &c = procs_.at(child);
	if (c.inherited)
		return;
	const Process &p = procs_.at(parent);
	c.inherited = true;
	c.lane.parent = parent;
	if (c.lane.name.empty())
		c.lane.name = p.lane.name;
	for (const auto &[sig, d] : p.dispositions)
		if (!c.own.count(sig) &&
		    !(c.execed && d.action == Disposition::handler))
			c.dispositions[sig] = d;
	for (const auto &[fd, end] : p.pipes)
		if (!c.own_fds.count(fd) && !(c.execed && end.cloexec))
			c.pipes[fd] = end;
	if (!c.own_fds.count(0))
		c.stdin_inherited = p.stdin_inherited;
}

Event &
Parser::add(EventKind kind, pid_t tid, double at)
{
	Process &p = process(tid);
	Event e;
	e.kind = kind;
	e.pid = p.lane.pid;
	e.tid = tid == e.pid ? 0 : tid;
	e.ms = (at - start_) * 1000;
	// Never before what was shown already: time goes down the rows.
	if (!t_.events.empty())
		e.ms = std::max(e.ms, t_.events.back().ms);
	e.in_handler = p.handler_depth > 0;
	t_.events.push_back(e);
	if (kind != EventKind::adopted) // not of its own doing
		p.last = t_.events.size() - 1;
	return t_.events.back();
}

Timeline
Parser::parse(const std::string &trace)
{
	for (const Record &r : read_records(trace)) {
		if (start_ < 0)
			start_ = r.at;
		at_ = r.at;
		switch (r.kind) {
		case Record::call:
			call(r.tid, r.c, r.at);
			break;
		case Record::started:
			started(r.tid, r.c);
			break;
		case Record::signal:
			delivered(r.tid, r.text);
			break;
		case Record::exited: {
			Event e;
			e.kind = EventKind::exit;
			e.outcome = {Outcome::exited, r.status, ""};
			gone(r.tid, e);
			break;
		}
		case Record::killed: {
			Event e;
			e.kind = EventKind::killed;
			e.outcome = {Outcome::killed, 0, r.text};
			if (ending_.ended.count(pid_of(r.tid)) && r.text == "SIGKILL")
				break; // ended by the timeout: shown as such
			gone(r.tid, e);
			break;
		}
		}
	}
	if (start_ >= 0)
		finish();
	std::vector<Event> kept;
	for (size_t i = 0; i < t_.events.size(); ++i)
		if (!dropped_.count(i))
			kept.push_back(t_.events[i]);
	t_.events = kept;
	for (pid_t pid : order_)
		t_.lanes.push_back(procs_.at(pid).lane);
	return t_;
}

// The end of the trace: what /proc showed of those still alive, and
// whether each still runs or was ended at the timeout.
void
Parser::finish()
{
	double last = at_;
	if (ending_.ended_at > 0)
		at_ = std::max(at_, ending_.ended_at);
	for (pid_t pid : order_) {
		Process &p = procs_.at(pid);
		auto parent = ending_.parents.find(pid);
		if (p.alive && parent != ending_.parents.end() &&
		    parent->second != p.lane.parent) {
			Event &e = add(EventKind::adopted, pid, at_);
			e.other = p.lane.parent = parent->second;
			e.how = Adoption::proc;
		}
	}
	for (pid_t pid : order_) {
		Process &p = procs_.at(pid);
		if (p.alive && p.exiting) { // its end was not seen
			Event e;
			e.kind = EventKind::exit;
			e.outcome.status = p.exit_status;
			e.tid = *p.exiting;
			ended(pid, e);
		}
		if (!p.alive)
			continue;
		std::optional<size_t> blocked = p.blocked;
		Event &e = add(ending_.ended.count(pid) ? EventKind::ended
							: EventKind::running,
		    pid, at_);
		if (blocked) {
			const Event &b = t_.events[*blocked];
			e.still_blocked = true;
			e.waits = b.waits;
			e.other = b.other;
			e.fd = b.fd;
			e.pipe_end = b.pipe_end;
			e.sleep_ms = b.sleep_ms;
			e.repeated = b.repeated;
		}
	}
	t_.end_ms = (std::max(last, at_) - start_) * 1000;
}

// A call that others' lines cut in two: a fork is shown where it began,
// and a call that may wait is drawn blocked from there.
void
Parser::started(pid_t tid, const Call &c)
{
	if (is_fork(c.name)) {
		bool thread = c.args.find("CLONE_THREAD") != std::string::npos;
		forking_args_[tid] = c.args;
		forking_[tid] = t_.events.size();
		add(thread ? EventKind::thread : EventKind::fork, tid, c.began);
		return;
	}
	if (c.name == "write") {
		// Before what it lets others do: a read of its bytes.
		writing_[tid] = t_.events.size();
		write(tid, c);
		return;
	}
	block(tid, c);
}

// The calls that wait, as far as their arguments tell at their start.
void
Parser::block(pid_t tid, const Call &c)
{
	Process &p = process(tid);
	std::vector<std::string> a = arguments(c.args);
	Event b;
	b.kind = EventKind::blocked;
	if (c.name == "wait4" || c.name == "waitid") {
		b.waits = Waits::child;
		b.other = c.name == "wait4" ? atoi(a[0].c_str())
		    : a[0] == "P_PID" ? atoi(a.size() > 1 ? a[1].c_str() : "0")
				      : -1;
		if (b.other <= 0)
			b.other = -1;
	} else if (c.name == "read") {
		b.fd = atoi(a[0].c_str());
		if (!p.pipes.count(b.fd) && !(b.fd == 0 && p.stdin_inherited))
			return;
		b.waits = Waits::input;
	} else if (c.name == "nanosleep" || c.name == "clock_nanosleep") {
		std::string when = c.name == "nanosleep" ? a[0]
		    : a.size() > 2			 ? a[2]
							 : "";
		if (c.name == "clock_nanosleep" && a.size() > 1 &&
		    a[1] == "TIMER_ABSTIME")
			return;
		b.waits = Waits::sleep;
		b.sleep_ms = atol(field(when, "tv_sec").c_str()) * 1000 +
		    atol(field(when, "tv_nsec").c_str()) / 1000000;
		// A sleep after a sleep of the same length, with nothing
		// between them, goes on the same stretch.
		if (p.last && !dropped_.count(*p.last)) {
			Event &last = t_.events[*p.last];
			if (last.kind == EventKind::blocked &&
			    last.waits == Waits::sleep &&
			    last.sleep_ms == b.sleep_ms && last.tid == b.tid) {
				last.repeated = true;
				p.blocked = *p.last;
				return;
			}
		}
	} else if (c.name == "pause" || c.name == "rt_sigsuspend") {
		b.waits = Waits::signal;
	} else {
		return;
	}
	Event &e = add(EventKind::blocked, tid, c.began);
	e.pipe_end = b.waits == Waits::input && p.pipes.count(b.fd) > 0;
	e.waits = b.waits;
	e.other = b.other;
	e.fd = b.fd;
	e.sleep_ms = b.sleep_ms;
	p.blocked = t_.events.size() - 1;
}

// A blocked call has returned; keep tells whether it really waited, as far
// as its whole arguments tell.
void
Parser::unblock(pid_t tid, bool keep)
{
	Process &p = process(tid);
	if (!p.blocked)
		return;
	if (!keep)
		dropped_.insert(*p.blocked);
	p.blocked.reset();
}

bool
waits_by_nature(const std::string &n)
{
	return n == "wait4" || n == "waitid" || n == "read" || n == "pause" ||
	    n == "nanosleep" || n == "clock_nanosleep" || n == "rt_sigsuspend";
}

void
Parser::call(pid_t tid, const Call &c, double at)
{
	const std::string &n = c.name;
	if (!c.returned && !c.restarted && n != "exit_group")
		return; // cut by the process's end: still in it
	// The time a call that may have waited returned.
	double returned = std::max(at, c.began + c.took);
	// What a call did is shown when it returned, but a write, shown
	// when it began: before what it let another process read.
	if (n != "write")
		at_ = returned;
	if (!process(tid).blocked && c.took * 1000 >= gap_ms && waits_by_nature(n))
		block(tid, c); // it waited, with nobody else's line between
	if (is_fork(n)) {
		forked(tid, c);
	} else if (n == "execve" || n == "execveat") {
		exec(pid_of(tid), c);
	} else if (n == "write" || n == "read" || n == "pipe" || n == "pipe2" ||
	    n == "close" || n == "close_range" || n == "dup2" || n == "dup3") {
		io(tid, c, returned);
	} else if (n == "exit_group") {
		// It ends as strace sees it gone, which an injection may
		// delay: then its threads end with it, unshown.
		process(tid).exiting = tid;
		process(tid).exit_status = atoi(c.args.c_str());
	} else if (n == "wait4" || n == "waitid") {
		waited(tid, c, returned);
	} else if (n == "kill" || n == "tkill" || n == "tgkill") {
		sent(tid, c);
	} else if (n == "setsid") {
		add(EventKind::setsid, tid, at_).error = c.error;
	} else if (n == "getppid") {
		Process &p = process(tid);
		if (c.ret != p.lane.parent && p.lane.parent != 0) {
			Event &e = add(EventKind::adopted, tid, at_);
			e.other = c.ret;
			e.how = Adoption::getppid;
			p.lane.parent = c.ret;
		}
	} else if (n == "fcntl" || n == "flock") {
		lock(tid, c);
	} else if (n == "rt_sigaction") {
		action(pid_of(tid), c);
	} else if (n == "prctl") {
		if (c.args.rfind("PR_SET_CHILD_SUBREAPER, 1", 0) == 0 && !c.failed) {
			process(tid).subreaper = true;
			add(EventKind::subreaper, tid, at_);
		}
	} else if (n == "rt_sigreturn") {
		if (Process &p = process(tid); p.handler_depth > 0)
			--p.handler_depth;
	}
	// Returned: a sleep's stretch ends at the process's next event.
	process(tid).blocked.reset();
}

void
Parser::exec(pid_t pid, const Call &c)
{
	if (c.failed || c.restarted)
		return;
	size_t at = c.args.find('"');
	if (at == std::string::npos)
		return;
	Process &p = process(pid);
	std::string path = unquote(c.args, at);
	p.lane.name = path.substr(path.rfind('/') + 1);
	add(EventKind::exec, pid, at_).program = p.lane.name;
	// A handler does not survive exec; an ignored signal does, and so
	// does a descriptor not marked close-on-exec.
	for (auto &[sig, d] : p.dispositions)
		if (d.action == Disposition::handler)
			d = Disposition{};
	std::erase_if(p.pipes, [](const auto &fd) { return fd.second.cloexec; });
	p.handler_depth = 0;
	p.execed = true;
}

void
Parser::forked(pid_t tid, const Call &c)
{
	bool thread = c.args.find("CLONE_THREAD") != std::string::npos;
	std::optional<size_t> made;
	if (auto f = forking_.find(tid); f != forking_.end()) {
		made = f->second;
		forking_.erase(f);
		forking_args_.erase(tid);
	}
	if (c.restarted) {
		if (made)
			dropped_.insert(*made); // it is made again
		return;
	}
	if (!made) {
		add(thread ? EventKind::thread : EventKind::fork, tid, at_);
		made = t_.events.size() - 1;
	}
	Event &e = t_.events[*made];
	if (c.failed) {
		e.error = c.error;
		return;
	}
	e.other = c.ret;
	pid_t pid = pid_of(tid);
	if (thread) {
		// Taken for a process of its own, if it came first while
		// others forked too: its events go to its process's lane.
		if (procs_.count(c.ret) && c.ret != pid) {
			for (auto &ev : t_.events)
				if (ev.pid == c.ret) {
					ev.pid = pid;
					ev.tid = c.ret;
				}
			procs_.erase(c.ret);
			std::erase(order_, c.ret);
		}
		threads_[c.ret] = pid;
		return;
	}
	if (!procs_.count(c.ret))
		create(c.ret, pid);
	inherit(c.ret, pid);
}

void
Parser::io(pid_t tid, const Call &c, double returned)
{
	Process &p = process(tid);
	const std::string &n = c.name;
	std::vector<std::string> a = arguments(c.args);
	int fd = atoi(a[0].c_str());
	// Before its parent's copy: what it does to its descriptors stays.
	auto touch = [&](int d) {
		if (!p.inherited)
			p.own_fds.insert(d);
	};
	if (n == "write") {
		auto begun = writing_.find(tid);
		if (begun != writing_.end()) {
			size_t at = begun->second;
			writing_.erase(begun);
			if (c.restarted)
				dropped_.insert(at);
			else
				t_.events[at].error = c.error;
			return;
		}
		if (!c.restarted) // else a signal came first: it is made again
			write(tid, c);
	} else if (n == "read") {
		bool shown = p.pipes.count(fd) || (fd == 0 && p.stdin_inherited);
		if (!shown || c.restarted)
			return; // if restarted, it waited until a signal came
		Event &e = add(EventKind::read, tid, returned);
		e.fd = fd;
		e.pipe_end = p.pipes.count(fd) > 0;
		if (c.failed)
			e.error = c.error;
		else if (size_t at = c.args.find('"'); at != std::string::npos)
			e.data = unquote(c.args, at, &e.cut);
	} else if (n == "pipe" || n == "pipe2") {
		Event &e = add(EventKind::pipe, tid, at_);
		if (c.failed) {
			e.error = c.error;
			return;
		}
		std::string ends = a[0];
		e.fd = atoi(ends.c_str() + 1);
		e.fd2 = atoi(ends.c_str() + ends.find(',') + 1);
		bool cloexec =
		    a.size() > 1 && a[1].find("O_CLOEXEC") != std::string::npos;
		p.pipes[e.fd] = {false, cloexec};
		p.pipes[e.fd2] = {true, cloexec};
		touch(e.fd);
		touch(e.fd2);
	} else if (n == "close") {
		touch(fd);
		if (fd == 0)
			p.stdin_inherited = false;
		auto end = p.pipes.find(fd);
		if (end == p.pipes.end() || c.failed)
			return;
		Event &e = add(EventKind::close, tid, at_);
		e.fd = fd;
		e.pipe_end = true;
		e.write_end = end->second.write;
		p.pipes.erase(end);
	} else if (n == "close_range") {
		// Closed together, and not shown: the descriptors of a
		// process that starts afresh, such as a daemon's.
		unsigned last =
		    strtoul(a.size() > 1 ? a[1].c_str() : "0", nullptr, 0);
		std::erase_if(p.pipes, [&](const auto &end) {
			return end.first >= fd && unsigned(end.first) <= last;
		});
		if (fd == 0)
			p.stdin_inherited = false;
	} else if (n == "dup2" || n == "dup3") {
		if (c.failed || a.size() < 2)
			return;
		int to = atoi(a[1].c_str());
		touch(to);
		if (to == 0)
			p.stdin_inherited = false;
		auto end = p.pipes.find(fd);
		if (end == p.pipes.end()) {
			p.pipes.erase(to);
			return;
		}
		if (to == fd)
			return; // a descriptor onto itself: nothing changes
		Event &e = add(EventKind::dup, tid, at_);
		e.fd = fd;
		e.fd2 = to;
		e.pipe_end = true;
		e.write_end = end->second.write;
		p.pipes[to] = {end->second.write,
		    n == "dup3" && a.size() > 2 &&
			a[2].find("O_CLOEXEC") != std::string::npos};
	}
}

void
Parser::write(pid_t tid, const Call &c)
{
	Event &e = add(EventKind::write, tid, at_);
	e.fd = atoi(c.args.c_str());
	if (size_t at = c.args.find('"'); at != std::string::npos)
		e.data = unquote(c.args, at, &e.cut);
	e.error = c.error;
}

void
Parser::waited(pid_t tid, const Call &c, double returned)
{
	if (c.restarted) {
		unblock(tid, true);
		return;
	}
	bool nohang = c.args.find("WNOHANG") != std::string::npos;
	pid_t child = c.ret;
	if (c.name == "waitid" && !c.failed)
		child = atoi(field(c.args, "si_pid").c_str());
	unblock(tid, !nohang);
	if (!c.failed && child == 0)
		return; // WNOHANG, and nothing had ended
	Event &e = add(EventKind::wait, tid, returned);
	if (c.failed) {
		e.error = c.error;
		return;
	}
	e.other = child;
	bool known = wait_status(c.args, e.outcome);
	if (c.name == "waitid" && !known) {
		std::string code = field(c.args, "si_code");
		std::string st = field(c.args, "si_status");
		known = true;
		if (code == "CLD_EXITED")
			e.outcome = {Outcome::exited, atoi(st.c_str()), ""};
		else
			e.outcome = {code == "CLD_STOPPED" ? Outcome::stopped
							   : Outcome::killed,
			    0, st};
	}
	// The status of the child's own end, when the wait did not ask.
	for (size_t i = 0; !known && i + 1 < t_.events.size(); ++i) {
		const Event &done = t_.events[i];
		if (done.pid == child &&
		    (done.kind == EventKind::exit ||
			done.kind == EventKind::killed)) {
			e.outcome = done.outcome;
			known = true;
		}
	}
	if (e.outcome.how == Outcome::stopped) {
		dropped_.insert(t_.events.size() - 1);
		return;
	}
	e.reaped.push_back(child);
	// The tracer may see the end after the wait that collected it.
	if (!zombies_.erase(child) && procs_.count(child) && procs_.at(child).alive)
		collected_early_.insert(child);
}

void
Parser::sent(pid_t tid, const Call &c)
{
	std::vector<std::string> a = arguments(c.args);
	Event &e = add(EventKind::kill, tid, at_);
	e.other = atoi(a[0].c_str());
	e.signal = c.name == "tgkill" ? (a.size() > 2 ? a[2] : "")
				      : (a.size() > 1 ? a[1] : "");
	e.error = c.error;
}

void
Parser::lock(pid_t tid, const Call &c)
{
	std::string what = c.args.substr(c.args.find(',') + 2);
	bool lock = c.name == "flock" || what.rfind("F_SETLK", 0) == 0 ||
	    what.rfind("F_OFD_SETLK", 0) == 0;
	if (!lock)
		return;
	Event &e = add(EventKind::lock, tid, at_);
	e.fd = atoi(c.args.c_str());
	e.unlock = what.find("UN") != std::string::npos;
	e.error = c.error;
}

void
Parser::action(pid_t pid, const Call &c)
{
	std::string sig = c.args.substr(0, c.args.find(','));
	std::string act = c.args.substr(sig.size() + 2);
	if (act.rfind("{", 0) != 0 || c.failed)
		return; // only asked what it was
	Disposition d;
	std::string h = field(act, "sa_handler");
	d.action = h == "SIG_IGN" ? Disposition::ignore
	    : h == "SIG_DFL"	  ? Disposition::fallback
				  : Disposition::handler;
	d.once = field(act, "sa_flags").find("SA_RESETHAND") != std::string::npos;
	Process &p = process(pid);
	p.dispositions[sig] = d;
	if (!p.inherited)
		p.own.insert(sig);
}

void
Parser::delivered(pid_t tid, const std::string &text)
{
	Process &p = process(tid);
	std::string sig = text.substr(0, text.find(' '));
	Disposition &d = p.dispositions[sig];
	Event &e = add(EventKind::signal, tid, at_);
	e.other = atoi(field(text, "si_pid").c_str());
	if (field(text, "si_code") == "SI_KERNEL")
		e.other = 0;
	e.signal = sig;
	if (d.action == Disposition::handler) {
		e.fate = Fate::handler;
		++p.handler_depth;
		if (d.once)
			d = Disposition{};
	} else if (d.action == Disposition::ignore) {
		e.fate = Fate::ignored;
	} else {
		e.fate = ignored_by_default(sig) ? Fate::nothing : Fate::ends;
	}
}

// An end strace reported: a thread's, or its process's.
void
Parser::gone(pid_t tid, Event e)
{
	pid_t pid = pid_of(tid);
	Process &p = process(pid);
	if (tid != pid) {
		if (p.alive && !p.exiting)
			add(EventKind::thread_end, tid, at_).other = tid;
		return;
	}
	if (p.exiting)
		e.tid = *p.exiting;
	ended(pid, e);
}

// A process's end: it is a zombie until its parent collects it, unless its
// parent is gone (the system's adopter collects it at once), not traced,
// or lets SIGCHLD be ignored, which has the system collect it.
void
Parser::ended(pid_t pid, Event e)
{
	Process &p = process(pid);
	if (!p.alive)
		return; // exit_group was shown already
	p.alive = false;
	e.pid = pid;
	e.tid = e.tid == pid ? 0 : e.tid;
	e.ms = (at_ - start_) * 1000;
	e.in_handler = p.handler_depth > 0;
	pid_t parent = p.lane.parent;
	auto ps = procs_.find(parent);
	if (ps != procs_.end() && ps->second.alive) {
		auto d = ps->second.dispositions.find("SIGCHLD");
		e.zombie = d == ps->second.dispositions.end() ||
		    d->second.action != Disposition::ignore;
	}
	if (collected_early_.count(pid))
		e.zombie = false;
	if (e.zombie)
		zombies_[pid] = parent;
	// Its own zombies go to the system's adopter, which collects them.
	for (auto z = zombies_.begin(); z != zombies_.end();)
		if (z->second == pid) {
			e.reaped.push_back(z->first);
			z = zombies_.erase(z);
		} else {
			++z;
		}
	p.blocked.reset();
	t_.events.push_back(e);
	p.last = t_.events.size() - 1;
	// Its children are orphans now: the system gives them to the nearest
	// subreaper above, or to init.
	pid_t adopter = ending_.adopter;
	for (pid_t up = parent; procs_.count(up); up = procs_.at(up).lane.parent)
		if (procs_.at(up).alive && procs_.at(up).subreaper) {
			adopter = up;
			break;
		}
	for (pid_t child : order_) {
		Process &c = procs_.at(child);
		if (c.alive && c.lane.parent == pid) {
			Event &a = add(EventKind::adopted, child, at_);
			a.other = c.lane.parent = adopter;
			a.how = Adoption::orphaned;
		}
	}
	if (pid == order_[0]) {
		t_.root_ended = true;
		t_.root_status = e.kind == EventKind::exit ? e.outcome.status : 0;
		t_.root_signal = e.kind == EventKind::killed
		    ? signal_number(e.outcome.signal)
		    : 0;
	}
}

// An end the tracer saw after the parent's wait returned is shown before
// it, at the wait's time: the child had ended by then.
void
move_ends_before_waits(std::vector<Event> &events)
{
	for (size_t i = 0; i < events.size(); ++i) {
		if (events[i].kind != EventKind::wait || events[i].other <= 0)
			continue;
		for (size_t j = i + 1; j < events.size(); ++j) {
			Event &e = events[j];
			if (e.pid == events[i].other &&
			    (e.kind == EventKind::exit ||
				e.kind == EventKind::killed)) {
				Event moved = e;
				moved.ms = events[i].ms;
				events.erase(events.begin() + j);
				events.insert(events.begin() + i, moved);
				break;
			}
		}
	}
}

// A SIGCHLD that nobody handles is queued only because the parent is
// traced: run alone, the kernel discards it as the child ends.  It is
// drawn there.
void
move_unhandled_sigchld(std::vector<Event> &events)
{
	for (size_t i = 0; i < events.size(); ++i) {
		Event &s = events[i];
		if (s.kind != EventKind::signal || s.signal != "SIGCHLD" ||
		    s.fate == Fate::handler || s.fate == Fate::discarded ||
		    s.other <= 0)
			continue;
		std::optional<size_t> end;
		for (size_t j = 0; j < i; ++j)
			if (events[j].pid == s.other &&
			    (events[j].kind == EventKind::exit ||
				events[j].kind == EventKind::killed))
				end = j;
		if (!end)
			continue;
		Event moved = s;
		moved.fate = Fate::discarded;
		moved.ms = events[*end].ms;
		moved.in_handler = false;
		events.erase(events.begin() + i);
		events.insert(events.begin() + *end + 1, moved);
	}
}

// A blocked call whose return is the next thing that happens, soon after,
// is drawn as its return alone: nothing waited on it.
void
drop_brief_blocks(std::vector<Event> &events)
{
	std::vector<Event> kept;
	for (size_t i = 0; i < events.size(); ++i) {
		const Event &b = events[i];
		if (b.kind == EventKind::blocked && i + 1 < events.size() &&
		    events[i + 1].pid == b.pid && events[i + 1].tid == b.tid &&
		    events[i + 1].ms - b.ms < gap_ms)
			continue;
		kept.push_back(b);
	}
	events = kept;
}

// Blocked calls begun at once by several processes, with nothing between
// them, began in an order that only tracing decides: they are shown in
// the order of their lanes.
void
order_blocked_starts(std::vector<Event> &events, const std::vector<Lane> &lanes)
{
	auto lane = [&](pid_t pid) {
		for (size_t i = 0; i < lanes.size(); ++i)
			if (lanes[i].pid == pid)
				return i;
		return lanes.size();
	};
	for (size_t i = 0; i < events.size();) {
		size_t j = i;
		while (j < events.size() && events[j].kind == EventKind::blocked &&
		    events[j].ms - events[i].ms < 1)
			++j;
		if (j > i + 1) {
			double first = events[i].ms;
			// A few at most: an insertion sort keeps their order
			// where their lanes do not decide it.
			for (size_t k = i + 1; k < j; ++k)
				for (size_t m = k; m > i &&
				     lane(events[m].pid) < lane(events[m - 1].pid);
				     --m)
					std::swap(events[m], events[m - 1]);
			for (size_t k = i; k < j; ++k) // begun together
				events[k].ms = first;
		}
		i = std::max(j, i + 1);
	}
}

} // namespace

Timeline
parse_trace(const std::string &trace, const Ending &ending)
{
	Timeline t = Parser(ending).parse(trace);
	move_ends_before_waits(t.events);
	drop_brief_blocks(t.events);
	move_unhandled_sigchld(t.events);
	order_blocked_starts(t.events, t.lanes);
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
