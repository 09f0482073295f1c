// driftree: three generations that never wait, paced by sleeps.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "failures.h"
#include "running.h"

using namespace shadeproc;

namespace {

const std::string &banner = driftree_banner;

TEST(Driftree, TerminalFollowsTheTimelineOfItsSleeps)
{
	Result run = run_on_pty(Launch(bin("driftree")));
	ASSERT_EQ(run.lines.size(), 4u) << testing::PrintToString(run.texts());
	pid_t child = own_id(run.lines[2].text);
	pid_t grandchild = own_id(run.lines[3].text);

	// Each line names a parent that is still alive: an orphan would name
	// whoever adopted it.
	EXPECT_EQ(run.texts(),
	    (Lines{banner, parent_line(run.pid, child),
		child_line(child, run.pid), grandchild_line(grandchild, child)}));
	// 0, 1 and 3 s; the prompt back at 4 s; the grandchild gone at 7 s.
	// Sleeps never end early; the upper margins hold on a loaded
	// two-core machine and still tell one second more.
	EXPECT_LT(run.lines[1].at, 0.6);
	EXPECT_GE(run.lines[2].at, 0.95);
	EXPECT_LT(run.lines[2].at, 1.6);
	EXPECT_GE(run.lines[3].at, 2.95);
	EXPECT_LT(run.lines[3].at, 3.6);
	EXPECT_GE(run.ended_at, 3.95);
	EXPECT_LT(run.ended_at, 4.6);
	EXPECT_GE(run.released_at, 6.95);
	EXPECT_LT(run.released_at, 7.6);
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Driftree, RedirectedWritesEachBufferAtItsExit)
{
	Result run = run_redirected(Launch(bin("driftree")));
	Lines lines = run.texts();
	ASSERT_EQ(lines, driftree_file(run.pid, lines)) << run.out;
	pid_t child = own_id(lines[3]);
	pid_t grandchild = own_id(lines[6]);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe(run.status), "exit 0");
	// The child and the grandchild outlive their parents and are adopted.
	EXPECT_EQ(describe(run.orphan_status(child)), "exit 0");
	EXPECT_EQ(describe(run.orphan_status(grandchild)), "exit 0");
}

} // namespace
