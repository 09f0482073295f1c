// The five programs that print: output that cannot be written is reported
// on standard error, and the process that lost it does not end with 0.
#include <string>

#include <gtest/gtest.h>

#include "running.h"

using namespace shadeproc;

namespace {

const std::string lost =
    "Je n'arrive pas à écrire sur la sortie standard: No space left on device\n";

struct Lost {
	const char *program;
	int printers; // the processes that have something to write
	std::string status;
	// Started by stdbuf -oL: each line is written, and fails, as it is
	// printed, and the last flush has nothing left that could fail.
	bool line_buffered = false;
	// What each report says: the error number, where the last flush
	// fails; none, where only stdio's error flag tells.
	std::string report = lost;
};

void
PrintTo(const Lost &l, std::ostream *os)
{
	*os << l.program << (l.line_buffered ? "LineBuffered" : "");
}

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
	Result run = run_with_output(launch, Output::full);

	std::string reports;
	for (int i = 0; i < l.printers; ++i)
		reports += l.report;
	EXPECT_EQ(run.err, reports);
	EXPECT_EQ(describe(run.status), l.status);
	// Those that outlive their parent fail in the same way.
	for (const auto &orphan : run.orphans)
		EXPECT_EQ(describe(orphan.status), "exit 1") << orphan.pid;
}

INSTANTIATE_TEST_SUITE_P(Programs, OutputLost,
    testing::Values(Lost{"lineage", 3, "exit 1"},
	Lost{"waitchain", 3, "exit 1"}, Lost{"driftree", 3, "exit 1"},
	Lost{"pipeduet", 2, "exit 1"}, Lost{"reapnote", 2, "exit 1"},
	Lost{"lineage", 3, "exit 1", true,
	    "Je n'arrive pas à écrire sur la sortie standard\n"}),
    testing::PrintToStringParamName());

} // namespace
