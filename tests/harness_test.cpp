// The harness itself: each case kept to what it started, and runs that
// end whole however they end, or say why they could not start.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "confinement.h"
#include "failures.h"
#include "isolation.h"
#include "procfs.h"
#include "running.h"

using namespace shadeproc;

namespace {

// Every process this case's /proc shows.
std::vector<pid_t>
all_processes()
{
	std::vector<pid_t> pids;
	if (DIR *d = opendir("/proc")) {
		while (dirent *e = readdir(d))
			if (pid_t p = atoi(e->d_name); p > 0)
				pids.push_back(p);
		closedir(d);
	}
	std::sort(pids.begin(), pids.end());
	return pids;
}

bool
alive(pid_t pid)
{
	auto info = proc_info(pid);
	return info && info->state != 'Z';
}

// A sleep whose parent is gone, adopted by whoever adopts this process's
// orphans; it ends when the returned descriptor closes.
pid_t
orphan(Fd &ends_it)
{
	Pipe p, said;
	pid_t mid = fork();
	if (mid == 0) {
		pid_t sleeper = fork();
		if (sleeper == 0) {
			char c;
			p.write.reset();
			(void)!read(p.read.get(), &c, 1);
			_exit(0);
		}
		(void)!write(said.write.get(), &sleeper, sizeof(sleeper));
		_exit(0);
	}
	wait_exit(mid);
	said.write.reset();
	pid_t sleeper = -1;
	if (read(said.read.get(), &sleeper, sizeof(sleeper)) != sizeof(sleeper))
		sleeper = -1;
	ends_it = std::move(p.write);
	return sleeper;
}

TEST(Confinement, KillingEveryProcessReachesOnlyTheCaseAndItsEndEndsAll)
{
	auto here = confined();
	SHADEPROC_REQUIRE(here, here.why());
	Launch sleep("/bin/sleep");
	sleep.args = {"600"};
	pid_t outside = spawn(sleep);
	ASSERT_GT(outside, 0);

	// A case of its own, in the sandbox every case has, that signals its
	// group and every process it may, then leaves one behind.
	Sandboxed box = start_sandbox(case_sandbox(), [](int report) {
		close(report);
		if (getpid() != 2) // not PID 2 of its own namespace
			return 2;
		// On purpose, unchecked: its own group, which only it and its
		// init are in here, and every process.
		signal(SIGTERM, SIG_IGN);
		::kill(0, SIGTERM);
		signal(SIGTERM, SIG_DFL);
		pid_t inside = fork();
		if (inside == 0) {
			pause();
			_exit(0);
		}
		::kill(-1, SIGKILL);
		int status;
		waitpid(inside, &status, 0);
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
			return 3;
		// Its parent gone, in a session of its own, waiting for
		// nothing: only the case's end ends it.
		pid_t mid = fork();
		if (mid == 0) {
			if (fork() == 0 && setsid() != -1)
				pause();
			_exit(0);
		}
		waitpid(mid, &status, 0);
		return 0;
	});
	ASSERT_TRUE(box) << box.error();
	EXPECT_EQ(describe(box.wait(10)), "exit 0");

	EXPECT_TRUE(alive(outside));
	EXPECT_EQ(all_processes(),
	    (std::vector<pid_t>{
		1, std::min(getpid(), outside), std::max(getpid(), outside)}));
	if (signal_process(outside, SIGKILL))
		wait_exit(outside);
}

// A case that leaves behind what a case may leave, a file in /tmp and a
// daemon, and finds nothing that another left: run whole, repeated, each
// case starts clean.  Asked to, it fails, crashes or skips instead, for
// RunWhole below.
class Apart : public testing::TestWithParam<const char *> {};

TEST_P(Apart, FindsNothingAnotherCaseLeft)
{
	auto here = confined();
	SHADEPROC_REQUIRE(here, here.why());
	EXPECT_FALSE(std::filesystem::exists("/tmp/left"));
	EXPECT_EQ(all_processes(), (std::vector<pid_t>{1, getpid()}));
	write_file("/tmp/left", GetParam());
	Launch daemon("/usr/bin/setsid");
	daemon.args = {"-f", "/bin/sleep", "600"};
	EXPECT_EQ(describe(wait_exit(spawn(daemon))), "exit 0");

	const std::string fault =
	    getenv("SHADEPROC_APART") ? getenv("SHADEPROC_APART") : "";
	if (fault == "fail")
		ADD_FAILURE() << "as asked";
	else if (fault == "skip")
		GTEST_SKIP() << "as asked";
	else if (fault == "crash")
		abort();
}

INSTANTIATE_TEST_SUITE_P(Twice, Apart, testing::Values("First", "Second"),
    [](const auto &info) { return std::string(info.param); });

// The harness's own run of this program, whole, repeated or filtered, as
// its summary tells it: the lines from the first "[==========] ... ran."
// on, their tags written without brackets (a test whose output shows a
// skip's tag counts as skipped for ctest).
struct Whole {
	const char *name;
	std::vector<std::string> args;
	std::string fault = "";
	std::string status = "exit 0";
	std::vector<std::string> summary;
};

class RunWhole : public testing::TestWithParam<Whole> {};

std::vector<std::string>
untagged(std::vector<std::string> lines)
{
	for (auto &line : lines)
		line = std::regex_replace(
		    line, std::regex("^\\[ *([^] ]*) *\\] "), "$1 ");
	return lines;
}

TEST_P(RunWhole, GivesEachCaseAFreshSandboxAndSaysHowEachEnded)
{
	const Whole &w = GetParam();
	auto here = confined();
	SHADEPROC_REQUIRE(here, here.why());
	TempDir skipped;
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	ASSERT_GT(n, 0);
	Launch l(std::string(self, n));
	l.args = w.args;
	l.env = {"SHADEPROC_APART=" + w.fault,
	    "SHADEPROC_SKIPPED_DIR=" + skipped.path()};
	Result run = run_redirected(l, 60);

	EXPECT_EQ(describe(run.status), w.status);
	std::vector<std::string> lines = run.texts(), summary;
	auto ran = std::find_if(lines.begin(), lines.end(), [](const auto &line) {
		return line.rfind("[==========] ", 0) == 0 &&
		    line.find(" ran. (") != std::string::npos;
	});
	if (ran != lines.end())
		summary.assign(ran + 1, lines.end());
	EXPECT_EQ(untagged(summary), untagged(w.summary))
	    << untagged(lines).size();
}

INSTANTIATE_TEST_SUITE_P(Runs, RunWhole,
    testing::Values(Whole{.name = "Repeated",
			.args = {"--gtest_filter=Twice/Apart.*", "--gtest_repeat=2"},
			.summary = {"[  PASSED  ] 4 tests."}},
	Whole{.name = "OneCase",
	    .args = {"--gtest_filter=Twice/Apart.*/Second"},
	    .summary = {"[  PASSED  ] 1 test."}},
	Whole{.name = "AFailure",
	    .args = {"--gtest_filter=Twice/Apart.*/First"},
	    .fault = "fail",
	    .status = "exit 1",
	    .summary = {"[  PASSED  ] 0 tests.", "[  FAILED  ] 1 test, listed below:",
		"[  FAILED  ] Twice/Apart.FindsNothingAnotherCaseLeft/First"}},
	Whole{.name = "ACrash",
	    .args = {"--gtest_filter=Twice/Apart.*", "--gtest_repeat=2",
		"--gtest_fail_fast"},
	    .fault = "crash",
	    .status = "exit 1",
	    .summary = {"[  PASSED  ] 0 tests.", "[  FAILED  ] 1 test, listed below:",
		"[  FAILED  ] Twice/Apart.FindsNothingAnotherCaseLeft/First"}},
	Whole{.name = "ASkip",
	    .args = {"--gtest_filter=Twice/Apart.*"},
	    .fault = "skip",
	    .summary = {"[  PASSED  ] 0 tests.", "[  SKIPPED ] 2 tests, listed below:",
		"[  SKIPPED ] Twice/Apart.FindsNothingAnotherCaseLeft/First",
		"[  SKIPPED ] Twice/Apart.FindsNothingAnotherCaseLeft/Second"}}),
    by_name);

// A target no test may signal, and why.  none: it could not be made.
constexpr pid_t none = INT32_MIN;

struct Refused {
	const char *name;
	std::function<pid_t()> target;
	std::string why;
};

class SignalProcess : public testing::TestWithParam<Refused> {};

TEST_P(SignalProcess, RefusesWhatTheTestDidNotStart)
{
	const Refused &r = GetParam();
	pid_t target = r.target();
	ASSERT_NE(target, none) << "no target could be made";
	// Signal 0 sends nothing: were the target let through, nothing
	// would be harmed.
	bool sent = true;
	EXPECT_NONFATAL_FAILURE(sent = signal_process(target, 0),
	    "refused to send signal 0 to " + std::to_string(target) + ": " + r.why);
	EXPECT_FALSE(sent);
}

pid_t
collected()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	return describe(wait_exit(pid)) == "exit 0" ? pid : none;
}

pid_t
adopted_elsewhere()
{
	// Not this process's orphan: it is no subreaper meanwhile.
	static Fd ends_it;
	int was = 0;
	prctl(PR_GET_CHILD_SUBREAPER, &was);
	prctl(PR_SET_CHILD_SUBREAPER, 0);
	pid_t p = orphan(ends_it);
	prctl(PR_SET_CHILD_SUBREAPER, was);
	return p > 0 ? p : none;
}

pid_t
group_with_the_test()
{
	// This process leads a group its child is in too; the child ends
	// when this process does.
	static Pipe ends_it;
	if (getpgrp() != getpid() && setpgid(0, 0) == -1)
		return none;
	pid_t child = fork();
	if (child == 0) {
		char c;
		ends_it.write.reset();
		(void)!read(ends_it.read.get(), &c, 1);
		_exit(0);
	}
	return child > 0 ? -getpid() : none;
}

INSTANTIATE_TEST_SUITE_P(Targets, SignalProcess,
    testing::Values(Refused{"TheTestsGroup", [] { return 0; }, "0 is the test's own"},
	Refused{"EveryProcess", [] { return -1; }, "-1 is every process"},
	Refused{"Init", [] { return 1; }, "1 is init"},
	Refused{"TheTestItself", [] { return getpid(); }, "that is the test"},
	Refused{"ACollectedChild", collected, "no process has that id"},
	Refused{"AnOrphanAdoptedElsewhere", adopted_elsewhere,
	    "not a process the test started"},
	Refused{"AGroupWithTheTestInIt", group_with_the_test,
	    "not every process of that group is one the test started"},
	Refused{"AGroupNobodyIsIn",
	    [] {
		    pid_t p = collected();
		    return p > 0 ? -p : none;
	    },
	    "no process is in that group"}),
    by_name);

TEST(SignalProcess, ReachesWhatTheTestStartedAndItsGroups)
{
	// An orphan, adopted by this process, and a program that leads a
	// session and a group of its own.
	Fd ends_it;
	pid_t adopted = orphan(ends_it);
	ASSERT_GT(adopted, 0);
	Launch setsid("/usr/bin/setsid");
	setsid.args = {"/bin/sleep", "600"};
	pid_t leader = spawn(setsid);
	ASSERT_GT(leader, 0);
	ASSERT_TRUE(poll_until([&] {
		auto info = proc_info(leader);
		return info && info->pgrp == leader && info->comm == "sleep";
	}));

	EXPECT_TRUE(signal_process(adopted, SIGKILL));
	EXPECT_EQ(describe(wait_exit(adopted)), "signal 9");
	EXPECT_TRUE(signal_process(-leader, SIGKILL));
	EXPECT_EQ(describe(wait_exit(leader)), "signal 9");
}

// A run that times out ends its whole tree: here a descendant in a session
// of its own, which no signal to the program's group reaches.
class RunTimedOut : public testing::TestWithParam<Output> {};

TEST_P(RunTimedOut, EndsEveryDescendant)
{
	Launch l("/bin/sh");
	l.args = {"-c", "setsid sleep 20 & echo $!; exec sleep 20"};
	Result run;
	EXPECT_NONFATAL_FAILURE(
	    run = run_with_output(l, GetParam(), 2), "timed out after 2 s");
	ASSERT_EQ(run.lines.size(), 1u) << run.out;
	pid_t detached = id_after(run.lines[0].text, "");
	auto info = proc_info(detached);
	EXPECT_TRUE(!info || info->state == 'Z')
	    << "the detached sleep still runs: " << info->comm;
	wait_exit(detached, 0);
}

// A step of the launch that fails is told by name, and the run ends at
// once: here the exec, and an extra descriptor above the limit.
struct Unlaunched {
	const char *name;
	Output output;
	std::string program;
	std::vector<int> extra_fds = {}; // under a limit of 16
	std::string why;
	std::string status;
};

class RunUnlaunched : public testing::TestWithParam<Unlaunched> {};

TEST_P(RunUnlaunched, SaysWhichStepFailed)
{
	const Unlaunched &u = GetParam();
	Launch l(u.program);
	l.nofile = 16;
	l.extra_fds = u.extra_fds;
	Result run;
	EXPECT_NONFATAL_FAILURE(run = run_with_output(l, u.output, 10),
	    "cannot run " + u.program + ": " + u.why);
	EXPECT_EQ(describe(run.status), u.status);
}

INSTANTIATE_TEST_SUITE_P(Steps, RunUnlaunched,
    testing::Values(Unlaunched{.name = "NoProgramOnTerminal",
			.output = Output::terminal,
			.program = "/nonexistent",
			.why = "execve: No such file",
			.status = "exit 127"},
	Unlaunched{.name = "NoProgramRedirected",
	    .output = Output::file,
	    .program = "/nonexistent",
	    .why = "execve: No such file",
	    .status = "exit 127"},
	Unlaunched{.name = "DescriptorAboveTheLimit",
	    .output = Output::file,
	    .program = "/bin/true",
	    .extra_fds = {100},
	    .why = "an extra descriptor: Bad file descriptor",
	    .status = "exit 126"}),
    by_name);

INSTANTIATE_TEST_SUITE_P(Outputs, RunTimedOut,
    testing::Values(Output::terminal, Output::file),
    testing::PrintToStringParamName());

// What a launch's fields make of the program's process, as a shell script
// sees it; nothing the harness adds (the process that waits for PID 1,
// strace) is an orphan of the run.
struct Fields {
	const char *name;
	std::string script;
	bool pid_one = false;
	Launch::Session session = Launch::Session::inherited;
	std::string fault = ""; // a rule of strace's -e inject=
	std::string out, err = "";
	std::string status = "exit 0";
};

class LaunchFields : public testing::TestWithParam<Fields> {};

TEST_P(LaunchFields, AreWhatTheProgramSees)
{
	const Fields &f = GetParam();
	Launch l("/bin/sh");
	l.args = {"-c", f.script};
	l.pid_one = f.pid_one;
	l.session = f.session;
	if (f.pid_one) {
		auto root = enter_namespace_root();
		SHADEPROC_REQUIRE(root, root.why());
	}
	if (!f.fault.empty()) {
		auto fault = make_fault(l, f.fault);
		SHADEPROC_REQUIRE(fault, fault.why());
	}
	Result run = run_redirected(l);

	EXPECT_EQ(run.out, f.out);
	EXPECT_EQ(run.err, f.err);
	EXPECT_EQ(describe(run.status), f.status);
	EXPECT_EQ(run.orphans.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fields, LaunchFields,
    testing::Values(
	// Its status is the run's, through the process that waits for it.
	Fields{.name = "PidOneWithAProcOfItsOwn",
	    .script = "echo $$; cat /proc/1/comm; exit 3",
	    .pid_one = true,
	    .out = "1\nsh\n",
	    .status = "exit 3"},
	Fields{.name = "ASessionOfItsOwn",
	    .script = "[ $(cut -d' ' -f6 /proc/$$/stat) = $$ ] && echo leads",
	    .session = Launch::Session::own,
	    .out = "leads\n"},
	Fields{.name = "AFaultStraceMakes",
	    .script = "cd /tmp && echo moved",
	    .fault = "chdir:error=EACCES",
	    .out = "",
	    .err = "/bin/sh: 1: cd: can't cd to /tmp\n",
	    .status = "exit 2"}),
    by_name);

} // namespace
