/*
 * Starts programs for the tests and records what they did, with the helpers that needs: owned
 * descriptors, pipes, files, temporary directories and a cgroup that limits processes. Each runner
 * builds a Prepared before forking, and exec_program turns the child into the program. run_on_pty
 * and run_redirected put a helper process in between, which reports pids and wait statuses as
 * Message records over a pipe while the test polls that pipe and the output against one deadline.
 * End of file drives both loops, so pipe ends a process does not use must be closed in it.
 */
#include "proc.h"

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace shadeproc {

bool
in_ci()
{
	const char *ci = getenv("CI");
	return ci != nullptr && strcmp(ci, "true") == 0;
}

Fd &
Fd::operator=(Fd &&o) noexcept
{
	if (this != &o)
		reset(o.release());
	return *this;
}

// Gives up ownership without closing; the caller must now close the descriptor.
int
Fd::release()
{
	int fd = fd_;
	fd_ = -1;
	return fd;
}

void
Fd::reset(int fd)
{
	if (fd_ >= 0)
		close(fd_);
	fd_ = fd;
}

Pipe::Pipe()
{
	int fds[2];
	// Close-on-exec keeps the ends out of executed programs, but a forked child still has copies
	// and must drop them itself.
	if (pipe2(fds, O_CLOEXEC) == -1)
		throw std::runtime_error("pipe: " + std::string(strerror(errno)));
	read.reset(fds[0]);
	write.reset(fds[1]);
}

std::string
bin(const std::string &program)
{
	return std::string(SHADEPROC_BIN_DIR) + "/" + program;
}

std::string
interposer()
{
	return SHADEPROC_INTERPOSER;
}

double
now()
{
	timespec ts;
	// The monotonic clock keeps timeouts right when the system time is changed.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string
describe(int status)
{
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return "signal " + std::to_string(WTERMSIG(status));
	return "status " + std::to_string(status);
}

// A last line without a newline counts, an empty remainder does not: "a\n\nb" gives a, an empty
// line and b; "a\n" gives just a.
std::vector<std::string>
split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::string::size_type start = 0, nl;
	while ((nl = text.find('\n', start)) != std::string::npos) {
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	if (start < text.size())
		lines.push_back(text.substr(start));
	return lines;
}

std::string
command_output(const std::string &command, int *status)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int st = pclose(p);
	// If popen fails, the function has returned earlier and the caller's status is unchanged.
	if (status != nullptr)
		*status = st;
	return out;
}

// A file that cannot be opened reads as empty, so callers cannot tell it from an empty one.
std::string
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void
write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string>
PtyRun::texts() const
{
	std::vector<std::string> t;
	for (const auto &l : lines)
		t.push_back(l.text);
	return t;
}

std::vector<std::string>
FileRun::out_lines() const
{
	return split_lines(out);
}

std::optional<int>
FileRun::orphan_status(pid_t p) const
{
	for (const auto &o : orphans)
		if (o.pid == p)
			return o.status;
	return std::nullopt;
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

// Everything the exec'd program's environment holds, prepared before the
// fork so that the child only has to call execve.
struct Prepared {
	std::vector<std::string> env_strings;
	std::vector<char *> envp;
	std::vector<char *> argv;
	std::string procs;

	explicit Prepared(const Launch &l)
	{
		// An inherited LD_PRELOAD is left out when the interposer is wanted, so that the entry
		// added below is the one that counts.
		for (char **e = environ; *e != nullptr; ++e)
			if (!l.interpose || strncmp(*e, "LD_PRELOAD=", 11) != 0)
				env_strings.emplace_back(*e);
		for (const auto &e : l.env)
			env_strings.push_back(e);
		if (l.interpose)
			env_strings.push_back("LD_PRELOAD=" + interposer());
		// Pointers are taken only after the last string is added: a growing vector moves its
		// strings and would leave them dangling.
		for (auto &e : env_strings)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		// Borrows the Launch's string, so the Launch must outlive this object.
		argv = {const_cast<char *>(l.program.c_str()), nullptr};
		if (l.forks)
			procs = l.forks->dir() + "/cgroup.procs";
	}
};

// In a forked child: puts in, out and err on 0, 1 and 2, closes everything
// else, applies the launch's limits and starts the program.
[[noreturn]] void
exec_program(const Launch &l, Prepared &p, int in, int out, int err)
{
	int fds[3] = {in, out, err};
	// If in were 1 and out 0, copying straight down would overwrite out before its turn. Lifted
	// copies cannot clash, and dup2 onto a different number also clears close-on-exec.
	for (int i = 0; i < 3; ++i) // lift them clear of 0-2 first
		fds[i] = fcntl(fds[i], F_DUPFD, 10);
	for (int i = 0; i < 3; ++i)
		dup2(fds[i], i);
	// Marks rather than closes, so descriptors stay usable until execve; it covers the lifted
	// copies too.
	close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
	if (!p.procs.empty()) {
		// Writing 0 moves the writing process itself. It joins before execve, so the program and
		// its descendants are all counted. Exit status 126 means that the setup failed, 127 that
		// execve did.
		int fd = open(p.procs.c_str(), O_WRONLY | O_CLOEXEC);
		if (fd == -1 || ::write(fd, "0\n", 2) != 2)
			_exit(126);
		close(fd);
	}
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
		// Groups and gid go first, since after setuid the process may no longer change them. The
		// cgroup and the limits above come earlier for the same reason.
		if (setgroups(0, nullptr) == -1 || setgid(*l.uid) == -1 ||
		    setuid(*l.uid) == -1)
			_exit(126);
	}
	// Ignored signals and the signal mask survive execve, so whatever the test process had set is
	// undone here.
	signal(SIGPIPE, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	execve(p.argv[0], p.argv.data(), p.envp.data());
	_exit(127);
}

} // namespace

// Returns at once with the child's pid, or -1 if fork failed; collecting the child is left to the
// caller.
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

PtyRun
run_on_pty(const Launch &launch, double timeout)
{
	PtyRun run;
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
	Pipe messages, hold;
	const double start = now();

	pid_t shell = fork();
	if (shell == 0) {
		// The shell: leads the terminal's session and stays alive
		// until the test has read everything.
		messages.read.reset();
		// The shell later waits for end of file on hold, which its own write end would prevent.
		hold.write.reset();
		master.reset();
		slave.reset();
		// Only a session leader without a terminal can take one with TIOCSCTTY; a freshly forked
		// child is never a group leader, so setsid works.
		setsid();
		int tty = open(slave_name.c_str(), O_RDWR | O_CLOEXEC);
		ioctl(tty, TIOCSCTTY, 0);
		signal(SIGTTOU, SIG_IGN); // it hands the terminal over
		pid_t pid = fork();
		if (pid == 0) {
			setpgid(0, 0);
			tcsetpgrp(tty, getpid());
			// Ignored only for the handover, where a background group calling tcsetpgrp would be
			// stopped; execve would pass the ignoring on.
			signal(SIGTTOU, SIG_DFL);
			exec_program(launch, prepared, tty, tty, tty);
		}
		setpgid(pid, pid); // as job-control shells do, on both sides
		tcsetpgrp(tty, pid);
		// The shell's copy would keep the terminal held, and the test would never read EIO.
		close(tty);
		send(messages.write.get(), Message::started, pid);
		int status;
		while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
			;
		send(messages.write.get(), Message::ended, pid, status);
		char c;
		// A session leader's exit hangs up the terminal, so the shell stays until the test closes
		// its end of hold.
		while (::read(hold.read.get(), &c, 1) == -1 && errno == EINTR)
			;
		_exit(0);
	}
	messages.write.reset();
	hold.read.reset();

	const double deadline = start + timeout;
	std::string pending;
	bool released = false, ended = false;
	// Moves complete lines from pending to the result, stamped with the time they were read.
	// "ab\r\nc" yields ab and keeps c for the next read; all also flushes such a remainder.
	auto take_lines = [&](bool all) {
		std::string::size_type nl;
		while ((nl = pending.find('\n')) != std::string::npos) {
			std::string text = pending.substr(0, nl);
			if (!text.empty() && text.back() == '\r')
				text.pop_back();
			run.lines.push_back({text, now() - start});
			pending.erase(0, nl + 1);
		}
		if (all && !pending.empty()) {
			run.lines.push_back({pending, now() - start});
			pending.clear();
		}
	};
	while (!(released && ended)) {
		// poll skips negative descriptors, so a finished source cannot wake the loop again.
		pollfd pfd[2] = {{released ? -1 : master.get(), POLLIN, 0},
		    {ended ? -1 : messages.read.get(), POLLIN, 0}};
		// Recomputed each round, so the timeout bounds the whole run and not each wait.
		int ms = int((deadline - now()) * 1000);
		if (ms <= 0) {
			ADD_FAILURE() << launch.program
				      << " still holds the terminal after "
				      << timeout << " s";
			// The program leads a process group of its own number, so the negative pid reaches the
			// whole group.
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
				// The fork has already given the program its own copy, so dropping this one cannot
				// release the terminal too early.
				slave.reset(); // the program holds it now
			} else {
				run.status = m.status;
				run.ended_at = now() - start;
				ended = true;
			}
		}
	}
	hold.write.reset(); // lets the shell go
	int status;
	while (waitpid(shell, &status, 0) == -1 && errno == EINTR)
		;
	return run;
}

// Runs the program with standard output in a file and standard error in a pipe. It waits for more
// than the program: the helper exits only when no descendant is left, and err ends only when its
// last holder closes it.
FileRun
run_redirected(const Launch &launch, double timeout)
{
	FileRun run;
	Prepared prepared(launch);
	const char *tmpdir = getenv("TMPDIR");
	std::string templ =
	    std::string(tmpdir ? tmpdir : "/tmp") + "/shadeproc-out-XXXXXX";
	Fd file(mkostemp(templ.data(), O_CLOEXEC));
	if (!file) {
		ADD_FAILURE() << "no output file: " << strerror(errno);
		return run;
	}
	// The open descriptor keeps the file alive without its name, so nothing is left behind even if
	// the test dies.
	unlink(templ.c_str());
	// Opened for writing only, as a shell's ">" does.
	std::string self = "/proc/self/fd/" + std::to_string(file.get());
	// Going through /proc makes a separate open file with its own offset and mode, which a dup
	// would share.
	Fd out(open(self.c_str(), O_WRONLY | O_CLOEXEC));
	Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
	Pipe err, messages;

	pid_t helper = fork();
	if (helper == 0) {
		// Collects the program and, as a subreaper, every descendant
		// that outlives its parent.
		messages.read.reset();
		err.read.reset();
		// Set before the fork, so that no descendant can be orphaned past the helper.
		prctl(PR_SET_CHILD_SUBREAPER, 1);
		pid_t pid = fork();
		if (pid == 0)
			exec_program(launch, prepared, in.get(), out.get(),
			    err.write.get());
		close(in.get());
		close(out.get());
		// While the helper held this end, the test could not see standard error finish.
		close(err.write.get());
		send(messages.write.get(), Message::started, pid);
		int status;
		pid_t p;
		// wait fails with ECHILD once no child is left, which ends the loop; an interrupted wait
		// is repeated.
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
			ADD_FAILURE() << launch.program << " still running after "
				      << timeout << " s";
			kill(helper, SIGKILL);
			if (run.pid > 0)
				kill(run.pid, SIGKILL);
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
			// End of file means the helper has exited and every status it sent has been read.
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
	// Sized from the file after the helper has gone; pread starts at 0 whatever the offset.
	run.out.resize(st.st_size);
	if (pread(file.get(), run.out.data(), st.st_size, 0) != st.st_size)
		ADD_FAILURE() << "cannot read back the output file";
	return run;
}

// Fills why only on failure, so a caller's empty string stays empty on success; limit_forks relies
// on this.
std::optional<PidsCgroup>
PidsCgroup::make(int max, std::string &why)
{
	static int serial;
	if (geteuid() != 0) {
		why = "a pids cgroup needs root";
		return std::nullopt;
	}
	// The pids controller: a v1 hierarchy of its own, or the v2 root.
	std::string root;
	std::ifstream mounts("/proc/mounts");
	std::string dev, dir, type, opts, rest;
	while (mounts >> dev >> dir >> type >> opts && std::getline(mounts, rest)) {
		// Surrounding commas match pids as a whole option. A v1 match ends the search, while a v2
		// match is kept only until a v1 one turns up.
		if (type == "cgroup" &&
		    ("," + opts + ",").find(",pids,") != std::string::npos) {
			root = dir;
			break;
		}
		if (type == "cgroup2" && root.empty()) {
			std::string controllers =
			    read_file(dir + "/cgroup.controllers");
			if (controllers.find("pids") != std::string::npos) {
				write_file(
				    dir + "/cgroup.subtree_control", "+pids");
				root = dir;
			}
		}
	}
	if (root.empty()) {
		why = "this machine has no pids cgroup controller";
		return std::nullopt;
	}
	std::string path = root + "/shadeproc-test-" +
	    std::to_string(getpid()) + "-" + std::to_string(++serial);
	if (mkdir(path.c_str(), 0755) == -1) {
		why = "cannot create " + path + ": " + strerror(errno);
		return std::nullopt;
	}
	// The object owns the directory from here, so a failed limit below also removes it.
	PidsCgroup cg(path);
	std::ofstream(path + "/pids.max") << max;
	if (read_file(path + "/pids.max") != std::to_string(max) + "\n") {
		why = "cannot set pids.max in " + path;
		return std::nullopt;
	}
	return cg;
}

// Returns an empty string on success, else the reason, with the Launch unchanged. Prepared later
// turns the cgroup into the path that the child joins.
std::string
limit_forks(Launch &launch, int max)
{
	std::string why;
	auto cgroup = PidsCgroup::make(max, why);
	if (cgroup)
		launch.forks = std::make_shared<PidsCgroup>(std::move(*cgroup));
	return why;
}

PidsCgroup::~PidsCgroup()
{
	if (dir_.empty())
		return;
	// Whatever still runs in it goes first; rmdir fails until it has.
	for (int tries = 0; tries < 500; ++tries) {
		std::ifstream procs(dir_ + "/cgroup.procs");
		pid_t p;
		while (procs >> p)
			kill(p, SIGKILL);
		if (rmdir(dir_.c_str()) == 0 || errno == ENOENT)
			return;
		usleep(10000);
	}
}

TempDir::TempDir()
{
	const char *tmpdir = getenv("TMPDIR");
	std::string templ =
	    std::string(tmpdir ? tmpdir : "/tmp") + "/shadeproc-test-XXXXXX";
	// mkdtemp writes the chosen name over the X's in templ, so path_ is taken only afterwards.
	if (mkdtemp(templ.data()) == nullptr)
		throw std::runtime_error(
		    "mkdtemp: " + std::string(strerror(errno)));
	path_ = templ;
}

TempDir::~TempDir()
{
	// The error_code overload reports failures in ec instead of throwing from a destructor.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

} // namespace shadeproc
