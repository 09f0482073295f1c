#include "running.h"

#include <algorithm>

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "failures.h"
#include "procfs.h"

extern char **environ;

namespace shadeproc {

std::string
bin(const std::string &program)
{
	return std::string(SHADEPROC_BIN_DIR) + "/" + program;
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
	return wait_for(-1, timeout);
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

// What a runner's helper process tells the test.
struct Message {
	enum Kind { started, ended, orphan } kind;
	pid_t pid;
	int status;
};

void
send(int fd, Message::Kind kind, pid_t pid, int status = 0)
{
	Message m{kind, pid, status};
	(void)!::write(fd, &m, sizeof(m));
}

// Everything the exec'd program needs, prepared before the fork so that
// the child has little more to do than call execve.
struct Prepared {
	std::vector<std::string> env_strings;
	std::vector<char *> envp;
	std::vector<char *> argv;
	std::string procs;
	std::string uid_map, gid_map;

	explicit Prepared(const Launch &l)
	{
		for (char **e = environ; *e != nullptr; ++e)
			if (!l.interpose || strncmp(*e, "LD_PRELOAD=", 11) != 0)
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
		// Each id maps onto itself: the program sees no change.
		uid_t uid = l.uid ? *l.uid : geteuid();
		gid_t gid = l.uid ? *l.uid : getegid();
		uid_map = std::to_string(uid) + " " + std::to_string(uid) + " 1";
		gid_map = std::to_string(gid) + " " + std::to_string(gid) + " 1";
	}
};

// In a forked child: puts in, out and err on 0, 1 and 2, closes everything
// else, applies the launch's limits and starts the program.  126: a step
// failed.
[[noreturn]] void
exec_program(const Launch &l, Prepared &p, int in, int out, int err)
{
	int fds[3] = {in, out, err};
	for (int i = 0; i < 3; ++i) // lift them clear of 0-2 first
		fds[i] = fcntl(fds[i], F_DUPFD, 10);
	for (int i = 0; i < 3; ++i)
		dup2(fds[i], i);
	close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
	if (!p.procs.empty() && !write_once(p.procs, "0\n"))
		_exit(126);
	// Before the extra descriptors, which may lie above the old limit.
	if (l.nofile) {
		rlimit r{rlim_t(*l.nofile), rlim_t(*l.nofile)};
		if (setrlimit(RLIMIT_NOFILE, &r) == -1)
			_exit(126);
	}
	for (int fd : l.extra_fds) {
		int null = open("/dev/null", O_RDWR);
		if (null == -1 || dup2(null, fd) == -1)
			_exit(126);
		close(null);
	}
	if (l.uid) {
		if (setgroups(0, nullptr) == -1 || setgid(*l.uid) == -1 ||
		    setuid(*l.uid) == -1)
			_exit(126);
	}
	// In a user namespace of its own RLIMIT_NPROC counts only this
	// tree, and binds even the root of the namespace.
	if (l.processes && !l.processes->cgroup) {
		rlimit r{rlim_t(l.processes->max), rlim_t(l.processes->max)};
		if (unshare(CLONE_NEWUSER) == -1 ||
		    !write_once("/proc/self/setgroups", "deny") ||
		    !write_once("/proc/self/uid_map", p.uid_map) ||
		    !write_once("/proc/self/gid_map", p.gid_map) ||
		    setrlimit(RLIMIT_NPROC, &r) == -1)
			_exit(126);
	}
	if (l.cwd_fd >= 0 && fchdir(l.cwd_fd) == -1)
		_exit(126);
	if (l.umask)
		umask(*l.umask);
	if (l.ended_child) {
		siginfo_t info;
		pid_t child = fork();
		if (child == 0)
			_exit(0);
		if (child == -1 ||
		    waitid(P_PID, child, &info, WEXITED | WNOWAIT) == -1)
			_exit(126);
	}
	signal(SIGPIPE, SIG_DFL);
	for (int sig : l.ignored)
		signal(sig, SIG_IGN);
	sigset_t mask;
	sigemptyset(&mask);
	for (int sig : l.blocked)
		sigaddset(&mask, sig);
	sigprocmask(SIG_SETMASK, &mask, nullptr);
	execve(p.argv[0], p.argv.data(), p.envp.data());
	_exit(127);
}

} // namespace

pid_t
spawn(const Launch &launch)
{
	Prepared prepared(launch);
	Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
	pid_t pid = fork();
	if (pid == 0)
		exec_program(launch, prepared, null.get(), null.get(), null.get());
	return pid;
}

// Kills pid and everything below it, the deepest first, so that nothing
// is left to be adopted.
static void
kill_tree(pid_t pid)
{
	kill(pid, SIGSTOP); // no new children meanwhile
	for (pid_t child : children_of(pid))
		kill_tree(child);
	kill(pid, SIGKILL);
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
	Result run;
	Prepared prepared(launch);
	Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
	if (!master || grantpt(master.get()) == -1 || unlockpt(master.get()) == -1) {
		ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
		return run;
	}
	std::string slave_name = ptsname(master.get());
	// Held until the shell has started the program, so the terminal is
	// never without a holder before then.
	Fd slave(open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
	if (launch.typed) {
		termios t;
		if (!slave || tcgetattr(slave.get(), &t) == -1)
			ADD_FAILURE()
			    << "no terminal settings: " << strerror(errno);
		t.c_lflag &= ~tcflag_t(ECHO);
		tcsetattr(slave.get(), TCSANOW, &t);
	}
	Pipe messages, hold;
	const double start = now();

	pid_t shell = fork();
	if (shell == 0) {
		// The shell: leads the terminal's session and stays alive
		// until the test has read everything.
		messages.read.reset();
		hold.write.reset();
		master.reset();
		slave.reset();
		setsid();
		int tty = open(slave_name.c_str(), O_RDWR | O_CLOEXEC);
		ioctl(tty, TIOCSCTTY, 0);
		signal(SIGTTOU, SIG_IGN); // it hands the terminal over
		pid_t pid = fork();
		if (pid == 0) {
			setpgid(0, 0);
			tcsetpgrp(tty, getpid());
			signal(SIGTTOU, SIG_DFL);
			if (launch.output_suspended)
				tcflow(tty, TCOOFF);
			exec_program(launch, prepared, tty, tty, tty);
		}
		setpgid(pid, pid); // as job-control shells do, on both sides
		tcsetpgrp(tty, pid);
		close(tty);
		send(messages.write.get(), Message::started, pid);
		int status;
		while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
			;
		send(messages.write.get(), Message::ended, pid, status);
		char c;
		while (::read(hold.read.get(), &c, 1) == -1 && errno == EINTR)
			;
		_exit(0);
	}
	messages.write.reset();
	hold.read.reset();

	const double deadline = start + timeout;
	std::string pending;
	bool released = false, ended = false;
	// The prompts seen so far in the output, and when the last came.
	std::string seen;
	size_t prompts = 0, typed = 0;
	double prompted_at = 0;
	auto count_prompts = [&](const char *buf, ssize_t n) {
		const std::string &prompt = launch.typed->prompt;
		seen.append(buf, n);
		size_t at;
		while ((at = seen.find(prompt)) != std::string::npos) {
			seen.erase(0, at + prompt.size());
			++prompts;
			prompted_at = now();
		}
		if (seen.size() > prompt.size())
			seen.erase(0, seen.size() - prompt.size());
	};
	// When the next line is due, if one is.
	auto typing_due = [&]() -> std::optional<double> {
		if (!launch.typed || typed >= launch.typed->lines.size() ||
		    prompts <= typed)
			return std::nullopt;
		return prompted_at +
		    (typed == 0 ? launch.typed->first_pause : launch.typed->pause);
	};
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
	while (!(released && ended)) {
		pollfd pfd[2] = {{released ? -1 : master.get(), POLLIN, 0},
		    {ended ? -1 : messages.read.get(), POLLIN, 0}};
		if (auto due = typing_due(); due && *due <= now()) {
			std::string line = launch.typed->lines[typed++] + "\n";
			if (::write(master.get(), line.data(), line.size()) !=
			    ssize_t(line.size()))
				ADD_FAILURE() << "cannot type " << line << ": "
					      << strerror(errno);
			continue;
		}
		int ms = int((deadline - now()) * 1000);
		if (auto due = typing_due())
			ms = std::min(ms, std::max(1, int((*due - now()) * 1000)));
		if (ms <= 0) {
			ADD_FAILURE()
			    << launch.program << " timed out after " << timeout
			    << " s: "
			    << (ended ? "it ended, but something still holds the terminal"
				      : "still running");
			if (run.pid > 0)
				kill(-run.pid, SIGKILL);
			break;
		}
		if (poll(pfd, 2, ms) <= 0)
			continue;
		if (pfd[0].revents != 0) {
			char buf[4096];
			ssize_t n = ::read(master.get(), buf, sizeof(buf));
			if (n > 0) {
				if (launch.typed)
					count_prompts(buf, n);
				pending.append(buf, n);
				take_lines(false);
			} else if (n == -1 && errno == EINTR) {
				continue;
			} else { // EIO: nobody holds the terminal any more
				take_lines(true);
				released = true;
				run.released_at = now() - start;
			}
		}
		if (pfd[1].revents != 0) {
			Message m;
			if (::read(messages.read.get(), &m, sizeof(m)) !=
			    sizeof(m)) {
				ended = true; // the shell is gone
			} else if (m.kind == Message::started) {
				run.pid = m.pid;
				slave.reset(); // the program holds it now
				if (during)
					during(m.pid);
			} else {
				run.status = m.status;
				run.ended_at = now() - start;
				ended = true;
			}
		}
	}
	take_lines(true);
	hold.write.reset(); // lets the shell go
	int status;
	while (waitpid(shell, &status, 0) == -1 && errno == EINTR)
		;
	return run;
}

Result
run_redirected(const Launch &launch, double timeout, const std::string &path)
{
	Result run;
	Prepared prepared(launch);
	const char *tmpdir = getenv("TMPDIR");
	std::string templ =
	    std::string(tmpdir ? tmpdir : "/tmp") + "/shadeproc-out-XXXXXX";
	Fd file(mkostemp(templ.data(), O_CLOEXEC));
	if (!file) {
		ADD_FAILURE() << "no output file: " << strerror(errno);
		return run;
	}
	unlink(templ.c_str());
	// Opened for writing only, as a shell's ">" does.
	std::string self = "/proc/self/fd/" + std::to_string(file.get());
	Fd out(open(
	    path.empty() ? self.c_str() : path.c_str(), O_WRONLY | O_CLOEXEC));
	Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
	Pipe err, messages;

	pid_t helper = fork();
	if (helper == 0) {
		// Collects the program and, as a subreaper, every descendant
		// that outlives its parent.
		messages.read.reset();
		err.read.reset();
		prctl(PR_SET_CHILD_SUBREAPER, 1);
		pid_t pid = fork();
		if (pid == 0)
			exec_program(launch, prepared, in.get(), out.get(),
			    err.write.get());
		close(in.get());
		close(out.get());
		close(err.write.get());
		send(messages.write.get(), Message::started, pid);
		int status;
		pid_t p;
		while ((p = wait(&status)) != -1 || errno == EINTR)
			if (p > 0)
				send(messages.write.get(),
				    p == pid ? Message::ended : Message::orphan,
				    p, status);
		_exit(0);
	}
	messages.write.reset();
	err.write.reset();
	out.reset();
	in.reset();

	const double deadline = now() + timeout;
	bool err_done = false, helper_done = false;
	while (!(err_done && helper_done)) {
		pollfd pfd[2] = {{err_done ? -1 : err.read.get(), POLLIN, 0},
		    {helper_done ? -1 : messages.read.get(), POLLIN, 0}};
		int ms = int((deadline - now()) * 1000);
		if (ms <= 0) {
			ADD_FAILURE() << launch.program << " timed out after "
				      << timeout << " s: "
				      << (run.status ? "a descendant still runs"
						     : "still running");
			kill_tree(helper); // the program and all it left
			break;
		}
		if (poll(pfd, 2, ms) <= 0)
			continue;
		if (pfd[0].revents != 0) {
			char buf[4096];
			ssize_t n = ::read(err.read.get(), buf, sizeof(buf));
			if (n > 0)
				run.err.append(buf, n);
			else if (n == 0 || errno != EINTR)
				err_done = true;
		}
		if (pfd[1].revents != 0) {
			Message m;
			if (::read(messages.read.get(), &m, sizeof(m)) != sizeof(m))
				helper_done = true;
			else if (m.kind == Message::started)
				run.pid = m.pid;
			else if (m.kind == Message::ended)
				run.status = m.status;
			else
				run.orphans.push_back({m.pid, m.status});
		}
	}
	int status;
	while (waitpid(helper, &status, 0) == -1 && errno == EINTR)
		;
	struct stat st;
	fstat(file.get(), &st);
	run.out.resize(st.st_size);
	if (pread(file.get(), run.out.data(), st.st_size, 0) != st.st_size)
		ADD_FAILURE() << "cannot read back the output file";
	for (auto &text : split_lines(run.out))
		run.lines.push_back({text, -1});
	return run;
}

} // namespace shadeproc
