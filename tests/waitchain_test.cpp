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

const std::string &banner = waitchain_banner;

// A plain start, and one by a process that leaves the program a child of
// its own, already ended: waiting by id, the root does not take it.
class WaitchainOnTerminal : public testing::TestWithParam<bool> {};

TEST_P(WaitchainOnTerminal, ShowsChildGrandchildTwoSecondsLaterThenRoot)
{
	Launch launch(bin("waitchain"));
	launch.ended_child = GetParam();
	Result run = run_on_pty(launch);
	ASSERT_EQ(run.lines.size(), 4u) << testing::PrintToString(run.texts());
	pid_t child = own_id(run.lines[1].text);
	pid_t grandchild = own_id(run.lines[2].text);

	EXPECT_EQ(run.texts(),
	    (Lines{banner, child_line(child, run.pid),
		grandchild_line(grandchild, child), parent_line(run.pid, child)}));
	// Sleeps never end early; the upper margins hold on a loaded
	// two-core machine and still tell one second more.
	EXPECT_LT(run.lines[1].at, 0.6);
	EXPECT_GE(run.lines[2].at - run.lines[1].at, 1.95);
	EXPECT_LT(run.lines[2].at - run.lines[1].at, 2.6);
	EXPECT_GE(run.lines[3].at, run.lines[2].at);
	EXPECT_GE(run.ended_at, 1.95);
	EXPECT_LT(run.ended_at, 2.8);
	EXPECT_EQ(describe(run.status), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Starts, WaitchainOnTerminal, testing::Bool(),
    [](const testing::TestParamInfo<bool> &info) {
	    return std::string(info.param ? "WithAnInheritedChild" : "Plain");
    });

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

} // namespace
