// lineage: three generations, each parent reporting how its child ended.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "failures.h"
#include "running.h"

using namespace shadeproc;

namespace {

// The ids come from the output itself; what is checked is how they tie
// the three processes together.
struct Ids {
	pid_t child, grandchild;
};

Ids
ids_in(const Lines &lines)
{
	return {id_in(lines, "PID Enfant "), id_in(lines, "PID Petit Enfant ")};
}

// The fourteen lines a terminal shows, the child reporting that its child
// ended as how; the ids are those of the lines themselves.
Lines
on_terminal(pid_t root, const Lines &lines, const std::string &how)
{
	Ids ids = ids_in(lines);
	return join({child_intro(root, ids.child),
	    grandchild_intro(ids.child, ids.grandchild),
	    child_report(ids.child, ids.grandchild, how),
	    root_report(root, ids.child, returned_2)});
}

TEST(Lineage, TerminalShowsFourteenLinesInTheirFixedOrder)
{
	Result run = run_on_pty(Launch(bin("lineage")));
	Lines lines = run.texts();
	Ids ids = ids_in(lines);

	EXPECT_EQ(lines, on_terminal(run.pid, lines, returned_1));
	EXPECT_NE(ids.child, run.pid);
	EXPECT_NE(ids.grandchild, ids.child);
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Lineage, RedirectedRepeatsTheChildsIntroduction)
{
	Result run = run_redirected(Launch(bin("lineage")));
	Lines lines = run.texts();
	Ids ids = ids_in(lines);

	// The grandchild inherits the child's three buffered lines.
	EXPECT_EQ(lines,
	    join({child_intro(run.pid, ids.child),
		grandchild_intro(ids.child, ids.grandchild),
		child_intro(run.pid, ids.child),
		child_report(ids.child, ids.grandchild, returned_1),
		root_report(run.pid, ids.child, returned_2)}));
	EXPECT_EQ(lines.size(), 17u);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Lineage, KilledGrandchildIsReportedWithItsSignal)
{
	Launch launch(bin("lineage"));
	launch.interpose = true;
	launch.env.push_back("SHADEPROC_SIGNAL_ON_EXIT=1:10"); // SIGUSR1 for exit(1)
	Result run = run_on_pty(launch);

	EXPECT_EQ(run.texts(),
	    on_terminal(run.pid, run.texts(), "a été tué par le signal: 10"));
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Lineage, KilledChildIsReportedWithItsSignalByTheRoot)
{
	// The child returns 2 from main; the interposer kills it then.
	Launch launch(bin("lineage"));
	launch.interpose = true;
	launch.env.push_back("SHADEPROC_SIGNAL_ON_EXIT=2:10");
	Result run = run_on_pty(launch);
	Lines lines = run.texts();
	Ids ids = ids_in(lines);

	EXPECT_EQ(lines,
	    join({child_intro(run.pid, ids.child),
		grandchild_intro(ids.child, ids.grandchild),
		child_report(ids.child, ids.grandchild, returned_1),
		{"Processus Parent", "PID Enfant " + std::to_string(ids.child),
		    "PID Parent " + std::to_string(run.pid),
		    "Mon processus enfant a été tué par le signal: 10"}}));
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Lineage, InheritedChildIsNotTakenForItsOwn)
{
	// Exec'd by a process that has a child of its own, already ended: the
	// root must wait on until its own child has ended.
	Launch launch(bin("lineage"));
	launch.ended_child = true;
	Result run = run_on_pty(launch);

	EXPECT_EQ(run.texts(), on_terminal(run.pid, run.texts(), returned_1));
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Lineage, IgnoredSigchldFromTheLauncherLosesNoStatus)
{
	// Inherited as ignored, SIGCHLD would have the children reaped
	// before wait could collect their statuses.
	Launch launch(bin("lineage"));
	launch.ignored = {SIGCHLD};
	Result run = run_on_pty(launch);

	EXPECT_EQ(run.texts(), on_terminal(run.pid, run.texts(), returned_1));
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Lineage, FailedWaitIsReportedNotMadeUp)
{
	// Every wait fails with ECHILD: no status is there to report, and
	// each parent says so instead of a code it never got.  The parents
	// end at once, so the ids their children print vary.
	Launch launch(bin("lineage"));
	launch.interpose = true;
	launch.env.push_back("SHADEPROC_WAIT_FAILS=1");
	Result run = run_redirected(launch);

	for (const auto &line : run.texts())
		EXPECT_NE(line, "Processus Parent") << run.out;
	EXPECT_EQ(run.texts().size(), 9u) << run.out;
	EXPECT_EQ(run.err, "wait: No child processes\nwait: No child processes\n");
	EXPECT_EQ(describe(run.status), "exit 1");
}

} // namespace
