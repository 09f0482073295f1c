#include "timeline.h"

#include <sys/types.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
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
	if (name.find('/') != std::string::npos)
		return access(name.c_str(), F_OK) == 0 ? name : "";
	const char *path = getenv("PATH");
	std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
	std::string dir, denied;
	while (std::getline(dirs, dir, ':')) {
		std::string full = (dir.empty() ? "." : dir) + "/" + name;
		struct stat st;
		if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
			continue;
		if (access(full.c_str(), X_OK) == 0)
			return full;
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
		pid_t me = getpid();
		if (fork() == 0) {
			while (getppid() == me)
				usleep(1000);
			pid_t adopter = getppid();
			if (write(p[1], &adopter, sizeof adopter) < 0)
				_exit(1);
			_exit(0);
		}
		_exit(0);
	}
	close(p[1]);
	pid_t adopter = 0;
	if (child > 0) {
		waitpid(child, nullptr, 0);
		if (read(p[0], &adopter, sizeof adopter) != sizeof adopter)
			adopter = 0;
		if (adopter == getpid())
			waitpid(-1, nullptr, 0); // this process is init
	}
	close(p[0]);
	return adopter;
}

// Where stopping was asked for by ^C or a SIGTERM.
volatile sig_atomic_t stop_asked;

void
ask_stop(int)
{
	stop_asked = 1;
}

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
	for (int sig = 1; sig < SIGRTMIN; ++sig)
		if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
			if (const char *abbrev = sigabbrev_np(sig))
				names.insert(std::string("SIG") + abbrev);
	return names;
}

struct Options {
	std::string svg;
	std::vector<std::string> injections; // strace's -e inject=
	double timeout = 30;
	size_t width = 72;
	char **command = nullptr;
};

int
parse_options(int argc, char **argv, Options &o)
{
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; ++i) {
		std::string a = argv[i];
		if (a == "--") {
			++i;
			break;
		}
		if (a == "--help" || a == "-h") {
			timeline_usage(stdout);
			return 0;
		}
		std::string value;
		bool has_value = false;
		for (const char *name :
		    {"--svg", "--timeout", "--inject", "--width"})
			if (a == name && i + 1 < argc) {
				value = argv[++i];
				has_value = true;
			} else if (a.rfind(std::string(name) + "=", 0) == 0) {
				value = a.substr(strlen(name) + 1);
				a = name;
				has_value = true;
			}
		char *end = nullptr;
		if (a == "--svg" && has_value && !value.empty()) {
			o.svg = value;
		} else if (a == "--inject" && has_value && !value.empty()) {
			o.injections.push_back(value);
		} else if (a == "--width" && has_value &&
		    (o.width = strtoul(value.c_str(), &end, 10), *end == '\0') &&
		    o.width >= 40 && value[0] != '-') {
		} else if (a == "--timeout" && has_value &&
		    (o.timeout = strtod(value.c_str(), &end), *end == '\0') &&
		    o.timeout > 0 && !value.empty()) {
		} else {
			fprintf(stderr, "shadeproc timeline: %s %s\n",
			    a == "--svg" || a == "--timeout" ||
				    a == "--inject" || a == "--width"
				? (has_value ? "bad value for" : "no value for")
				: "unknown option",
			    a.c_str());
			timeline_usage(stderr);
			return 2;
		}
	}
	if (i == argc) {
		fprintf(stderr, "shadeproc timeline: no command to run\n");
		timeline_usage(stderr);
		return 2;
	}
	o.command = argv + i;
	return -1;
}

} // namespace

void
timeline_usage(FILE *to)
{
	fprintf(to,
	    "Usage: shadeproc timeline [--svg FILE] [--timeout SECONDS] "
	    "[--width COLUMNS]\n"
	    "                          [--inject RULE]... [--] COMMAND "
	    "[ARG...]\n"
	    "Runs COMMAND under strace and prints its processes in lanes, one "
	    "column\nper process, time going down in milliseconds: forks, "
	    "execs, writes, exits,\nwaits, signals, setsid, locks and "
	    "adoptions.\n\n"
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
	    "found, 2 for a usage\nerror.  See shadeproc(1).\n");
}

int
timeline_command(int argc, char **argv)
{
	Options o;
	if (int done = parse_options(argc, argv, o); done >= 0)
		return done;

	std::string strace = find_program("strace");
	if (strace.empty() || access(strace.c_str(), X_OK) != 0) {
		fprintf(stderr,
		    "shadeproc: strace, which records the run, is "
		    "not installed (on Debian: apt-get install "
		    "strace)\n");
		return failed;
	}
	std::string program = find_program(o.command[0]);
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

	Ending ending;
	ending.ignored = ignored_signals();
	ending.adopter = adopter_here();
	// Whole writes, up to a size that shows every line a buffer held.
	std::vector<std::string> args = {"strace", "-f", "-q", "-ttt", "-T",
	    "-s", "4096", "--seccomp-bpf", "-o", trace_path, "-e",
	    std::string("trace=") + strace_calls, "--", program};
	args.pop_back();
	args.pop_back();
	for (const auto &i : o.injections) {
		args.push_back("-e");
		args.push_back("inject=" + i);
	}
	args.push_back("--");
	args.push_back(program);
	for (char **a = o.command + 1; *a != nullptr; ++a)
		args.push_back(*a);
	std::vector<char *> argv_strace;
	for (auto &a : args)
		argv_strace.push_back(a.data());
	argv_strace.push_back(nullptr);
	struct sigaction stop = {}, old_int, old_term;
	stop.sa_handler = ask_stop;
	sigaction(SIGINT, &stop, &old_int);
	sigaction(SIGTERM, &stop, &old_term);
	fflush(stdout);
	pid_t tracer = fork();
	if (tracer == -1) {
		fprintf(stderr, "shadeproc: fork: %s\n", strerror(errno));
		rmdir(dir.c_str());
		return failed;
	}
	if (tracer == 0) {
		sigaction(SIGINT, &old_int, nullptr);
		sigaction(SIGTERM, &old_term, nullptr);
		execv(strace.c_str(), argv_strace.data());
		fprintf(stderr, "shadeproc: %s: %s\n", strace.c_str(),
		    strerror(errno));
		_exit(failed);
	}
	ending.tracer = tracer;

	const double deadline = wall_clock() + o.timeout;
	int status = 0;
	bool ended_early = false;
	for (;;) {
		pid_t got = waitpid(tracer, &status, WNOHANG);
		if (got == tracer)
			break;
		if (stop_asked || wall_clock() >= deadline) {
			ended_early = true;
			break;
		}
		struct timespec step = {0, 10 * 1000 * 1000};
		nanosleep(&step, nullptr);
	}
	if (ended_early) {
		ending.ended_at = wall_clock();
		// Each process strace still traces is ended, those it starts
		// meanwhile too; strace then ends on its own.
		for (int round = 0; round < 100; ++round) {
			std::vector<pid_t> left = traced_by(tracer);
			if (left.empty())
				break;
			for (pid_t p : left) {
				auto info = proc_info(p);
				if (!ending.ended.count(p))
					ending.parents[p] = info ? info->ppid : 0;
				ending.ended.insert(p);
				end_traced(p, tracer);
			}
			struct timespec step = {0, 20 * 1000 * 1000};
			nanosleep(&step, nullptr);
		}
		for (int i = 0;
		     i < 200 && waitpid(tracer, &status, WNOHANG) == 0; ++i) {
			struct timespec step = {0, 10 * 1000 * 1000};
			nanosleep(&step, nullptr);
		}
		if (waitpid(tracer, &status, WNOHANG) == 0) {
			kill(tracer, SIGKILL);
			waitpid(tracer, &status, 0);
		}
	}
	sigaction(SIGINT, &old_int, nullptr);
	sigaction(SIGTERM, &old_term, nullptr);

	std::ifstream in(trace_path);
	std::string trace((std::istreambuf_iterator<char>(in)), {});
	unlink(trace_path.c_str());
	rmdir(dir.c_str());
	if (trace.empty()) {
		fprintf(stderr, "shadeproc: strace recorded nothing\n");
		return failed;
	}

	Timeline t = parse_trace(trace, ending);
	fputs(text_timeline(t, o.width).c_str(), stdout);
	if (!o.svg.empty()) {
		std::string title = "shadeproc timeline";
		for (char **a = o.command; *a != nullptr; ++a)
			title += std::string(" ") + *a;
		FILE *f = fopen(o.svg.c_str(), "w");
		if (f == nullptr ||
		    fputs(svg_timeline(t, title).c_str(), f) == EOF ||
		    fclose(f) == EOF) {
			fprintf(stderr, "shadeproc: %s: %s\n", o.svg.c_str(),
			    strerror(errno));
			return failed;
		}
	}
	if (ended_early) {
		fprintf(stderr,
		    "shadeproc: %s after %g s: the processes still running were "
		    "ended\n",
		    stop_asked ? "stopped" : "timed out", o.timeout);
		return timed_out;
	}
	// COMMAND's own end, as the trace shows it, else strace's, which
	// passes it on.
	int sig = t.root_ended	  ? t.root_signal
	    : WIFSIGNALED(status) ? WTERMSIG(status)
				  : 0;
	int code = t.root_ended ? t.root_status
	    : WIFEXITED(status) ? WEXITSTATUS(status)
				: failed;
	if (sig != 0) {
		// Ended by the same signal, without a core of our own.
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
	return code;
}

} // namespace shadeproc
