#include "running.h"

#include <algorithm>
#include <filesystem>

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "confinement.h"
#include "failures.h"
#include "procfs.h"
#include "sandbox.h"
#include "session.h"

extern char **environ;

namespace shadeproc {

std::vector<std::string>
manual_pages()
{
	std::vector<std::string> pages;
	for (const auto &e : std::filesystem::directory_iterator(
		 std::string(SHADEPROC_SOURCE_TREE) + "/man"))
		pages.push_back(e.path().filename());
	std::sort(pages.begin(), pages.end());
	return pages;
}

std::string
bin(const std::string &program)
{
	return std::string(SHADEPROC_BIN_DIR) + "/" + program;
}

Installed::Installed() : dir_("/var/tmp")
{
	chmod(dir_.path().c_str(), 0755);
	for (const char *p : programs)
		std::filesystem::copy_file(bin(p), dir_ / p);
	std::filesystem::copy_file(bin("shadeproc"), dir_ / "shadeproc");
}

std::vector<std::string>
Result::texts() const
{
	std::vector<std::string> t;
	for (const auto &l : lines)
		t.push_back(l.text);
	return t;
}

std::optional<int>
Result::orphan_status(pid_t p) const
{
	for (const auto &o : orphans)
		if (o.pid == p)
			return o.status;
	return std::nullopt;
}

// Collects the child which (-1: any) once it ends; none on timeout or when
// there is no such child.
static std::optional<Ended>
wait_for(pid_t which, double timeout)
{
	std::optional<Ended> ended;
	poll_until(
	    [&] {
		    int status;
		    pid_t r = waitpid(which, &status, WNOHANG);
		    if (r > 0)
			    ended = Ended{r, status};
		    return r != 0 && !(r == -1 && errno == EINTR);
	    },
	    timeout);
	return ended;
}

std::string
describe(std::optional<int> status)
{
	if (!status)
		return "timed out";
	if (WIFEXITED(*status))
		return "exit " + std::to_string(WEXITSTATUS(*status));
	if (WIFSIGNALED(*status))
		return "signal " + std::to_string(WTERMSIG(*status));
	return "status " + std::to_string(*status);
}

pid_t
id_after(const std::string &line, const std::string &prefix)
{
	const char *digits = line.c_str() + prefix.size();
	char *end;
	long id;
	if (line.rfind(prefix, 0) != 0 || !isdigit((unsigned char)*digits) ||
	    (id = strtol(digits, &end, 10)) <= 0 || id > 0x7fffffff) {
		ADD_FAILURE()
		    << "no id after \"" << prefix << "\" in \"" << line << "\"";
		return -1;
	}
	return pid_t(id);
}

pid_t
id_in(const std::vector<std::string> &lines, const std::string &prefix)
{
	for (const auto &l : lines)
		if (l.rfind(prefix, 0) == 0)
			return id_after(l, prefix);
	ADD_FAILURE() << "no line starts with \"" << prefix << "\" in "
		      << testing::PrintToString(lines);
	return -1;
}

std::optional<Ended>
wait_any(double timeout)
{
	// strace, once the faults it made are over, is no child the test
	// waits for: it is collected and passed over.
	const double deadline = now() + timeout;
	for (;;) {
		siginfo_t info = {};
		poll_until(
		    [&] {
			    return waitid(P_ALL, 0, &info,
				       WEXITED | WNOWAIT | WNOHANG) == -1 ||
				info.si_pid != 0;
		    },
		    std::max(0.0, deadline - now()));
		if (info.si_pid == 0)
			return std::nullopt;
		bool tracer = read_file("/proc/" + std::to_string(info.si_pid) +
				  "/comm") == "strace\n";
		auto ended = wait_for(info.si_pid, 0);
		if (!tracer || !ended)
			return ended;
	}
}

std::optional<int>
wait_exit(pid_t pid, double timeout)
{
	auto ended = wait_for(pid, timeout);
	return ended ? std::optional<int>(ended->status) : std::nullopt;
}

std::string
to_string(Output output)
{
	switch (output) {
	case Output::terminal:
		return "OnTerminal";
	case Output::file:
		return "Redirected";
	case Output::full:
		return "ToAFullDevice";
	}
	return "?";
}

Result
run_with_output(const Launch &launch, Output output, double timeout)
{
	switch (output) {
	case Output::terminal:
		return run_on_pty(launch, timeout);
	case Output::file:
		return run_redirected(launch, timeout);
	case Output::full:
		break;
	}
	return run_redirected(launch, timeout, "/dev/full");
}

namespace {

// What a runner's helper process, or the program's process before it
// execs, tells the test.
struct Message {
	enum Kind { started, ended, orphan, failed, tracer } kind;
	pid_t pid;
	int status;	// for failed: the error number
	char what[160]; // for failed: the step that failed
};

void
send(int fd, Message::Kind kind, pid_t pid, int status = 0, const char *what = "")
{
	Message m{kind, pid, status, {}};
	strncpy(m.what, what, sizeof(m.what) - 1);
	(void)!::write(fd, &m, sizeof(m));
}

// Everything the exec'd program needs, prepared before the fork so that
// the child has little more to do than call execve.
struct Prepared {
	std::vector<std::string> env_strings;
	std::vector<char *> envp;
	std::vector<char *> argv;
	std::string procs;
	// strace's command line, to which the child adds its own id.
	std::vector<std::string> tracer_strings;
	std::vector<char *> tracer;
	char traced_pid[16] = "";

	explicit Prepared(const Launch &l)
	{
		// What the launch sets replaces what it inherits: with both,
		// getenv would find the inherited one.
		auto set_by_launch = [&](const char *e) {
			const char *eq = strchr(e, '=');
			size_t n = eq != nullptr ? size_t(eq - e) + 1 : strlen(e);
			return std::any_of(l.env.begin(), l.env.end(),
			    [&](const std::string &s) {
				    return s.compare(0, n, e, n) == 0;
			    });
		};
		for (char **e = environ; *e != nullptr; ++e)
			if ((!l.interpose || strncmp(*e, "LD_PRELOAD=", 11) != 0) &&
			    !set_by_launch(*e))
				env_strings.emplace_back(*e);
		for (const auto &e : l.env)
			env_strings.push_back(e);
		if (l.interpose)
			env_strings.push_back("LD_PRELOAD=" + interposer());
		for (auto &e : env_strings)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		argv.push_back(const_cast<char *>(l.program.c_str()));
		for (const auto &a : l.args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		if (l.processes && l.processes->cgroup)
			procs = l.processes->cgroup->dir() + "/cgroup.procs";
		if (l.faults.empty())
			return;
		// The marker call comes first: once it fails, strace has
		// the process (see trace_faults).
		std::string calls = marker_call;
		tracer_strings = {on_path("strace"), "-f", "-qq", "-o", "/dev/null",
		    "-e", "inject=" + calls + ":error=ENOTBLK:when=1"};
		for (const auto &rule : l.faults) {
			tracer_strings.push_back("-e");
			tracer_strings.push_back("inject=" + rule);
			calls += "," + rule.substr(0, rule.find(':'));
		}
		tracer_strings.insert(
		    tracer_strings.begin() + 5, {"-e", "trace=" + calls});
		tracer_strings.push_back("-p");
		for (auto &a : tracer_strings)
			tracer.push_back(a.data());
		tracer.push_back(traced_pid);
		tracer.push_back(nullptr);
	}

	// A call no program makes, with no effect.
	static constexpr const char *marker_call = "getcpu";
};

// The rest of the launch goes on as PID 1 of a new PID namespace, with a
// /proc of its own; the process left outside waits for it and ends as it
// ends, as unshare --fork does.
template <class Fail>
[[noreturn]] void
wait_as_pid_one_ends(const std::function<int(int)> &rest, Fail fail)
{
	Sandboxed pid_one = start_sandbox({.as_ordinary_user = false,
					      .pid_one = true,
					      .own_network = false,
					      .private_tmp = false},
	    rest);
	if (!pid_one) {
		errno = 0;
		fail(pid_one.error().c_str());
	}
	close_range(3, ~0U, 0); // the report too: PID 1 tells what fails
	int status = pid_one.wait().value_or(0);
	if (WIFSIGNALED(status)) {
		sigset_t all;
		sigfillset(&all);
		sigprocmask(SIG_UNBLOCK, &all, nullptr);
		signal(WTERMSIG(status), SIG_DFL);
		raise(WTERMSIG(status));
	}
	_exit(WEXITSTATUS(status));
}

// Starts strace on this process, outside its tree (a grandchild that its
// parent leaves to whoever adopts orphans) and with none of its
// descriptors, so that it holds no terminal and is no child that the
// program could wait for.  strace starts only once this process has
// collected its parent, so that the wait is not one of the calls it
// faults; this returns once strace has the process, which the marker call
// shows by failing.
template <class Fail>
void
trace_faults(Prepared &p, int report, Fail fail)
{
	snprintf(p.traced_pid, sizeof(p.traced_pid), "%d", int(getpid()));
	prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY); // where Yama asks for it
	int go[2];				   // closed at the exec
	if (pipe2(go, O_CLOEXEC) == -1)
		fail("a pipe for strace");
	pid_t between = fork();
	if (between == 0) {
		pid_t tracer = fork();
		if (tracer == 0) {
			char c;
			setsid();
			int null = open("/dev/null", O_RDWR);
			for (int fd = 0; fd < 3; ++fd)
				dup2(null, fd);
			if (read(go[0], &c, 1) != 1)
				_exit(1);
			close_range(3, ~0U, 0);
			// None of what the program is to inherit.
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			for (int sig = 1; sig < NSIG; ++sig)
				signal(sig, SIG_DFL);
			execv(p.tracer[0], p.tracer.data());
			_exit(127);
		}
		if (report >= 0 && tracer > 0)
			send(report, Message::tracer, tracer);
		_exit(tracer == -1 ? errno : 0);
	}
	int status = 0;
	if (between == -1)
		fail("fork for strace");
	// (With SIGCHLD ignored it is gone by itself.)
	while (waitpid(between, &status, 0) == -1 && errno != ECHILD)
		if (errno != EINTR)
			fail("waiting for strace to start");
	if (status != 0) {
		errno = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
		fail("fork for strace");
	}
	if (write(go[1], "", 1) != 1)
		fail("starting strace");
	const double deadline = now() + 10;
	while (syscall(SYS_getcpu, nullptr, nullptr, nullptr) != -1 ||
	    errno != ENOTBLK)
		if (now() > deadline)
			fail("strace never took the program");
}

// In a forked child: puts in, out and err on 0, 1 and 2, closes everything
// else, applies the launch's limits and starts the program.  A step that
// fails is told on report, if any, and ends the child with 126; a failed
// exec with 127.
[[noreturn]] void
exec_program(
    const Launch &l, Prepared &p, int in, int out, int err, int report = -1)
{
	auto fail = [&](const char *what, int code = 126) {
		if (report >= 0)
			send(report, Message::failed, getpid(), errno, what);
		_exit(code);
	};
	// Lifted clear of 0-2 first; the report closes at the exec.
	if (report >= 0 && report < 10 &&
	    (report = fcntl(report, F_DUPFD_CLOEXEC, 10)) == -1)
		_exit(126);
	int fds[3] = {in, out, err};
	for (int i = 0; i < 3; ++i)
		if ((fds[i] = fcntl(fds[i], F_DUPFD, 10)) == -1)
			fail("fcntl F_DUPFD");
	for (int i = 0; i < 3; ++i)
		if (dup2(fds[i], i) == -1)
			fail("dup2");
	if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == -1)
		fail("close_range");
	if (!p.procs.empty() && !write_once(p.procs, "0\n"))
		fail("joining the pids cgroup");
	// Before the extra descriptors, which may lie above the old limit.
	if (l.nofile) {
		rlimit r{rlim_t(*l.nofile), rlim_t(*l.nofile)};
		if (setrlimit(RLIMIT_NOFILE, &r) == -1)
			fail("setrlimit RLIMIT_NOFILE");
	}
	for (int fd : l.extra_fds) {
		int null = open("/dev/null", O_RDWR);
		if (null == -1 || (null != fd && dup2(null, fd) == -1))
			fail("an extra descriptor");
		if (null != fd) // open may have put it in place itself
			close(null);
	}
	if (l.uid) {
		if (setgroups(0, nullptr) == -1 || setgid(*l.uid) == -1 ||
		    setuid(*l.uid) == -1)
			fail("setting the ids");
	}
	// In a user namespace of its own RLIMIT_NPROC counts only this
	// tree, and binds even the root of the namespace.
	if (l.processes && !l.processes->cgroup &&
	    (!enter_user_namespace(own_ids()).empty() ||
		!set_limits({.processes = rlim_t(l.processes->max)}).empty()))
		fail("limiting the processes");
	// The rest, as PID 1 of a namespace of its own or as it is.
	auto rest = [&](int) -> int {
		if (l.cwd_fd >= 0 && fchdir(l.cwd_fd) == -1)
			fail("fchdir");
		if (l.umask)
			umask(*l.umask);
		if (l.ended_child) {
			siginfo_t info;
			pid_t child = fork();
			if (child == 0)
				_exit(0);
			if (child == -1 ||
			    waitid(P_PID, child, &info, WEXITED | WNOWAIT) == -1)
				fail("leaving an ended child");
		}
		if (l.session != Launch::Session::inherited && setsid() == -1)
			fail("setsid");
		if (l.session == Launch::Session::terminal &&
		    ioctl(0, TIOCSCTTY, 0) == -1)
			fail("TIOCSCTTY");
		signal(SIGPIPE, SIG_DFL);
		for (int sig : l.ignored)
			signal(sig, SIG_IGN);
		sigset_t mask;
		sigemptyset(&mask);
		for (int sig : l.blocked)
			sigaddset(&mask, sig);
		sigprocmask(SIG_SETMASK, &mask, nullptr);
		// Last, so that the faults meet the program's own calls alone.
		if (!l.faults.empty())
			trace_faults(p, report, fail);
		execve(p.argv[0], p.argv.data(), p.envp.data());
		fail("execve", 127);
		return 127;
	};
	if (l.pid_one)
		wait_as_pid_one_ends(rest, fail);
	_exit(rest(-1));
}

// Kills pid and everything below it, the deepest first, so that nothing
// is left to be adopted.  Each is stopped first, so that it makes no new
// children meanwhile, and goes only once what it has adopted has gone
// too.
void
kill_tree(pid_t pid)
{
	signal_process(pid, SIGSTOP, true);
	poll_until(
	    [&] {
		    auto kids = children_of(pid);
		    for (pid_t child : kids)
			    kill_tree(child);
		    return kids.empty();
	    },
	    5);
	signal_process(pid, SIGKILL, true);
}

void
wake(int)
{
}

// Where a run's output goes: a new pseudo-terminal, whose session the
// helper leads, or a file, with standard error into a pipe.
struct Terminal {
	Fd master, slave; // slave: held until the program has it
	std::string slave_name;
};
struct Redirection {
	Fd file, out, in;
	Pipe err;
};

// The one core of both runners.  A helper, a child subreaper that every
// descendant of the program stays below, starts the program and tells the
// test of it and of every process it collects; the test reads the output
// meanwhile.  The run is over once the output is done and the program
// has ended (on a terminal), or the helper has collected every process
// (redirected); on a timeout the whole tree is killed.
Result
run(const Launch &launch, double timeout,
    const std::function<void(pid_t)> &during, Terminal *tty, Redirection *redir)
{
	Result run;
	Prepared prepared(launch);
	Pipe messages, hold;
	const double start = now();

	pid_t helper = fork();
	if (helper == -1) {
		ADD_FAILURE() << "cannot run " << launch.program
			      << ": fork: " << strerror(errno);
		return run;
	}
	if (helper == 0) {
		const int report = messages.write.get();
		auto fail = [&](const char *what) {
			send(report, Message::failed, getpid(), errno, what);
			_exit(1);
		};
		messages.read.reset();
		hold.write.reset();
		prctl(PR_SET_CHILD_SUBREAPER, 1);
		// SIGCHLD comes in only while the helper waits for it.
		sigset_t chld, others;
		sigemptyset(&chld);
		sigaddset(&chld, SIGCHLD);
		sigprocmask(SIG_BLOCK, &chld, &others);
		struct sigaction sa = {};
		sa.sa_handler = wake;
		sa.sa_flags = SA_NOCLDSTOP;
		sigaction(SIGCHLD, &sa, nullptr);
		int term = -1;
		// On a terminal, as a shell: leads the terminal's session and
		// stays alive until the test has read everything.
		const bool shell = tty != nullptr &&
		    launch.session == Launch::Session::inherited;
		if (tty != nullptr) {
			tty->master.reset();
			tty->slave.reset();
			if (shell && setsid() == -1)
				fail("setsid");
			term = open(tty->slave_name.c_str(),
			    O_RDWR | O_CLOEXEC | (shell ? 0 : O_NOCTTY));
			if (term == -1)
				fail("open the terminal");
			if (shell && ioctl(term, TIOCSCTTY, 0) == -1)
				fail("TIOCSCTTY");
			signal(SIGTTOU, SIG_IGN); // it hands the terminal over
		} else {
			redir->err.read.reset();
		}
		pid_t pid = fork();
		if (pid == 0 && tty != nullptr) {
			if (shell) {
				setpgid(0, 0);
				tcsetpgrp(term, getpid());
			}
			signal(SIGTTOU, SIG_DFL);
			if (launch.output_suspended)
				tcflow(term, TCOOFF);
			exec_program(launch, prepared, term, term, term, report);
		}
		if (pid == 0)
			exec_program(launch, prepared, redir->in.get(),
			    redir->out.get(), redir->err.write.get(), report);
		if (pid == -1)
			fail("fork");
		if (tty != nullptr) {
			if (shell) { // as job-control shells do, on both sides
				setpgid(pid, pid);
				tcsetpgrp(term, pid);
			}
			close(term);
		} else {
			redir->in.reset();
			redir->out.reset();
			redir->err.write.reset();
		}
		send(report, Message::started, pid);
		for (;;) {
			int status;
			pid_t p;
			// On a terminal it collects only the program: what
			// that leaves is the test's to collect, as it would
			// be without a helper, once the helper has gone.
			while ((p = waitpid(tty != nullptr ? pid : -1, &status,
				    WNOHANG)) > 0)
				send(report,
				    p == pid ? Message::ended : Message::orphan,
				    p, status);
			if (p == -1 && errno == ECHILD && tty == nullptr)
				break; // all of them ended
			pollfd go = {hold.read.get(), POLLIN, 0};
			if (ppoll(&go, 1, nullptr, &others) == 1)
				break;
		}
		_exit(0);
	}
	messages.write.reset();
	hold.read.reset();
	int stream = tty != nullptr ? tty->master.get() : redir->err.read.get();
	if (redir != nullptr) {
		redir->err.write.reset();
		redir->out.reset();
		redir->in.reset();
	}

	const double deadline = start + timeout;
	std::string pending;
	bool stream_done = false, ended = false, helper_done = false;
	std::vector<pid_t> tracers;
	auto take_lines = [&](bool all) {
		std::string::size_type nl;
		while ((nl = pending.find('\n')) != std::string::npos) {
			std::string text = pending.substr(0, nl);
			if (!text.empty() && text.back() == '\r')
				text.pop_back();
			run.out += text + "\n";
			run.lines.push_back({text, now() - start});
			pending.erase(0, nl + 1);
		}
		if (all && !pending.empty()) {
			run.out += pending;
			run.lines.push_back({pending, now() - start});
			pending.clear();
		}
	};
	while (!(stream_done && (tty != nullptr ? ended : helper_done))) {
		pollfd pfd[2] = {{stream_done ? -1 : stream, POLLIN, 0},
		    {helper_done ? -1 : messages.read.get(), POLLIN, 0}};
		int ms = int((deadline - now()) * 1000);
		if (ms <= 0) {
			ADD_FAILURE()
			    << launch.program << " timed out after " << timeout
			    << " s: "
			    << (!run.status ? "still running"
				       : tty != nullptr
				       ? "it ended, but something still holds the terminal"
				       : "a descendant still runs");
			kill_tree(helper); // the program and all it left
			break;
		}
		if (poll(pfd, 2, ms) <= 0)
			continue;
		if (pfd[0].revents != 0) {
			char buf[4096];
			ssize_t n = ::read(stream, buf, sizeof(buf));
			if (n == -1 && errno == EINTR)
				continue;
			if (n > 0 && tty != nullptr) {
				pending.append(buf, n);
				take_lines(false);
			} else if (n > 0) {
				run.err.append(buf, n);
			} else { // on a terminal, EIO: nobody holds it any more
				stream_done = true;
				if (tty != nullptr)
					run.released_at = now() - start;
			}
		}
		if (pfd[1].revents != 0) {
			Message m;
			if (::read(messages.read.get(), &m, sizeof(m)) !=
			    sizeof(m)) {
				// The helper is gone, perhaps before the
				// program started: the test's own hold on
				// the terminal must not keep the run going.
				helper_done = ended = true;
				if (tty != nullptr)
					tty->slave.reset();
			} else if (m.kind == Message::started) {
				run.pid = m.pid;
				if (tty != nullptr)
					tty->slave.reset(); // the program holds it
				if (during)
					during(m.pid);
			} else if (m.kind == Message::ended) {
				run.status = m.status;
				run.ended_at = now() - start;
				ended = true;
			} else if (m.kind == Message::tracer) {
				tracers.push_back(m.pid);
			} else if (m.kind == Message::orphan) {
				// strace is no descendant of the program's.
				if (std::find(tracers.begin(), tracers.end(),
					m.pid) == tracers.end())
					run.orphans.push_back({m.pid, m.status});
			} else {
				ADD_FAILURE()
				    << "cannot run " << launch.program << ": "
				    << m.what
				    << (m.status != 0 ? std::string(": ") +
						   strerror(m.status)
						      : "");
			}
		}
	}
	take_lines(true);
	hold.write.reset(); // lets the helper go
	int status;
	while (waitpid(helper, &status, 0) == -1 && errno == EINTR)
		;
	return run;
}

} // namespace

pid_t
spawn(const Launch &launch)
{
	Prepared prepared(launch);
	Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
	if (!null) {
		ADD_FAILURE() << "/dev/null: " << strerror(errno);
		return -1;
	}
	pid_t pid = fork();
	if (pid == 0)
		exec_program(launch, prepared, null.get(), null.get(), null.get());
	if (pid == -1)
		ADD_FAILURE() << "fork: " << strerror(errno);
	return pid;
}

Fd
open_terminal(std::string &slave)
{
	Pty pty = open_pty(true);
	if (pty.master == -1)
		return Fd();
	close(pty.other);
	slave = ptsname(pty.master);
	return Fd(pty.master);
}

void
resume_output(pid_t pid)
{
	Fd tty(open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(),
	    O_WRONLY | O_NOCTTY | O_CLOEXEC));
	if (!tty || tcflow(tty.get(), TCOON) == -1)
		ADD_FAILURE() << "cannot resume the output of " << pid << ": "
			      << strerror(errno);
}

Result
run_on_pty(const Launch &launch, double timeout,
    const std::function<void(pid_t)> &during)
{
	Pty pty = open_pty(true);
	if (pty.master == -1) {
		ADD_FAILURE() << pty.error;
		return Result{};
	}
	// The other end is held until the shell has started the program, so
	// the terminal is never without a holder before then.
	Terminal tty;
	tty.master.reset(pty.master);
	tty.slave.reset(pty.other);
	tty.slave_name = ptsname(pty.master);
	return run(launch, timeout, during, &tty, nullptr);
}

Result
run_redirected(const Launch &launch, double timeout, const std::string &path,
    const std::function<void(pid_t)> &during)
{
	Redirection redir;
	const char *tmpdir = getenv("TMPDIR");
	std::string templ =
	    std::string(tmpdir ? tmpdir : "/tmp") + "/shadeproc-out-XXXXXX";
	redir.file.reset(mkostemp(templ.data(), O_CLOEXEC));
	if (!redir.file) {
		ADD_FAILURE() << "no output file: " << strerror(errno);
		return Result{};
	}
	unlink(templ.c_str());
	// Opened for writing only, as a shell's ">" does.
	std::string self = "/proc/self/fd/" + std::to_string(redir.file.get());
	const std::string &to = path.empty() ? self : path;
	redir.out.reset(open(to.c_str(), O_WRONLY | O_CLOEXEC));
	redir.in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
	if (!redir.out || !redir.in) {
		ADD_FAILURE() << (redir.out ? "/dev/null" : to) << ": "
			      << strerror(errno);
		return Result{};
	}

	Result run = shadeproc::run(launch, timeout, during, nullptr, &redir);
	struct stat st;
	if (fstat(redir.file.get(), &st) == -1) {
		ADD_FAILURE() << "cannot read back the output file";
		return run;
	}
	run.out.resize(st.st_size);
	if (pread(redir.file.get(), run.out.data(), st.st_size, 0) != st.st_size)
		ADD_FAILURE() << "cannot read back the output file";
	for (auto &text : split_lines(run.out))
		run.lines.push_back({text, -1});
	return run;
}

} // namespace shadeproc
