// waitchain: three generations, each parent waiting for its child by id.
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "failures.h"
#include "running.h"

using namespace shadeproc;

namespace {

using Lines = std::vector<std::string>;
const std::string banner =
    "Exemple d'utilisation de la fonction fork() avec wait()";

TEST(Waitchain, TerminalShowsChildGrandchildTwoSecondsLaterThenRoot)
{
	Result run = run_on_pty(Launch(bin("waitchain")));
	ASSERT_EQ(run.lines.size(), 4u) << testing::PrintToString(run.texts());
	pid_t child = own_id(run.lines[1].text);
	pid_t grandchild = own_id(run.lines[2].text);

	EXPECT_EQ(run.texts(),
	    (Lines{banner, child_line(child, run.pid),
		grandchild_line(grandchild, child), parent_line(run.pid, child)}));
	// Generous margins: the machines are shared and noisy.
	EXPECT_LT(run.lines[1].at, 1.0);
	EXPECT_GT(run.lines[2].at - run.lines[1].at, 1.5);
	EXPECT_LT(run.lines[2].at - run.lines[1].at, 4.0);
	EXPECT_GE(run.lines[3].at, run.lines[2].at);
	EXPECT_GT(run.ended_at, 1.5);
	EXPECT_LT(run.ended_at, 5.0);
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Waitchain, RedirectedRepeatsWhatEachForkInherited)
{
	Result run = run_redirected(Launch(bin("waitchain")));
	Lines lines = run.texts();
	ASSERT_EQ(lines.size(), 7u) << run.out;
	pid_t child = own_id(lines[1]);
	pid_t grandchild = own_id(lines[2]);

	EXPECT_EQ(lines,
	    (Lines{banner, child_line(child, run.pid),
		grandchild_line(grandchild, child), banner,
		child_line(child, run.pid), banner, parent_line(run.pid, child)}));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Waitchain, SecondForkRefusedEndsTheChildWith13AndTheRootGoesOn)
{
	TempDir dir;
	Launch launch(bin("waitchain"));
	std::string why = limit_forks(launch, 2);
	SHADEPROC_REQUIRE(why.empty(), why);
	// The root collects the child itself; the interposer tells what it got.
	launch.interpose = true;
	launch.env.push_back("SHADEPROC_WAIT_LOG=" + dir / "waits");

	Result run = run_on_pty(launch);
	ASSERT_EQ(run.lines.size(), 4u) << testing::PrintToString(run.texts());
	pid_t child = own_id(run.lines[1].text);
	EXPECT_EQ(run.texts(),
	    (Lines{banner, child_line(child, run.pid), fork_report,
		parent_line(run.pid, child)}));
	EXPECT_EQ(describe(run.status), "exit 0");

	std::istringstream waits(read_file(dir / "waits"));
	pid_t waited;
	int status;
	ASSERT_TRUE(waits >> waited >> status);
	EXPECT_EQ(waited, child);
	EXPECT_EQ(describe(status), "exit 13");
}

} // namespace
