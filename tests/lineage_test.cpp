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

const std::string killed_by_usr1 = "a été tué par le signal: 10";

// What the launcher changes, and how each parent then says its child ended.
struct Ended {
	const char *name;
	// The interposer kills the process that exits with this status by
	// SIGUSR1 instead: 1 the grandchild, 2 the child.
	int killed_at_exit = 0;
	// Exec'd by a process that has a child of its own, already ended:
	// the root must wait on until its own child has ended.
	bool ended_child = false;
	// Inherited as ignored, SIGCHLD would have the children reaped before
	// wait could collect their statuses.
	bool sigchld_ignored = false;
	std::string grandchild = returned_1, child = returned_2;
};

class Lineage : public testing::TestWithParam<Ended> {};

TEST_P(Lineage, TerminalShowsFourteenLinesInTheirFixedOrder)
{
	const Ended &e = GetParam();
	Launch launch(bin("lineage"));
	if (e.killed_at_exit != 0) {
		launch.interpose = true;
		launch.env.push_back("SHADEPROC_SIGNAL_ON_EXIT=" +
		    std::to_string(e.killed_at_exit) + ":" +
		    std::to_string(SIGUSR1));
	}
	launch.ended_child = e.ended_child;
	if (e.sigchld_ignored)
		launch.ignored = {SIGCHLD};
	Result run = run_on_pty(launch);
	Lines lines = run.texts();
	Ids ids = ids_in(lines);

	EXPECT_EQ(lines,
	    join({child_intro(run.pid, ids.child),
		grandchild_intro(ids.child, ids.grandchild),
		child_report(ids.child, ids.grandchild, e.grandchild),
		root_report(run.pid, ids.child, e.child)}));
	EXPECT_EQ(describe(run.status), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Launches, Lineage,
    testing::Values(Ended{.name = "AsAShellStartsIt"},
	Ended{.name = "KilledGrandchild",
	    .killed_at_exit = 1,
	    .grandchild = killed_by_usr1},
	Ended{.name = "KilledChild", .killed_at_exit = 2, .child = killed_by_usr1},
	Ended{.name = "InheritedChildIsNotTakenForItsOwn", .ended_child = true},
	Ended{.name = "IgnoredSigchldFromTheLauncher", .sigchld_ignored = true}),
    by_name);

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

TEST(Lineage, FailedWaitIsReportedNotMadeUp)
{
	// Every wait fails with ECHILD: no status is there to report, and
	// each parent says so instead of a code it never got.  The parents
	// end at once, so the ids their children print vary.
	Launch launch(bin("lineage"));
	auto fault = make_fault(launch, "wait4:error=ECHILD");
	SHADEPROC_REQUIRE(fault, fault.why());
	Result run = run_redirected(launch);

	for (const auto &line : run.texts())
		EXPECT_NE(line, "Processus Parent") << run.out;
	EXPECT_EQ(run.texts().size(), 9u) << run.out;
	EXPECT_EQ(run.err, "wait: No child processes\nwait: No child processes\n");
	EXPECT_EQ(describe(run.status), "exit 1");
}

} // namespace
