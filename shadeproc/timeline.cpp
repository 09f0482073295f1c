#include "timeline.h"

#include <sys/types.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "procfs.h"
#include "render.h"
#include "trace.h"

namespace shadeproc {

namespace {

// The exit statuses of shadeproc's own failures, apart from a usage error's
// 2, as timeout(1) and env(1) give them: the others are COMMAND's.
enum { timed_out = 124, failed = 125, cannot_run = 126, not_found = 127 };

const char *const strace_calls =
    "execve,execveat,clone,clone3,fork,vfork,exit_group,write,read,pipe,"
    "pipe2,close,close_range,dup2,dup3,wait4,waitid,nanosleep,"
    "clock_nanosleep,pause,rt_sigsuspend,kill,tkill,tgkill,setsid,getppid,"
    "prctl,fcntl,flock,rt_sigaction,rt_sigreturn";

// Where a program is run from, as a shell finds it: "" if nowhere.
std::string
find_program(const std::string &name)
{
	// A name with a slash is not searched for. Existence is enough here, as the caller tests for
	// execution itself to tell 126 from 127.
	if (name.find('/') != std::string::npos)
		return access(name.c_str(), F_OK) == 0 ? name : "";
	const char *path = getenv("PATH");
	std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
	std::string dir, denied;
	while (std::getline(dirs, dir, ':')) {
		// An empty entry in PATH means the current directory.
		std::string full = (dir.empty() ? "." : dir) + "/" + name;
		struct stat st;
		// A directory would pass the X_OK test below, so it is passed over first.
		if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
			continue;
		if (access(full.c_str(), X_OK) == 0)
			return full;
		// Keeps the first file that may not be run but searches on, since a later directory may
		// hold one that may.
		if (denied.empty())
			denied = full;
	}
	return denied; // found, but not to be run
}

// Whether this process may trace a child of its own, as strace will;
// why not, if it may not.  The child ends when its pipe closes, so that no
// signal has to reach it.
std::string
tracing_refused()
{
	int p[2];
	if (pipe(p) == -1)
		return std::string("pipe: ") + strerror(errno);
	pid_t child = fork();
	if (child == -1) {
		std::string why = std::string("fork: ") + strerror(errno);
		close(p[0]);
		close(p[1]);
		return why;
	}
	if (child == 0) {
		char c;
		close(p[1]);
		while (read(p[0], &c, 1) == -1 && errno == EINTR)
			;
		_exit(0);
	}
	close(p[0]);
	std::string why;
	if (ptrace(PTRACE_SEIZE, child, 0, 0) == -1)
		why = strerror(errno);
	close(p[1]);
	while (waitpid(child, nullptr, 0) == -1 && errno == EINTR)
		;
	return why;
}

void
explain_refusal(const std::string &why)
{
	fprintf(stderr,
	    "shadeproc: this system does not let a process trace its own "
	    "children (ptrace: %s), and a timeline needs strace to do so.\n",
	    why.c_str());
	// Above 0, Yama is taken as the cause; a missing file or a 0 points to a container's limits
	// instead.
	std::ifstream yama("/proc/sys/kernel/yama/ptrace_scope");
	int scope;
	if (yama >> scope && scope > 0)
		fprintf(stderr,
		    "Yama's kernel.yama.ptrace_scope is %d here; as root, "
		    "'sysctl kernel.yama.ptrace_scope=1' lets a process trace "
		    "its descendants again%s.\n",
		    scope,
		    scope == 3 ? " (3 is kept until the next boot: set it in "
				 "/etc/sysctl.d and reboot)"
			       : "");
	else
		fprintf(stderr,
		    "In a container, start it with the right to trace: "
		    "for instance 'docker run --cap-add=SYS_PTRACE', or a "
		    "seccomp profile that allows ptrace.\n");
}

// Who adopts an orphan of this process's descendants, as seen by one made
// for the purpose: 0 if it cannot be told.
pid_t
adopter_here()
{
	int p[2];
	if (pipe(p) == -1)
		return 0;
	pid_t child = fork();
	if (child == 0) {
		close(p[0]);
		// Taken before the second fork, so the grandchild knows its parent's id even if that
		// parent has already gone.
		pid_t me = getpid();
		if (fork() == 0) {
			// Once the parent id differs, the orphan has been adopted, and its new parent is the
			// answer.
			while (getppid() == me)
				usleep(1000);
			pid_t adopter = getppid();
			if (write(p[1], &adopter, sizeof adopter) < 0)
				_exit(1);
			_exit(0);
		}
		_exit(0);
	}
	// With this end closed, read sees the end of the pipe if the grandchild dies without writing,
	// instead of blocking for good.
	close(p[1]);
	pid_t adopter = 0;
	if (child > 0) {
		waitpid(child, nullptr, 0);
		if (read(p[0], &adopter, sizeof adopter) != sizeof adopter)
			adopter = 0;
		// An orphan that falls to this process must be collected here. As waitpid(-1) takes any
		// child, adopter_here has to be called before strace is started.
		if (adopter == getpid())
			waitpid(-1, nullptr, 0); // this process is init
	}
	close(p[0]);
	return adopter;
}

// Where stopping was asked for by ^C or a SIGTERM.
volatile sig_atomic_t stop_asked;

// Only sets the flag; the polling loop in timeline_command acts on it.
void
ask_stop(int)
{
	stop_asked = 1;
}

// Seconds since the epoch, the scale of strace's -ttt stamps, so that ended_at can be set against
// the trace.
double
wall_clock()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return tv.tv_sec + tv.tv_usec / 1e6;
}

// Kills a traced process, unless it has gone and its id been reused
// meanwhile: the signal goes through a descriptor of the process that was
// checked to be traced.
void
end_traced(pid_t pid, pid_t tracer)
{
	int fd = syscall(SYS_pidfd_open, pid, 0);
	if (fd == -1)
		return;
	// Looked up after the descriptor is open: in the other order the id could pass to a new
	// process between the check and the opening.
	std::vector<pid_t> still = traced_by(tracer);
	if (std::find(still.begin(), still.end(), pid) != still.end())
		syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
	close(fd);
}

// The signals this process ignores, which the command inherits.
std::set<std::string>
ignored_signals()
{
	std::set<std::string> names;
	struct sigaction sa;
	// A null new action makes sigaction a mere query. The loop stops short of the real-time
	// signals, and one without an abbreviation is left out.
	for (int sig = 1; sig < SIGRTMIN; ++sig)
		if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
			if (const char *abbrev = sigabbrev_np(sig))
				names.insert(std::string("SIG") + abbrev);
	return names;
}

struct Options {
	std::string svg, output;
	std::vector<std::string> injections; // strace's -e inject=
	double timeout = 30;
	size_t width = 72;
	// Points into main's argv and so ends with its null pointer, which the loops over the
	// command's arguments rely on.
	char **command = nullptr;
};

// A whole number of at least least, or false.
bool
whole_number(const char *text, size_t least, size_t &value)
{
	if (!isdigit((unsigned char)text[0]))
		return false;
	char *end;
	errno = 0;
	unsigned long v = strtoul(text, &end, 10);
	if (*end != '\0' || errno != 0 || v < least || v > 100000)
		return false;
	value = v;
	return true;
}

// -1 to go on, else the status to exit with.
int
parse_options(int argc, char **argv, Options &o)
{
	enum { svg = 1, output, timeout, width, inject };
	static const option longs[] = {
	    {"svg", required_argument, nullptr, svg},
	    {"output", required_argument, nullptr, output},
	    {"timeout", required_argument, nullptr, timeout},
	    {"width", required_argument, nullptr, width},
	    {"inject", required_argument, nullptr, inject},
	    {"help", no_argument, nullptr, 'h'},
	    {nullptr, 0, nullptr, 0},
	};
	auto refuse = [&](const char *what, const char *name) {
		fprintf(stderr, "shadeproc timeline: %s %s\n", what, name);
		timeline_usage(stderr);
		return 2;
	};
	opterr = 0;
	optind = 1;
	int c, at = -1;
	// "+": options end at the command, whose own options are its own.
	while ((c = getopt_long(argc, argv, "+:h", longs, &at)) != -1) {
		std::string name = at >= 0 ? std::string("--") + longs[at].name
					   : argv[optind - 1];
		name = name.substr(0, name.find('='));
		at = -1;
		char *end = nullptr;
		switch (c) {
		case 'h':
			timeline_usage(stdout);
			return 0;
		case svg:
		case output:
		case inject:
			if (*optarg == '\0')
				return refuse("bad value for", name.c_str());
			if (c == svg)
				o.svg = optarg;
			else if (c == output)
				o.output = optarg;
			else
				o.injections.push_back(optarg);
			break;
		case timeout:
			errno = 0;
			o.timeout = strtod(optarg, &end);
			if (*optarg == '\0' || *end != '\0' || errno != 0 ||
			    !(o.timeout > 0 && o.timeout <= 1e6))
				return refuse("bad value for", name.c_str());
			break;
		case width:
			if (!whole_number(optarg, 40, o.width))
				return refuse("bad value for", name.c_str());
			break;
		case ':':
			return refuse("no value for", name.c_str());
		default:
			return refuse("unknown option", name.c_str());
		}
	}
	if (optind == argc) {
		fprintf(stderr, "shadeproc timeline: no command to run\n");
		timeline_usage(stderr);
		return 2;
	}
	o.command = argv + optind;
	return -1;
}

// Whether strace and the command are there to run; -1 if so, else the
// status to exit with.
int
can_run(const Options &o, std::string &strace, std::string &program)
{
	strace = find_program("strace");
	if (strace.empty() || access(strace.c_str(), X_OK) != 0) {
		fprintf(stderr,
		    "shadeproc: strace, which records the run, is "
		    "not installed (on Debian: apt-get install "
		    "strace)\n");
		return failed;
	}
	program = find_program(o.command[0]);
	if (program.empty()) {
		fprintf(stderr, "shadeproc: %s: command not found\n", o.command[0]);
		return not_found;
	}
	if (access(program.c_str(), X_OK) != 0) {
		fprintf(stderr, "shadeproc: %s: %s\n", o.command[0],
		    strerror(EACCES));
		return cannot_run;
	}
	if (std::string why = tracing_refused(); !why.empty()) {
		explain_refusal(why);
		return failed;
	}
	return -1;
}

std::vector<std::string>
strace_arguments(
    const Options &o, const std::string &trace_path, const std::string &program)
{
	// Whole writes, up to a size that shows every line a buffer held.
	std::vector<std::string> args = {"strace", "-f", "-q", "-ttt", "-T",
	    "-s", "4096", "--seccomp-bpf", "-o", trace_path, "-e",
	    std::string("trace=") + strace_calls};
	for (const auto &i : o.injections) {
		args.push_back("-e");
		args.push_back("inject=" + i);
	}
	args.push_back("--");
	args.push_back(program);
	for (char **a = o.command + 1; *a != nullptr; ++a)
		args.push_back(*a);
	return args;
}

void
pause_a_little(long ms)
{
	struct timespec step = {0, ms * 1000 * 1000};
	nanosleep(&step, nullptr);
}

// The run under strace, as its status and what is known at its end.
struct Recorded {
	int status = 0;
	bool ended_early = false; // at the timeout, or when asked to stop
	Ending ending;
};

// Ends each process strace still traces, those it starts meanwhile too;
// strace then ends on its own.
void
end_the_rest(pid_t tracer, Recorded &r)
{
	r.ending.ended_at = wall_clock();
	for (int round = 0; round < 100; ++round) {
		std::vector<pid_t> left = traced_by(tracer);
		if (left.empty())
			break;
		for (pid_t p : left) {
			auto info = proc_info(p);
			if (!r.ending.ended.count(p))
				r.ending.parents[p] = info ? info->ppid : 0;
			r.ending.ended.insert(p);
			end_traced(p, tracer);
		}
		pause_a_little(20);
	}
	for (int i = 0; i < 200 && waitpid(tracer, &r.status, WNOHANG) == 0; ++i)
		pause_a_little(10);
	if (waitpid(tracer, &r.status, WNOHANG) == 0) {
		kill(tracer, SIGKILL);
		waitpid(tracer, &r.status, 0);
	}
}

// Runs strace until the command's processes have all ended, or the
// timeout; false if it could not start.
bool
record(const std::string &strace, std::vector<std::string> args,
    const Options &o, Recorded &r)
{
	r.ending.ignored = ignored_signals();
	r.ending.adopter = adopter_here();
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	struct sigaction stop = {}, old_int, old_term;
	stop.sa_handler = ask_stop;
	sigaction(SIGINT, &stop, &old_int);
	sigaction(SIGTERM, &stop, &old_term);
	fflush(stdout);
	pid_t tracer = fork();
	if (tracer == -1) {
		fprintf(stderr, "shadeproc: fork: %s\n", strerror(errno));
		return false;
	}
	if (tracer == 0) {
		sigaction(SIGINT, &old_int, nullptr);
		sigaction(SIGTERM, &old_term, nullptr);
		execv(strace.c_str(), argv.data());
		fprintf(stderr, "shadeproc: %s: %s\n", strace.c_str(),
		    strerror(errno));
		_exit(failed);
	}
	r.ending.tracer = tracer;
	const double deadline = wall_clock() + o.timeout;
	for (;;) {
		if (waitpid(tracer, &r.status, WNOHANG) == tracer)
			break;
		if (stop_asked || wall_clock() >= deadline) {
			r.ended_early = true;
			end_the_rest(tracer, r);
			break;
		}
		pause_a_little(10);
	}
	sigaction(SIGINT, &old_int, nullptr);
	sigaction(SIGTERM, &old_term, nullptr);
	return true;
}

// Writes text to path whole, or leaves it as it was: false, said why.  A
// file is written beside it and renamed into place; what is not a file
// (a terminal, a pipe) is written as it is.
bool
write_whole(const std::string &path, const std::string &text)
{
	struct stat st;
	bool special = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
	std::string temp = path + ".XXXXXX";
	int fd = special ? open(path.c_str(), O_WRONLY | O_TRUNC)
			 : mkstemp(temp.data());
	bool ok = fd != -1;
	if (ok && !special) {
		mode_t mask = umask(0);
		umask(mask);
		ok = fchmod(fd, 0666 & ~mask) == 0;
	}
	for (size_t at = 0; ok && at < text.size();) {
		ssize_t n = write(fd, text.data() + at, text.size() - at);
		if (n == -1 && errno == EINTR)
			continue;
		ok = n > 0;
		at += ok ? n : 0;
	}
	int saved = errno;
	if (fd != -1 && close(fd) == -1 && ok) {
		ok = false;
		saved = errno;
	}
	if (ok && !special && rename(temp.c_str(), path.c_str()) == -1) {
		ok = false;
		saved = errno;
	}
	if (!ok) {
		if (fd != -1 && !special)
			unlink(temp.c_str());
		fprintf(stderr, "shadeproc: %s: %s\n", path.c_str(),
		    strerror(saved));
	}
	return ok;
}

// Ends as COMMAND ended, by the same signal (without a core of its own),
// or gives its status.
int
pass_on(const Timeline &t, int status, bool lost)
{
	int sig = t.root_ended	  ? t.root_signal
	    : WIFSIGNALED(status) ? WTERMSIG(status)
				  : 0;
	int code = t.root_ended ? t.root_status
	    : WIFEXITED(status) ? WEXITSTATUS(status)
				: failed;
	if (sig == 0)
		return lost && code == 0 ? 1 : code;
	if (fflush(stdout) == EOF || ferror(stdout))
		return 1; // the shared check at exit says why
	struct rlimit none = {0, 0};
	setrlimit(RLIMIT_CORE, &none);
	signal(sig, SIG_DFL);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	raise(sig);
	return 128 + sig;
}

} // namespace

void
timeline_usage(FILE *to)
{
	fprintf(to,
	    "Usage: shadeproc timeline [--output FILE] [--svg FILE] "
	    "[--timeout SECONDS]\n"
	    "                          [--width COLUMNS] [--inject RULE]... "
	    "[--] COMMAND [ARG...]\n"
	    "Runs COMMAND under strace and prints its processes in lanes, one "
	    "column\nper process, time going down in milliseconds: forks, "
	    "execs, pipes, reads,\nwrites, calls that block, exits, waits, "
	    "signals, setsid, locks and adoptions.\n\n"
	    "  --output FILE      write the timeline to FILE, apart from "
	    "COMMAND's output\n"
	    "  --svg FILE         also draw the timeline as an SVG picture in "
	    "FILE\n"
	    "  --timeout SECONDS  end whatever still runs after SECONDS "
	    "(default 30)\n"
	    "                     and show the timeline so far\n"
	    "  --width COLUMNS    fit the lanes in COLUMNS, 40 or more "
	    "(default 72)\n"
	    "  --inject RULE      have strace change the run, as its "
	    "-e inject=RULE\n"
	    "                     does: clone:delay_exit=1s holds a parent "
	    "after its fork\n\n"
	    "Exit status: COMMAND's own; 124 after a timeout, 125 when it "
	    "cannot be\ntraced, 126 when it cannot run, 127 when it is not "
	    "found, 2 for a usage\nerror, 1 when the timeline cannot be "
	    "written.  See shadeproc(1).\n");
}

int
timeline_command(int argc, char **argv)
{
	Options o;
	if (int done = parse_options(argc, argv, o); done >= 0)
		return done;
	std::string strace, program;
	if (int cannot = can_run(o, strace, program); cannot >= 0)
		return cannot;

	// The trace goes to a file of a directory of our own, removed at
	// the end: strace keeps it from COMMAND.
	const char *tmp = getenv("TMPDIR");
	std::string dir = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
	    "/shadeproc-timeline.XXXXXX";
	if (mkdtemp(dir.data()) == nullptr) {
		fprintf(stderr, "shadeproc: %s: %s\n", dir.c_str(),
		    strerror(errno));
		return failed;
	}
	const std::string trace_path = dir + "/trace";
	Recorded r;
	bool started =
	    record(strace, strace_arguments(o, trace_path, program), o, r);
	std::ifstream in(trace_path);
	std::string trace((std::istreambuf_iterator<char>(in)), {});
	unlink(trace_path.c_str());
	rmdir(dir.c_str());
	if (!started)
		return failed;
	if (trace.empty()) {
		fprintf(stderr, "shadeproc: strace recorded nothing\n");
		return failed;
	}

	Timeline t = parse_trace(trace, r.ending);
	std::string text = text_timeline(t, o.width);
	bool lost = false;
	if (o.output.empty())
		fputs(text.c_str(), stdout);
	else
		lost = !write_whole(o.output, text);
	if (!o.svg.empty()) {
		std::string title = "shadeproc timeline";
		for (char **a = o.command; *a != nullptr; ++a)
			title += std::string(" ") + *a;
		lost = !write_whole(o.svg, svg_timeline(t, title)) || lost;
	}
	if (r.ended_early) {
		fprintf(stderr,
		    "shadeproc: %s after %g s: the processes still running were "
		    "ended\n",
		    stop_asked ? "stopped" : "timed out", o.timeout);
		return timed_out;
	}
	return pass_on(t, r.status, lost);
}

} // namespace shadeproc
