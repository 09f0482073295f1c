// The five programs that print: output that cannot be written is reported
// on standard error, and the process that lost it does not end with 0.
#include <string>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "running.h"

using namespace shadeproc;

namespace {

struct Lost {
	const char *name;
	const char *program;
	int printers; // the processes that have something to write
	// Those of them that outlive their parent, and so are collected by
	// the subreaper rather than by the program.
	size_t orphans;
	std::string status;
	// reapnote's child goes on only once its parent has gone, so that it
	// is never the handler's to collect.
	bool child_after_parent = false;
	// Started by stdbuf -oL: each line is written, and fails, as it is
	// printed, and the last flush has nothing left that could fail.
	bool line_buffered = false;
	// What each report says: the error number, where the last flush
	// fails; none, where only stdio's error flag tells.
	std::string report = no_room_for_output + "\n";
};

class OutputLost : public testing::TestWithParam<Lost> {};

TEST_P(OutputLost, IsReportedByEveryProcessThatPrinted)
{
	const Lost &l = GetParam();
	Launch launch(bin(l.program));
	if (l.line_buffered) {
		launch = Launch(on_path("stdbuf"));
		SHADEPROC_REQUIRE(
		    !launch.program.empty(), "stdbuf is not installed");
		launch.args = {"-oL", bin(l.program)};
	}
	if (l.child_after_parent) {
		launch.interpose = true;
		launch.env.push_back("SHADEPROC_CHILD_AFTER_PARENT=1");
	}
	Result run = run_with_output(launch, Output::full);

	std::string reports;
	for (int i = 0; i < l.printers; ++i)
		reports += l.report;
	EXPECT_EQ(run.err, reports);
	EXPECT_EQ(describe(run.status), l.status);
	// Those that outlive their parent fail in the same way.
	EXPECT_EQ(run.orphans.size(), l.orphans);
	for (const auto &orphan : run.orphans)
		EXPECT_EQ(describe(orphan.status), "exit 1") << orphan.pid;
}

INSTANTIATE_TEST_SUITE_P(Programs, OutputLost,
    testing::Values(Lost{.name = "lineage",
			.program = "lineage",
			.printers = 3,
			.orphans = 0,
			.status = "exit 1"},
	Lost{.name = "waitchain",
	    .program = "waitchain",
	    .printers = 3,
	    .orphans = 0,
	    .status = "exit 1"},
	Lost{.name = "driftree",
	    .program = "driftree",
	    .printers = 3,
	    .orphans = 2,
	    .status = "exit 1"},
	Lost{.name = "pipeduet",
	    .program = "pipeduet",
	    .printers = 2,
	    .orphans = 1,
	    .status = "exit 1"},
	Lost{.name = "reapnote",
	    .program = "reapnote",
	    .printers = 2,
	    .orphans = 1,
	    .status = "exit 1",
	    .child_after_parent = true},
	Lost{.name = "lineageLineBuffered",
	    .program = "lineage",
	    .printers = 3,
	    .orphans = 0,
	    .status = "exit 1",
	    .line_buffered = true,
	    .report = output_lost + "\n"}),
    by_name);

} // namespace
