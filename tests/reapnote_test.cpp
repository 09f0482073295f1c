// reapnote: a one-shot SIGCHLD handler that collects the child.
#include <sys/syscall.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "confinement.h"
#include "expected_lines.h"
#include "failures.h"
#include "procfs.h"
#include "running.h"

using namespace shadeproc;

namespace {

pid_t
child_in(const Lines &lines)
{
	return id_in(lines, "Enfant en exécution ");
}

class Reapnote : public testing::TestWithParam<Output> {};

TEST_P(Reapnote, PlainRunsPrintBothLinesInEitherOrder)
{
	// Which process ends first varies from run to run.
	for (int i = 0; i < 5; ++i) {
		Result run = run_with_output(Launch(bin("reapnote")), GetParam());
		Lines lines = run.texts();
		pid_t child = child_in(lines);
		Lines expected = {reapnote_parent(run.pid), reapnote_child(child)};
		if (lines.size() == 3)
			expected.push_back(reapnote_handler(child));
		std::sort(lines.begin(), lines.end());
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(lines, expected);
		EXPECT_NE(child, run.pid);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(describe(run.status), "exit 0");
	}
}

INSTANTIATE_TEST_SUITE_P(Runs, Reapnote,
    testing::Values(Output::terminal, Output::file),
    testing::PrintToStringParamName());

// The interposer holds the parent until the child has ended: right after
// the fork, or at its exit once it has printed its own line; or it has the
// child stop first.
struct Held {
	const char *name;
	Output output;
	bool after_fork = false;     // SHADEPROC_HOLD_PARENT
	bool at_exit = false;	     // SHADEPROC_HOLD_EXIT
	bool blocked = false;	     // SIGCHLD blocked by the launcher
	bool second_sigchld = false; // raised after the first was handled
	// SHADEPROC_STOP_CHILD: the stop raises SIGCHLD too, and the handler's
	// wait blocks until the child, continued meanwhile, has ended.
	bool stopped = false;
};

class ReapnoteHeld : public testing::TestWithParam<Held> {};

TEST_P(ReapnoteHeld, HandlerReportsTheChildOnceBeforeTheParentsLine)
{
	const Held &h = GetParam();
	Launch launch(bin("reapnote"));
	launch.interpose = true;
	if (h.after_fork)
		launch.env.push_back(std::string("SHADEPROC_HOLD_PARENT=") +
		    (h.second_sigchld ? "2" : "1"));
	if (h.at_exit)
		launch.env.push_back("SHADEPROC_HOLD_EXIT=1");
	if (h.blocked)
		launch.blocked = {SIGCHLD};
	if (h.stopped)
		launch.env.push_back("SHADEPROC_STOP_CHILD=1");
	Result run = run_with_output(launch, h.output);
	pid_t child = child_in(run.texts());

	// The child's line went out when it ended, and the handler writes its
	// own at once: before the parent's, whether stdio has yet to print
	// that line or holds it until the exit.
	EXPECT_EQ(run.texts(),
	    (Lines{reapnote_child(child), reapnote_handler(child),
		reapnote_parent(run.pid)}));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe(run.status), "exit 0");
	// The child is not left for the adopting subreaper.
	EXPECT_FALSE(run.orphan_status(child))
	    << "the handler did not collect the child itself";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReapnoteHeld,
    testing::Values(
	Held{.name = "OnTerminal", .output = Output::terminal, .after_fork = true},
	Held{.name = "Redirected", .output = Output::file, .after_fork = true},
	Held{.name = "SecondSigchldOnTerminal",
	    .output = Output::terminal,
	    .after_fork = true,
	    .second_sigchld = true},
	Held{.name = "SecondSigchldRedirected",
	    .output = Output::file,
	    .after_fork = true,
	    .second_sigchld = true},
	Held{.name = "SigchldBlockedByTheLauncher",
	    .output = Output::file,
	    .after_fork = true,
	    .blocked = true},
	// Its own line already in the buffer: a handler that printed
	// through stdio would land after it.
	Held{.name = "AtExitRedirected", .output = Output::file, .at_exit = true},
	Held{.name = "StoppedChildRedirected", .output = Output::file, .stopped = true}),
    by_name);

TEST(Reapnote, WriteTheHandlerInterruptsGoesOn)
{
	// The terminal's output is suspended, as by ^S: both processes wait
	// in their write.  The child is killed, and its SIGCHLD reaches the
	// parent in the middle of that write, which must go on once the
	// terminal does.
	Launch launch(bin("reapnote"));
	launch.output_suspended = true;
	pid_t child = -1;
	auto in_write = [](pid_t p) {
		std::string call =
		    read_file("/proc/" + std::to_string(p) + "/syscall");
		return call.rfind(std::to_string(SYS_write) + " ", 0) == 0;
	};
	Result run = run_on_pty(launch, 30, [&](pid_t parent) {
		bool waiting = poll_until([&] {
			auto kids = children_of(parent);
			child = kids.size() == 1 ? kids[0] : -1;
			return child > 0 && in_write(parent) && in_write(child);
		});
		EXPECT_TRUE(waiting) << "both processes never waited in write";
		// The handler has collected it once it is gone for good, and
		// then waits in its own write: SIGCHLD may come in again
		// meanwhile.
		if (waiting && signal_process(child, SIGKILL)) {
			bool collected = poll_until([&] {
				return access(
					   ("/proc/" + std::to_string(child)).c_str(),
					   F_OK) == -1;
			});
			EXPECT_TRUE(collected) << "the child was never collected";
			auto info = proc_info(parent);
			EXPECT_TRUE(collected && info &&
			    (info->sig_blocked & sigbit(SIGCHLD)) == 0)
			    << "SIGCHLD is blocked while the handler runs";
		}
		resume_output(parent);
	});

	EXPECT_EQ(run.texts(),
	    (Lines{reapnote_handler(child), reapnote_parent(run.pid)}));
	EXPECT_EQ(describe(run.status), "exit 0");
}

// The handler's line cannot be written whole: the report at the exit says
// so, and the parent does not end with 0.
struct Unwritten {
	const char *name;
	std::vector<std::string> env; // for the interposer
	// Printed line by line (stdbuf -oL) to a file of at most this many
	// bytes, with SIGXFSZ ignored: the handler's write falls short once
	// the parent's and the child's lines are in.
	long fsize = 0;
	std::string report;
};

class ReapnoteUnwritten : public testing::TestWithParam<Unwritten> {};

TEST_P(ReapnoteUnwritten, HandlerLineThatCannotBeWrittenIsReportedAtTheExit)
{
	const Unwritten &u = GetParam();
	Launch launch(bin("reapnote"));
	if (u.fsize != 0) {
		const std::string stdbuf = on_path("stdbuf"),
				  prlimit = on_path("prlimit");
		SHADEPROC_REQUIRE(!stdbuf.empty(), "stdbuf is not installed");
		SHADEPROC_REQUIRE(
		    !prlimit.empty(), "prlimit (util-linux) is missing");
		launch = Launch(stdbuf);
		launch.args = {"-oL", prlimit,
		    "--fsize=" + std::to_string(u.fsize), bin("reapnote")};
		launch.ignored = {SIGXFSZ};
	}
	launch.interpose = true;
	launch.env = u.env;
	Result run = run_redirected(launch);
	pid_t child = child_in(run.texts());

	Lines lines = run.texts(),
	      expected = {reapnote_child(child), reapnote_parent(run.pid)};
	if (u.fsize != 0) {
		// The parent's, the child's, then what the limit left of the
		// handler's.
		std::swap(expected[0], expected[1]);
		std::string handler = reapnote_handler(child) + "\n";
		handler.resize(
		    u.fsize - expected[0].size() - expected[1].size() - 2);
		expected.push_back(handler);
	}
	EXPECT_EQ(lines, expected);
	EXPECT_EQ(run.err, u.report);
	EXPECT_EQ(describe(run.status), "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReapnoteUnwritten,
    testing::Values(
	// The parent's own line goes out; the handler's write fails.
	Unwritten{.name = "WriteFails",
	    .env = {"SHADEPROC_HOLD_PARENT=1", "SHADEPROC_FAIL_WRITE=28:signal "},
	    .report = no_room_for_output + "\n"},
	// The child goes on once the parent's line is out, and the parent
	// waits at its exit until the child has ended.  Each line fits
	// whatever the ids' lengths; the handler's never does.
	Unwritten{.name = "WriteCutShort",
	    .env = {"SHADEPROC_CHILD_AFTER_PARENT=output", "SHADEPROC_HOLD_EXIT=1"},
	    .fsize = 70,
	    .report = output_lost + "\n"}),
    by_name);

} // namespace
