#include "session.h"

#include <sys/ioctl.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>

extern char **environ;

namespace shadeproc {

double
now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

Pty
open_pty(bool echo)
{
	Pty t;
	t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	termios settings;
	if (t.master == -1 || grantpt(t.master) == -1 || unlockpt(t.master) == -1 ||
	    (t.other = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC)) ==
		-1 ||
	    tcgetattr(t.other, &settings) == -1) {
		t.error = std::string("no pseudo-terminal: ") + strerror(errno);
	} else if (!echo) {
		settings.c_lflag &= ~tcflag_t(ECHO);
		if (tcsetattr(t.other, TCSANOW, &settings) == -1)
			t.error = std::string("no terminal settings: ") +
			    strerror(errno);
	}
	if (!t.error.empty()) {
		for (int fd : {t.master, t.other})
			if (fd != -1)
				close(fd);
		t.master = t.other = -1;
	}
	return t;
}

namespace {

// A prompt begins with a character that no program prints.
const char prompt_start = '\036';

// Everything the shell needs, prepared before the fork.
struct Prepared {
	std::vector<std::string> env_strings;
	std::vector<char *> envp;
	std::vector<char *> argv;

	explicit Prepared(const std::vector<std::string> &env)
	{
		std::vector<std::string> added = env;
		// Each prompt says how the line before it ended and the last
		// id given out in the shell's PID namespace, read by a builtin
		// so that asking takes no id.
		added.push_back(std::string("PS1=") + prompt_start +
		    "$? ${shadeproc_pid}\n");
		added.push_back("PROMPT_COMMAND={ read -r shadeproc_pid < "
				"/proc/sys/kernel/ns_last_pid; } 2>/dev/null");
		added.push_back("HISTFILE=");
		auto name = [](const std::string &e) {
			return e.substr(0, e.find('='));
		};
		for (char **e = environ; *e != nullptr; ++e) {
			std::string s = *e;
			if (std::any_of(added.begin(), added.end(),
				[&](const std::string &a) {
					return name(a) == name(s);
				}))
				continue;
			env_strings.push_back(s);
		}
		env_strings.insert(env_strings.end(), added.begin(), added.end());
		for (auto &e : env_strings)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		static const char *const args[] = {
		    "bash", "--norc", "--noprofile", "--noediting", "-i"};
		for (const char *a : args)
			argv.push_back(const_cast<char *>(a));
		argv.push_back(nullptr);
	}
};

// In the shell's process: the terminal on 0, 1 and 2 as its controlling
// terminal, a session of its own, and bash.
[[noreturn]] void
exec_shell(Prepared &p, int tty, int fd)
{
	if (getsid(0) != getpid() && setsid() == -1) // the sandbox's already
		report_refusal(fd, "setsid");
	if (ioctl(tty, TIOCSCTTY, 0) == -1)
		report_refusal(fd, "the terminal");
	for (int i = 0; i < 3; ++i)
		if (dup2(tty, i) == -1)
			report_refusal(fd, "dup2");
	close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	for (int sig = 1; sig < NSIG; ++sig)
		signal(sig, SIG_DFL);
	execve("/bin/bash", p.argv.data(), p.envp.data());
	report_refusal(fd, "/bin/bash");
}

// A prompt in what the terminal showed, at or after from: where it starts
// and ends, the status it gives and the last id.  A prompt not yet whole
// is not found.
struct Prompt {
	std::string::size_type start = std::string::npos, end = 0;
	int status = 0;
	long last_pid = 0;
};

Prompt
find_prompt(const std::string &raw, std::string::size_type from)
{
	static const std::regex shown("\036([0-9]{1,3}) ([0-9]{0,9})\r\n");
	Prompt p;
	while ((p.start = raw.find(prompt_start, from)) != std::string::npos) {
		std::string::size_type nl = raw.find('\n', p.start);
		if (nl == std::string::npos)
			return {};
		std::smatch m;
		if (std::regex_match(raw.cbegin() + p.start,
			raw.cbegin() + nl + 1, m, shown)) {
			p.end = nl + 1;
			p.status = std::stoi(m[1]);
			p.last_pid = m[2].length() == 0 ? 0 : std::stol(m[2]);
			return p;
		}
		from = p.start + 1;
	}
	return {};
}

// A line as a terminal shows it: a carriage return takes the cursor back
// to its start, where what follows is written over what was there, and
// "\033[K" erases from the cursor on, as a command that shows its
// progress in place does.
std::string
as_shown(const std::string &line)
{
	std::vector<std::string> cells; // a character each
	size_t at = 0;
	for (size_t i = 0; i < line.size(); ++i) {
		if (line[i] == '\r') {
			at = 0;
		} else if (line.compare(i, 3, "\033[K") == 0) {
			cells.resize(at);
			i += 2;
		} else if ((line[i] & 0xc0) == 0x80 && at > 0) {
			cells[at - 1] += line[i]; // a UTF-8 character goes on
		} else {
			if (at == cells.size())
				cells.emplace_back();
			cells[at++] = line[i];
		}
	}
	std::string out;
	for (const auto &c : cells)
		out += c;
	return out;
}

// What came between one prompt and the next, in lines as the terminal
// shows them, for at most n prompts after the first; before the first,
// the shell said what it says on starting.  The ids given out are the
// shell's own where it has a PID namespace of its own.
std::vector<Typed>
between_prompts(const std::string &raw, size_t n, bool own_pids)
{
	std::vector<Typed> typed;
	Prompt before = find_prompt(raw, 0);
	while (before.start != std::string::npos && typed.size() < n) {
		Prompt after = find_prompt(raw, before.end);
		if (after.start == std::string::npos)
			break;
		Typed t;
		for (const auto &line :
		    split_lines(raw.substr(before.end, after.start - before.end)))
			t.printed.push_back(as_shown(line));
		t.status = after.status;
		if (own_pids && before.last_pid != 0 && after.last_pid != 0) {
			t.first_pid = before.last_pid + 1;
			t.last_pid = after.last_pid;
		}
		typed.push_back(t);
		before = after;
	}
	return typed;
}

// Starts the shell here, in the current directory, and returns once it
// has started: -1, with why, where it could not.
pid_t
start_here(const std::function<int(int)> &shell, std::string *why)
{
	int report[2];
	if (pipe2(report, O_CLOEXEC) == -1) {
		*why = std::string("pipe: ") + strerror(errno);
		return -1;
	}
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(report[0]);
		_exit(shell(report[1]));
	}
	if (pid == -1)
		*why = std::string("fork: ") + strerror(errno);
	close(report[1]);
	if (std::string said = reported(report[0]); pid > 0 && !said.empty()) {
		*why = said;
		while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR)
			;
		pid = -1;
	}
	return pid;
}

} // namespace

Session
type_lines(const std::vector<std::string> &lines, const Pace &pace,
    const Sandbox *sandbox, const std::vector<std::string> &env,
    double step_timeout, const std::function<void(size_t)> &typing)
{
	Session s;
	Prepared prepared(env);

	Pty term = open_pty(false);
	if (!term.error.empty()) {
		s.error = term.error;
		return s;
	}
	const int master = term.master, tty = term.other;
	auto shell = [&](int report) -> int {
		exec_shell(prepared, tty, report);
	};
	Sandboxed box;
	pid_t child = -1;
	if (sandbox != nullptr) {
		Sandbox own = *sandbox;
		own.pid_one = true; // which collects what the programs leave
		box = start_sandbox(own, shell);
		child = box.pid();
		s.error = box.error();
	} else {
		child = start_here(shell, &s.error);
	}
	close(tty);
	if (child == -1) {
		close(master);
		return s;
	}
	s.started = true;

	fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
	std::vector<std::string> typed_lines = lines;
	typed_lines.push_back("exit");
	std::string to_type;
	size_t prompts = 0, typed = 0;
	double prompted_at = now(), typed_at = prompted_at;
	std::string::size_type scanned = 0;
	for (;;) {
		// A line is due once the prompt before it has shown and the
		// pause has passed; pasted, all are due at the first prompt.
		// The shell's exit comes without a pause.
		std::optional<double> due;
		if (typed < typed_lines.size() &&
		    (pace.pasted ? prompts >= 1 : prompts > typed))
			due = pace.pasted || typed == lines.size()
			    ? now()
			    : prompted_at + pace.seconds;
		if (due && *due <= now()) {
			do {
				if (typing && typed < lines.size())
					typing(typed);
				to_type += typed_lines[typed++] + "\n";
			} while (pace.pasted && typed < typed_lines.size());
			typed_at = now();
			continue;
		}
		// Otherwise it waits for a prompt, and after the last for the
		// shell's end.
		const bool ending = prompts > lines.size();
		double limit = std::max(typed_at, prompted_at) +
		    (ending ? 10 : step_timeout);
		if (due)
			limit = *due;
		else if (now() >= limit) {
			if (!ending)
				s.error = prompts == 0
				    ? "the shell showed no prompt"
				    : "no prompt came back within " +
					std::to_string(int(step_timeout)) +
					" s after \"" + lines[prompts - 1] + "\"";
			kill(child, SIGKILL); // PID 1: the sandbox goes with it
			break;
		}
		int ms = std::max(1, int((limit - now()) * 1000) + 1);
		short events = POLLIN | (to_type.empty() ? 0 : POLLOUT);
		pollfd pfd[1] = {{master, events, 0}};
		if (poll(pfd, 1, ms) <= 0)
			continue;
		if (pfd[0].revents & POLLOUT) {
			ssize_t n = write(master, to_type.data(), to_type.size());
			if (n > 0)
				to_type.erase(0, n);
		}
		if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
			char buf[4096];
			ssize_t n = read(master, buf, sizeof(buf));
			if (n <= 0 &&
			    (n == 0 || (errno != EAGAIN && errno != EINTR)))
				break; // EIO: nobody holds the terminal any more
			if (n > 0)
				s.raw.append(buf, n);
			for (Prompt p; (p = find_prompt(s.raw, scanned)).start !=
			     std::string::npos;) {
				scanned = p.end;
				++prompts;
				prompted_at = now();
			}
		}
	}
	if (box)
		box.wait();
	else
		while (waitpid(child, nullptr, 0) == -1 && errno == EINTR)
			;
	close(master);
	s.typed = between_prompts(s.raw, lines.size(), sandbox != nullptr);
	if (s.error.empty() && s.typed.size() < lines.size()) {
		s.ended = true;
		s.error = "the shell ended at line " +
		    std::to_string(s.typed.size() + 1) + " of " +
		    std::to_string(lines.size()) + ", \"" +
		    lines[s.typed.size()] + "\"";
	}
	return s;
}

std::vector<std::vector<Typed>>
typed_by_transcript(const std::vector<Transcript> &transcripts, const Session &run)
{
	std::vector<std::vector<Typed>> cut;
	size_t first = 0;
	for (const auto &t : transcripts) {
		auto &typed = cut.emplace_back();
		for (size_t i = first;
		     i < first + t.steps.size() && i < run.typed.size(); ++i)
			typed.push_back(run.typed[i]);
		first += t.steps.size();
	}
	return cut;
}

} // namespace shadeproc
