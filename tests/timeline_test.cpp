// shadeproc timeline: each program's run in lanes, read back from what the
// tool prints, and the tool's errors.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isolation.h"
#include "render.h"
#include "running.h"
#include "trace.h"

using namespace shadeproc;

namespace {

// A row of the timeline: when, whose lane, what it says, and the row as
// printed.
struct Row {
	long ms;
	pid_t pid;
	std::string text, line;
};

// The lanes' pids, left to right, and the rows under them.
struct Lanes {
	std::vector<pid_t> pids;
	std::vector<Row> rows;
	std::map<pid_t, size_t> mark; // the column of a lane's marker

	// The rows of a lane, in order.
	std::vector<Row> of(pid_t pid) const
	{
		std::vector<Row> mine;
		std::copy_if(rows.begin(), rows.end(), std::back_inserter(mine),
		    [&](const Row &r) { return r.pid == pid; });
		return mine;
	}
	// The index of the first row of pid's lane whose text starts so,
	// or -1.
	long find(pid_t pid, const std::string &start, size_t from = 0) const
	{
		for (size_t i = from; i < rows.size(); ++i)
			if (rows[i].pid == pid && rows[i].text.rfind(start, 0) == 0)
				return long(i);
		return -1;
	}
	// The child a lane's fork made, by its order among that lane's forks.
	pid_t child(pid_t pid, size_t nth = 0) const
	{
		for (const auto &r : of(pid))
			if (r.text.rfind("fork: ", 0) == 0 && nth-- == 0)
				return atoi(r.text.c_str() + 6);
		return 0;
	}
};

// Reads the timeline back: its heading of pids, and each row's marker.
Lanes
read_lanes(const std::string &out)
{
	Lanes l;
	std::vector<std::string> lines = split_lines(out);
	size_t i = 0;
	while (i < lines.size() && lines[i].rfind("    ms", 0) != 0)
		++i;
	if (i == lines.size()) {
		ADD_FAILURE() << "no timeline in:\n" << out;
		return l;
	}
	const std::string &head = lines[i];
	size_t end = 0;
	for (size_t at = 6; at < head.size(); ++at)
		if (isdigit((unsigned char)head[at]) &&
		    (at + 1 == head.size() || head[at + 1] == ' ')) {
			size_t start = head.find_last_of(' ', at) + 1;
			pid_t pid = atoi(head.c_str() + start);
			l.pids.push_back(pid);
			l.mark[pid] = at;
			end = at + 1;
		}
	for (i += 2; i < lines.size() && lines[i].rfind("       ", 0) != 0; ++i) {
		if (lines[i].find_first_not_of(' ') == lines[i].find('+'))
			continue; // time passing
		if (lines[i].size() <= end + 2)
			break;

		Row r{atol(lines[i].c_str()), 0, lines[i].substr(end + 2),
		    lines[i]};
		for (auto [pid, at] : l.mark)
			if (lines[i][at] == '*')
				r.pid = pid;
		EXPECT_NE(r.pid, 0) << "a row in no lane: " << lines[i];
		l.rows.push_back(r);
	}
	return l;
}

// What holds in every timeline: nothing in a lane before the fork that
// made it, an end before the wait that collects it, and time going down.
void
expect_invariants(const Lanes &l)
{
	for (size_t i = 0; i < l.rows.size(); ++i) {
		const Row &r = l.rows[i];
		if (i > 0) {
			EXPECT_GE(r.ms, l.rows[i - 1].ms) << r.line;
		}
		if (r.text.rfind("fork: ", 0) == 0) {
			pid_t child = atoi(r.text.c_str() + 6);
			for (size_t j = 0; j < i; ++j)
				EXPECT_NE(l.rows[j].pid, child)
				    << "before its fork: " << l.rows[j].line;
		}
		if (r.text.find("wait: ") != std::string::npos) {
			pid_t child =
			    atoi(r.text.c_str() + r.text.find("wait: ") + 6);
			bool ended = false;
			for (size_t j = 0; j < i; ++j)
				ended = ended ||
				    (l.rows[j].pid == child &&
					(l.rows[j].text.rfind("exit ", 0) == 0 ||
					    l.rows[j].text.rfind(
						"killed by ", 0) == 0));
			EXPECT_TRUE(ended)
			    << "collected before its end: " << r.line;
		}
	}
}

Result
timeline(const std::vector<std::string> &args, double timeout = 60)
{
	Launch l(bin("shadeproc"));
	l.args = {"timeline"};
	l.args.insert(l.args.end(), args.begin(), args.end());
	return run_redirected(l, timeout);
}

bool
strace_missing()
{
	return on_path("strace").empty();
}

// A program's run: the command, how many runs, and what each must show
// beyond the invariants.
struct Case {
	std::string name;
	std::vector<std::string> command;
	int runs = 1;
	std::function<void(const Lanes &)> shows;
};

// The daemon started, signalled with SIGHUP and then SIGTERM once it is
// ready, by the shell's builtins alone.
std::string
nightkeep_session()
{
	return bin("nightkeep") +
	    "; until [ -s /tmp/shadeproc.lock ]; do :; done; "
	    "read pid < /tmp/shadeproc.lock; kill -HUP $pid; sleep 1; "
	    "kill -TERM $pid";
}

const Case cases[] = {
    // Each child held at its getppid, so that its parent's wait has begun
    // by then: under load the parent may reach it late, as it may untraced.
    {.name = "lineage",
	.command = {"--inject", "getppid:delay_enter=200ms", bin("lineage")},
	.runs = 10,
	.shows =
	    [](const Lanes &l) {
		    pid_t root = l.pids[0], child = l.child(root),
			  grandchild = l.child(child);
		    EXPECT_GE(
			l.find(child,
			    "wait: " + std::to_string(grandchild) + ", exit 1"),
			0);
		    long wait = l.find(
			root, "wait: " + std::to_string(child) + ", exit 2");
		    EXPECT_GE(wait, 0);
		    // Blocked in its wait while the child works, and the
		    // child's SIGCHLD drawn at its end, before the wait.
		    long blocked =
			l.find(root, "blocked: waits for any child to end");
		    long end = l.find(child, "exit 2");
		    EXPECT_GE(blocked, 0);
		    EXPECT_LT(blocked, l.find(child, "fork: "));
		    for (long i = blocked + 1; i < end; ++i)
			    EXPECT_EQ(l.rows[i].line[l.mark.at(root)], '.')
				<< l.rows[i].line;
		    EXPECT_EQ(l.find(root,
				  "SIGCHLD from " + std::to_string(child) +
				      " (default: discarded)"),
			end + 1);
	    }},
    {.name = "waitchain",
	.command = {"--inject", "getppid:delay_enter=200ms", bin("waitchain")},
	.runs = 2,
	.shows =
	    [](const Lanes &l) {
		    pid_t root = l.pids[0], child = l.child(root),
			  grandchild = l.child(child);
		    EXPECT_GE(
			l.find(child, "wait: " + std::to_string(grandchild)), 0);
		    EXPECT_GE(l.find(root, "wait: " + std::to_string(child)), 0);
		    // The root blocked in waitpid over the two seconds.
		    long blocked = l.find(
			root, "blocked: waits for " + std::to_string(child));
		    long spoken = l.find(grandchild, "write 1 ");
		    ASSERT_GE(blocked, 0);
		    ASSERT_GT(spoken, blocked);
		    EXPECT_GE(l.rows[spoken].ms - l.rows[blocked].ms, 2000);
		    EXPECT_EQ(l.rows[spoken].line[l.mark.at(root)], '.');
	    }},
    {.name = "driftree",
	.command = {bin("driftree")},
	.runs = 2,
	.shows =
	    [](const Lanes &l) {
		    pid_t root = l.pids[0], child = l.child(root),
			  grandchild = l.child(child);
		    // Each is adopted when its parent ends, not before.
		    for (auto [orphan, parent] :
			{std::pair{child, root}, {grandchild, child}}) {
			    long gone = l.find(parent, "exit 0");
			    long adopted = l.find(orphan, "orphaned: adopted by ");
			    EXPECT_GE(gone, 0);
			    EXPECT_GT(adopted, gone);
		    }
		    EXPECT_EQ(l.find(root, "wait"), -1);
	    }},
    {.name = "pipeduet",
	.command = {bin("pipeduet")},
	.runs = 10,
	.shows =
	    [](const Lanes &l) {
		    pid_t root = l.pids[0], child = l.child(root);
		    long p = -1, e = -1;
		    for (size_t i = 0; i < l.rows.size(); ++i) {
			    if (l.rows[i].pid == root &&
				l.rows[i].text.ends_with(" \"p\""))
				    p = i;
			    if (l.rows[i].pid == child &&
				l.rows[i].text.ends_with(" \"e\""))
				    e = i;
		    }
		    EXPECT_GE(p, 0) << "the parent's byte";
		    EXPECT_GE(e, 0) << "the child's byte";
		    // The pipes, each side's unused ends closed, and each
		    // byte read where it was sent.
		    long made = l.find(root, "pipe: read end 3, write end 4");
		    EXPECT_GE(made, 0);
		    EXPECT_GT(l.find(root, "pipe: read end 5, write end 6"), made);
		    for (auto [who, closed] :
			{std::pair{root, "close 4 (pipe's write end)"},
			    {root, "close 5 (pipe's read end)"},
			    {child, "close 3 (pipe's read end)"},
			    {child, "close 6 (pipe's write end)"}})
			    EXPECT_GE(l.find(who, closed), 0) << closed;
		    EXPECT_GT(l.find(child, "read 5 \"p\""), p);
		    EXPECT_GT(l.find(root, "read 3 \"e\""), e);
	    }},
    // A thread's write in its process's lane, marked with the thread (its
    // end strace may report only after its process's exit_group).
    {.name = "thread",
	.command = {"/usr/bin/python3", "-c",
	    "import threading,os\n"
	    "t=threading.Thread(target=lambda: os.write(1,b't\\n'))\n"
	    "t.start(); t.join()"},
	.shows =
	    [](const Lanes &l) {
		    ASSERT_GE(l.pids.size(), 1u);
		    pid_t python = l.pids.back();
		    long made = l.find(python, "new thread ");
		    ASSERT_GE(made, 0);
		    std::string tid = l.rows[made].text.substr(11);
		    EXPECT_GT(
			l.find(python, "thread " + tid + ": write 1 \"t\\n\""),
			made);
	    }},
    // The parent, held a second after its fork, takes SIGCHLD in its
    // handler, which collects the child and writes.
    {.name = "reapnote_held",
	.command = {"--inject", "clone:delay_exit=1s", bin("reapnote")},
	.runs = 3,
	.shows =
	    [](const Lanes &l) {
		    pid_t root = l.pids[0], child = l.child(root);
		    long sig = l.find(root,
			"SIGCHLD from " + std::to_string(child) + " (handler)");
		    ASSERT_GE(sig, 0);
		    std::vector<Row> after;
		    for (size_t i = sig + 1; i < l.rows.size(); ++i)
			    if (l.rows[i].pid == root)
				    after.push_back(l.rows[i]);
		    ASSERT_GE(after.size(), 2u);
		    EXPECT_EQ(after[0].text,
			"handler: wait: " + std::to_string(child) + ", exit 0");
		    EXPECT_EQ(after[1].text.rfind("handler: write 1 \"signal 17 ", 0), 0u)
			<< after[1].line;
	    }},
    // Left to itself, the parent nearly always ends first; when it does
    // not, the handler's write still follows its SIGCHLD.
    {.name = "reapnote",
	.command = {bin("reapnote")},
	.runs = 10,
	.shows =
	    [](const Lanes &l) {
		    for (size_t i = 0; i < l.rows.size(); ++i)
			    if (l.rows[i].text.rfind("handler: write", 0) == 0) {
				    EXPECT_GE(l.find(l.pids[0], "SIGCHLD"), 0);
			    }
	    }},
    {.name = "nightkeep",
	.command = {"--width", "100", "--", "sh", "-c", nightkeep_session()},
	.runs = 3,
	.shows =
	    [](const Lanes &l) {
		    pid_t shell = l.pids[0], launcher = l.child(shell);
		    pid_t daemon = l.child(launcher);
		    ASSERT_GT(daemon, 0);
		    long end = l.find(launcher, "exit 0");
		    EXPECT_GT(l.find(daemon, "orphaned: adopted by "), end);
		    long setsid = l.find(daemon, "setsid: new session");
		    EXPECT_GE(setsid, 0);
		    EXPECT_GT(l.find(daemon, "lock "), setsid);
		    std::string from =
			" from " + std::to_string(shell) + " (handler)";
		    long hup = l.find(daemon, "SIGHUP" + from);
		    long term = l.find(daemon, "SIGTERM" + from);
		    EXPECT_GT(hup, setsid);
		    EXPECT_GT(l.find(daemon, "handler: write ", hup), hup);
		    EXPECT_GT(term, hup);
		    EXPECT_GT(l.find(daemon, "handler: exit 0", term), term);
	    }},
};

class Timeline : public InPrivateTmp<testing::TestWithParam<Case>> {};

TEST_P(Timeline, HoldsOverRepeatedRuns)
{
	SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	const Case &c = GetParam();
	if (c.command[0][0] == '/')
		SHADEPROC_REQUIRE(access(c.command[0].c_str(), X_OK) == 0,
		    c.command[0] + " is missing");
	for (int i = 0; i < c.runs; ++i) {
		SCOPED_TRACE("run " + std::to_string(i + 1));
		std::vector<std::string> args = {"--"};
		if (c.command[0].rfind("--", 0) == 0)
			args.clear();
		args.insert(args.end(), c.command.begin(), c.command.end());
		Result run = timeline(args);
		ASSERT_EQ(describe(run.status), "exit 0") << run.err;
		Lanes l = read_lanes(run.out);
		ASSERT_FALSE(l.pids.empty());
		expect_invariants(l);
		c.shows(l);
		if (HasFailure()) {
			ADD_FAILURE() << run.out;
			break;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Programs, Timeline, testing::ValuesIn(cases), by_name);

// No line of a timeline is wider than --width: texts cut by characters,
// not bytes, never beside half an escape, prefixes counted, long names
// cut, and lanes beyond the width folded.  DIR stands for a directory of
// the test's own.
struct Fit {
	std::string name;
	std::vector<size_t> widths;
	std::vector<std::string> command;
	std::string shows = {}; // in some line
};

const Fit fits[] = {
    {.name = "handler",
	.widths = {40, 60, 72},
	.command = {"--inject", "clone:delay_exit=300ms", bin("reapnote")},
	.shows = "handler: "},
    {.name = "accents",
	.widths = {57, 58, 59, 60},
	.command = {bin("reapnote")},
	.shows = "Enfant en ex\xc3\xa9"},
    {.name = "escapes",
	.widths = {40, 41, 42, 43, 44, 45},
	.command = {"printf",
	    "\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\n"},
	.shows = "\\\\"},
    {.name = "long_name",
	.widths = {40, 72},
	.command = {"DIR/abcdefghijklmnopqrstuvwx"},
	.shows = "exec abcdefghij"},
    {.name = "many_children",
	.widths = {40, 72},
	.command = {"sh", "-c", "for i in $(seq 40); do /bin/true & done; wait"},
	.shows = "others"},
};

class TimelineFits : public testing::TestWithParam<Fit> {};

TEST_P(TimelineFits, NoLineWiderThanTheWidth)
{
	SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	const Fit &f = GetParam();
	TempDir dir;
	ASSERT_EQ(
	    symlink("/bin/true", (dir / "abcdefghijklmnopqrstuvwx").c_str()), 0);
	for (size_t width : f.widths) {
		SCOPED_TRACE("width " + std::to_string(width));
		std::vector<std::string> args = {"--width", std::to_string(width)};
		if (f.command[0].rfind("--", 0) != 0)
			args.push_back("--");
		for (auto a : f.command) {
			if (a.rfind("DIR/", 0) == 0)
				a = dir.path() + a.substr(3);
			args.push_back(a);
		}
		Result run = timeline(args);
		ASSERT_EQ(describe(run.status), "exit 0") << run.err;
		std::vector<std::string> lines = split_lines(run.out);
		auto head = std::find_if(
		    lines.begin(), lines.end(), [](const std::string &l) {
			    return l.rfind("    ms", 0) == 0;
		    });
		ASSERT_NE(head, lines.end()) << run.out;
		bool shown = false;
		for (auto l = head; l != lines.end(); ++l) {
			size_t chars = std::count_if(l->begin(), l->end(),
			    [](char c) { return (c & 0xC0) != 0x80; });
			EXPECT_LE(chars, width) << *l;
			// A cut leaves no lone backslash before its quote.
			if (l->ends_with("\"...")) {
				size_t slashes = 0;
				for (size_t i = l->size() - 4;
				     i > 0 && (*l)[i - 1] == '\\'; --i)
					++slashes;
				EXPECT_EQ(slashes % 2, 0u) << *l;
			}
			shown = shown || l->find(f.shows) != std::string::npos;
		}
		EXPECT_TRUE(shown) << f.shows << " in:\n" << run.out;
	}
}

INSTANTIATE_TEST_SUITE_P(Widths, TimelineFits, testing::ValuesIn(fits), by_name);

// An event's words within a width: characters counted, not bytes, the
// handler's prefix with them, and a cut never in the middle of an escape.
struct Said {
	std::string name, data;
	bool in_handler;
	size_t width;
	std::string said;
};

const Said saids[] = {
    {"fits_by_characters",
	"Enfant en ex\xc3\xa9"
	"cution 14\n",
	false, 34,
	"write 1 \"Enfant en ex\xc3\xa9"
	"cution 14\\n\""},
    {"prefix_counted", "signal 17 re\xc3\xa7u du processus\n", true, 30,
	"handler: write 1 \"signal 1\"..."},
    {"whole_escapes", "\\\\\\\\\\\\\\\\\\\\", false, 20,
	"write 1 \"\\\\\\\\\\\\\"..."},
    {"steering_escaped", "\x1b[2J\xc2\x9b \xe2\x80\xae \x7f\xff", false, 0,
	"write 1 \"\\033[2J\\302\\233 \\342\\200\\256 \\177\\377\""},
};

class Describe : public testing::TestWithParam<Said> {};

TEST_P(Describe, FitsItsWidth)
{
	const Said &s = GetParam();
	Event e;
	e.kind = EventKind::write;
	e.fd = 1;
	e.data = s.data;
	e.in_handler = s.in_handler;
	EXPECT_EQ(describe(e, s.width), s.said);
}

INSTANTIATE_TEST_SUITE_P(Events, Describe, testing::ValuesIn(saids), by_name);

// The tool's own answers: statuses, and what it says.
struct Answer {
	std::string name;
	std::vector<std::string> args = {}; // after "shadeproc"
	std::vector<std::string> env = {};  // in place of the test's
	std::string status;		    // as describe() gives it
	std::string out = {}, err = {};	    // what each contains
	bool traces = true;		    // needs strace
};

const Answer answers[] = {
    {.name = "no_command",
	.status = "exit 2",
	.err = "Usage: shadeproc COMMAND",
	.traces = false},
    {.name = "unknown_command",
	.args = {"timelines"},
	.status = "exit 2",
	.err = "no command 'timelines'",
	.traces = false},
    {.name = "help",
	.args = {"--help"},
	.status = "exit 0",
	.out = "  timeline ",
	.traces = false},
    {.name = "timeline_help",
	.args = {"timeline", "--help"},
	.status = "exit 0",
	.out = "Usage: shadeproc timeline [--output FILE] [--svg FILE]",
	.traces = false},
    {.name = "nothing_to_run",
	.args = {"timeline", "--"},
	.status = "exit 2",
	.err = "no command to run",
	.traces = false},
    {.name = "bad_timeout",
	.args = {"timeline", "--timeout", "soon", "true"},
	.status = "exit 2",
	.err = "bad value for --timeout",
	.traces = false},
    {.name = "narrow_width",
	.args = {"timeline", "--width", "39", "true"},
	.status = "exit 2",
	.err = "bad value for --width",
	.traces = false},
    {.name = "negative_width",
	.args = {"timeline", "--width=-5", "true"},
	.status = "exit 2",
	.err = "bad value for --width",
	.traces = false},
    {.name = "no_timeout",
	.args = {"timeline", "--timeout", "0", "true"},
	.status = "exit 2",
	.err = "bad value for --timeout",
	.traces = false},
    {.name = "no_value",
	.args = {"timeline", "--svg"},
	.status = "exit 2",
	.err = "no value for --svg",
	.traces = false},
    // The least width, and each option's value given either way.
    {.name = "least_width",
	.args = {"timeline", "--width", "40", "--timeout=5", "true"},
	.status = "exit 0",
	.out = "  exec true\n"},
    {.name = "width_after_equals",
	.args = {"timeline", "--width=50", "--timeout", "5", "true"},
	.status = "exit 0",
	.out = "  exec true\n"},
    {.name = "unknown_option",
	.args = {"timeline", "--fast", "true"},
	.status = "exit 2",
	.err = "unknown option --fast",
	.traces = false},
    {.name = "command_not_found",
	.args = {"timeline", "no-such-command-here"},
	.status = "exit 127",
	.err = "no-such-command-here: command not found"},
    {.name = "strace_missing",
	.args = {"timeline", "/bin/true"},
	.env = {"PATH=/nonexistent"},
	.status = "exit 125",
	.err = "(on Debian: apt-get install strace)",
	.traces = false},
    {.name = "failing_command",
	.args = {"timeline", "sh", "-c", "exit 3"},
	.status = "exit 3",
	.out = "  exit 3\n"},
    {.name = "command_killed",
	.args = {"timeline", "sh", "-c", "kill -KILL $$"},
	.status = "signal 9",
	.out = "  killed by SIGKILL\n"},
    {.name = "timeout",
	.args = {"timeline", "--timeout", "1", "sh", "-c", "sleep 60; :"},
	.status = "exit 124",
	.out = "  blocked at the timeout: ended (sleep 60000 ms)\n",
	.err = "timed out after 1 s"},
};

class Answers : public testing::TestWithParam<Answer> {};

TEST_P(Answers, AreTheToolsOwn)
{
	const Answer &a = GetParam();
	if (a.traces)
		SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	// Through env(1), which sets a variable in place of the one the test
	// has.
	Launch l(on_path("env"));
	l.args = a.env;
	l.args.push_back(bin("shadeproc"));
	l.args.insert(l.args.end(), a.args.begin(), a.args.end());
	Result run = run_redirected(l, 60);
	EXPECT_EQ(describe(run.status), a.status) << run.out << run.err;
	EXPECT_NE(run.out.find(a.out), std::string::npos) << run.out;
	EXPECT_NE(run.err.find(a.err), std::string::npos) << run.err;
	if (a.status == "exit 0") {
		EXPECT_EQ(run.err, "");
	}
}

INSTANTIATE_TEST_SUITE_P(Tool, Answers, testing::ValuesIn(answers), by_name);

// A refused ptrace, as Yama or a container's seccomp profile gives it, is
// told with what to do about it.
TEST(TimelineErrors, TracingRefusedSaysHowToAllowIt)
{
	const std::string strace = on_path("strace");
	SHADEPROC_REQUIRE(!strace.empty(), "strace is not installed");
	Launch l(strace);
	l.args = {"-o", "/dev/null", "-e", "trace=ptrace", "-e",
	    "inject=ptrace:error=EPERM", bin("shadeproc"), "timeline", "true"};
	Result run = run_redirected(l, 60);
	EXPECT_EQ(describe(run.status), "exit 125");
	EXPECT_NE(run.err.find("does not let a process trace its own children "
			       "(ptrace: Operation not permitted)"),
	    std::string::npos)
	    << run.err;
	EXPECT_NE(run.err.find("--cap-add=SYS_PTRACE"), std::string::npos)
	    << run.err;
}

// The check that tracing is allowed ends its own child however kill(2)
// fares: a refused kill once left the tool waiting for ever.
TEST(TimelineErrors, TracingCheckEndsItsChildWithoutKill)
{
	const std::string strace = on_path("strace");
	SHADEPROC_REQUIRE(!strace.empty(), "strace is not installed");
	Launch l(strace);
	l.args = {"-o", "/dev/null", "-e", "trace=kill", "-e",
	    "inject=kill:error=EIO:when=1", bin("shadeproc"), "timeline", "--",
	    bin("lineage")};
	Result run = run_redirected(l, 20);
	EXPECT_EQ(describe(run.status), "exit 0") << run.err;
}

// A file that is there but may not be run: 126, named by its path or
// found on PATH, as a shell says.
TEST(TimelineErrors, NotExecutableCannotRun)
{
	SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	TempDir dir;
	write_file(dir / "plain", "#!/bin/sh\n");
	ASSERT_EQ(chmod((dir / "plain").c_str(), 0644), 0);
	for (const auto &[path, name] :
	    {std::pair{std::string("PATH=/usr/bin:/bin"), dir / "plain"},
		{"PATH=" + dir.path() + ":/usr/bin:/bin", std::string("plain")}}) {
		Launch l(on_path("env"));
		l.args = {path, bin("shadeproc"), "timeline", name};
		Result run = run_redirected(l, 60);
		EXPECT_EQ(describe(run.status), "exit 126") << name << run.err;
		EXPECT_NE(run.err.find(name + ": Permission denied"), std::string::npos)
		    << run.err;
	}
}

// With --output the timeline goes to its file and the command's output,
// redirected, stays as the command wrote it.
TEST(TimelineOutput, KeepsTheTimelineApartFromTheCommandsOutput)
{
	SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	TempDir dir;
	Result run = timeline({"--output", dir / "tl.txt", bin("lineage")});
	ASSERT_EQ(describe(run.status), "exit 0") << run.err;
	EXPECT_EQ(split_lines(run.out).size(), 17u) << run.out;
	EXPECT_EQ(run.out.find("    ms"), std::string::npos) << run.out;
	Lanes l = read_lanes(read_file(dir / "tl.txt"));
	EXPECT_EQ(l.pids.size(), 3u);
}

// A picture or a timeline that cannot be written is said, gives 1 where the
// command gave 0 and the command's status otherwise, and leaves no part of
// a file: the write fails for real (a directory that is not there) or,
// half-way, as strace makes the tool's first write fail (not under the
// sanitizers, whose runtime writes first).
TEST(TimelineOutput, NotWrittenIsSaidAndLeavesNothing)
{
	const std::string strace = on_path("strace");
	SHADEPROC_REQUIRE(!strace.empty(), "strace is not installed");
	TempDir dir;
	struct Case {
		std::string option, path, command, status, said;
		bool injected;
	};
	const Case cases[] = {
	    {"--svg", dir / "none/t.svg", "exit 0", "exit 1",
		"none/t.svg: No such file or directory", false},
	    {"--svg", dir / "none/t.svg", "exit 3", "exit 3",
		"none/t.svg: No such file or directory", false},
	    {"--svg", dir / "t.svg", "exit 0", "exit 1",
		"t.svg: No space left on device", true},
	    {"--output", dir / "t.txt", "exit 3", "exit 3",
		"t.txt: No space left on device", true},
	};
	for (const auto &c : cases) {
		if (c.injected && SHADEPROC_SANITIZED)
			continue;
		SCOPED_TRACE(c.option + " " + c.path + " " + c.command);
		Launch l(c.injected ? strace : bin("shadeproc"));
		if (c.injected)
			l.args = {"-o", "/dev/null", "-e", "trace=write", "-e",
			    "inject=write:error=ENOSPC:when=1", bin("shadeproc")};
		for (const std::string &a : {std::string("timeline"), c.option,
			 c.path, std::string("sh"), std::string("-c"), c.command})
			l.args.push_back(a);
		Result run = run_redirected(l, 60);
		EXPECT_EQ(describe(run.status), c.status) << run.err;
		EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
		EXPECT_EQ(command_output("ls -A '" + dir.path() + "'"), "");
	}
}

// A child that has ended and that its parent does not collect stays a
// zombie, drawn ":", until the parent itself ends.
TEST(TimelineErrors, ZombieLaneShowsUntilItsParentEnds)
{
	SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	Result run = timeline({"sh", "-c", "/bin/true & exec sleep 1"});
	ASSERT_EQ(describe(run.status), "exit 0") << run.err;
	Lanes l = read_lanes(run.out);
	expect_invariants(l);
	pid_t child = l.child(l.pids[0]);
	long end = l.find(child, "exit 0");
	ASSERT_GE(end, 0) << run.out;
	ASSERT_LT(size_t(end + 1), l.rows.size()) << run.out;
	for (size_t i = end + 1; i < l.rows.size(); ++i)
		EXPECT_EQ(l.rows[i].line[l.mark[child]], ':') << run.out;
}

// Output that cannot be written is reported, and the status is not 0.
TEST(TimelineErrors, LostOutputIsReported)
{
	SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	Launch l(bin("shadeproc"));
	l.args = {"timeline", "true"};
	Result run = run_with_output(l, Output::full);
	EXPECT_EQ(describe(run.status), "exit 1");
	EXPECT_NE(run.err.find("sortie standard"), std::string::npos) << run.err;
}

// A daemon outlives the command: its lane goes on until the timeout, and
// then it is ended.
class TimelineDaemon : public InPrivateTmp<> {};

TEST_F(TimelineDaemon, LaneGoesOnUntilTheTimeout)
{
	SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	Result run =
	    timeline({"--timeout", "2.5", "--width", "100", bin("nightkeep")});
	EXPECT_EQ(describe(run.status), "exit 124") << run.err;
	Lanes l = read_lanes(run.out);
	expect_invariants(l);
	pid_t launcher = l.pids[0], daemon = l.child(launcher);
	EXPECT_GE(l.find(launcher, "exit 0"), 0) << run.out;
	EXPECT_GE(l.find(daemon, "blocked at the timeout: ended (sleep 1000 ms, again"), 0)
	    << run.out;
	ASSERT_FALSE(l.rows.empty());
	EXPECT_GE(l.rows.back().ms, 1000) << run.out;
}

// A trace strace recorded (tests/traces/NAME.trace, trimmed by hand to the
// case it shows), what is known of the run beyond it, and what the parser
// makes of it: the lanes, then each event as its pid, its time, its words,
// and whether it leaves a zombie or what zombies go with it.
struct Recording {
	std::string name;
	std::vector<std::string> lanes, events;
	std::set<pid_t> ended = {};
	double ended_at = 0;
	std::set<std::string> ignored = {};
};

std::vector<std::string>
parsed(const shadeproc::Timeline &t)
{
	std::vector<std::string> out;
	for (const auto &e : t.events) {
		std::string line = std::to_string(e.pid) + " " +
		    std::to_string(long(e.ms + 0.5)) + " " + describe(e);
		if (e.zombie)
			line += " [zombie]";
		for (pid_t r : e.reaped)
			line += " [reaps " + std::to_string(r) + "]";
		out.push_back(line);
	}
	return out;
}

const Recording recordings[] = {
#include "traces/expected.inc"
};

class Recorded : public testing::TestWithParam<Recording> {};

TEST_P(Recorded, ParsesAsTheRunWent)
{
	const Recording &r = GetParam();
	Ending ending;
	ending.tracer = 99;
	ending.adopter = 1;
	ending.ended = r.ended;
	ending.ended_at = r.ended_at;
	ending.ignored = r.ignored;
	shadeproc::Timeline t =
	    parse_trace(read_file(std::string(SHADEPROC_SOURCE_TREE) +
			    "/tests/traces/" + r.name + ".trace"),
		ending);
	std::vector<std::string> lanes;
	for (const auto &l : t.lanes)
		lanes.push_back(std::to_string(l.pid) + " " + l.name + " " +
		    std::to_string(l.parent));
	EXPECT_EQ(lanes, r.lanes);
	std::vector<std::string> events = parsed(t);
	EXPECT_EQ(events, r.events);
	if (getenv("SHOW")) {
		for (const auto &e : lanes)
			printf("L %s\n", e.c_str());
		for (const auto &e : events)
			printf("E %s\n", e.c_str());
	}
}

INSTANTIATE_TEST_SUITE_P(Traces, Recorded, testing::ValuesIn(recordings), by_name);

// The picture stays well-formed XML whatever a command writes, and its
// hover text holds each write whole, beyond what a label shows.
TEST(TimelineSvg, HoverHoldsWholeWritesAndAnyBytesStayXml)
{
	SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	SHADEPROC_REQUIRE(!on_path("xmllint").empty(), "xmllint is not installed");
	TempDir dir;
	const std::string svg = dir / "t.svg";
	Result run = timeline({"--svg", svg, "--", "sh", "-c",
	    "printf 'ab\\377\\302\\233 \\342\\200\\256 \\033[2J\\n'; exec " +
		bin("lineage") + " > /dev/null"});
	ASSERT_EQ(describe(run.status), "exit 0") << run.err;
	int status;
	std::string said =
	    command_output("xmllint --noout '" + svg + "' 2>&1", &status);
	EXPECT_EQ(describe(status), "exit 0") << said;
	std::string picture = read_file(svg);
	EXPECT_NE(picture.find("ab\\377\\302\\233 \\342\\200\\256 \\033[2J\\n"),
	    std::string::npos);
	EXPECT_NE(picture.find("Mon processus enfant s'est termin\xc3\xa9 avec le "
			       "code de retour: 2\\n"),
	    std::string::npos);
}

// The share of a grey PGM's pixels that are dark (pdftoppm -gray makes
// them); -1 if it is not one.
double
dark_share(const std::string &pgm)
{
	int width = 0, height = 0, max = 0, used = 0;
	if (sscanf(pgm.c_str(), "P5 %d %d %d%n", &width, &height, &max, &used) != 3 ||
	    max != 255 || pgm.size() != size_t(used + 1 + width * height))
		return -1;
	auto pixels = pgm.substr(used + 1);
	return double(std::count_if(pixels.begin(), pixels.end(),
		   [](char p) { return (unsigned char)p < 128; })) /
	    double(pixels.size());
}

// The SVG picture is well formed, and opened from disk in headless
// Chromium it shows the pids and texts of the run and is not blank: as
// Chromium prints it, the text that pdftotext finds and the pixels that
// pdftoppm draws.
TEST(TimelineSvg, IsWellFormedAndOpensInABrowser)
{
	SHADEPROC_REQUIRE(!strace_missing(), "strace is not installed");
	for (const char *tool : {"xmllint", "chromium", "pdftotext", "pdftoppm"})
		SHADEPROC_REQUIRE(!on_path(tool).empty(),
		    std::string(tool) + " is not installed");
	TempDir dir;
	const std::string svg = dir / "lineage.svg";
	Result run = timeline({"--svg", svg, bin("lineage")});
	ASSERT_EQ(describe(run.status), "exit 0") << run.err;
	Lanes l = read_lanes(run.out);
	ASSERT_EQ(l.pids.size(), 3u) << run.out;

	int status;
	std::string said =
	    command_output("xmllint --noout '" + svg + "' 2>&1", &status);
	EXPECT_EQ(describe(status), "exit 0") << said;

	// A home and a profile of its own, which an ordinary user can
	// write.  Chromium's sandbox needs what root and the tests'
	// namespaces refuse it; it guards against pages from the web, and
	// this picture is the test's own.
	const std::string pdf = dir / "lineage.pdf";
	said = command_output("HOME='" + dir.path() +
		"' timeout 60 chromium "
		"--headless --no-sandbox --disable-gpu --no-first-run "
		"--user-data-dir='" +
		(dir / "profile") + "' --print-to-pdf='" + pdf + "' 'file://" +
		svg + "' 2>&1",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << said;
	std::string text = command_output("pdftotext '" + pdf + "' -");
	for (pid_t pid : l.pids)
		EXPECT_NE(text.find(std::to_string(pid)), std::string::npos)
		    << pid << " is not in:\n"
		    << text;
	const std::string wait = "wait: " + std::to_string(l.pids[2]) + ", exit 1";
	for (const std::string &shown : {std::string("exec lineage"), wait})
		EXPECT_NE(text.find(shown), std::string::npos)
		    << shown << " is not in:\n"
		    << text;
	command_output("pdftoppm -gray -r 40 -f 1 -l 1 '" + pdf + "' '" +
		(dir / "page") + "'",
	    &status);
	ASSERT_EQ(describe(status), "exit 0");
	double dark = dark_share(read_file(dir / "page-1.pgm"));
	EXPECT_GT(dark, 0.002) << "the picture is blank";
	EXPECT_LT(dark, 0.5) << "the picture is mostly dark";
}

} // namespace
