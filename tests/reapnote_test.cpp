// reapnote: a one-shot SIGCHLD handler that collects the child.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc.h"

using namespace shadeproc;

namespace {

using Lines = std::vector<std::string>;

std::string
parent_line(pid_t p)
{
	return "Le PID du Parent est " + std::to_string(p);
}

std::string
child_line(pid_t p)
{
	return "Enfant en exécution " + std::to_string(p);
}

std::string
handler_line(pid_t p)
{
	return "signal 17 reçu du processus ayant le PID " + std::to_string(p) + ".";
}

pid_t
child_in(const Lines &lines)
{
	const std::string prefix = "Enfant en exécution ";
	for (const auto &l : lines)
		if (l.rfind(prefix, 0) == 0)
			return std::stoi(l.substr(prefix.size()));
	return -1;
}

struct Output {
	Lines lines;
	pid_t pid;
	int status;
	std::string err;
};

Output
run(const Launch &launch, bool on_pty)
{
	if (on_pty) {
		PtyRun r = run_on_pty(launch);
		return {r.texts(), r.pid, r.status, ""};
	}
	FileRun r = run_redirected(launch);
	return {r.out_lines(), r.pid, r.status, r.err};
}

class Reapnote : public testing::TestWithParam<bool> {};

TEST_P(Reapnote, PlainRunsPrintBothLinesInEitherOrder)
{
	// Which process ends first varies from run to run.
	for (int i = 0; i < 5; ++i) {
		Output out = run(Launch(bin("reapnote")), GetParam());
		pid_t child = child_in(out.lines);
		Lines expected = {parent_line(out.pid), child_line(child)};
		if (out.lines.size() == 3)
			expected.push_back(handler_line(child));
		Lines got = out.lines;
		std::sort(got.begin(), got.end());
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(got, expected);
		EXPECT_NE(child, out.pid);
		EXPECT_EQ(out.err, "");
		EXPECT_EQ(describe(out.status), "exit 0");
	}
}

// The interposer holds the parent after the fork until the child has ended;
// "2" then raises a second SIGCHLD in the parent.
struct Held {
	const char *name;
	bool on_pty;
	const char *hold;
};

void
PrintTo(const Held &h, std::ostream *os)
{
	*os << h.name;
}

class ReapnoteHeld : public testing::TestWithParam<Held> {};

TEST_P(ReapnoteHeld, HandlerReportsTheChildOnce)
{
	Launch launch(bin("reapnote"));
	launch.interpose = true;
	launch.env.push_back(
	    std::string("SHADEPROC_HOLD_PARENT=") + GetParam().hold);
	Output out = run(launch, GetParam().on_pty);
	pid_t child = child_in(out.lines);

	// On a terminal and redirected alike: the child's line went out when
	// it ended, the handler writes its own at once, the parent's follows.
	EXPECT_EQ(out.lines,
	    (Lines{child_line(child), handler_line(child), parent_line(out.pid)}));
	EXPECT_EQ(out.err, "");
	EXPECT_EQ(describe(out.status), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Runs, Reapnote, testing::Values(true, false),
    [](const testing::TestParamInfo<bool> &info) {
	    return std::string(info.param ? "OnTerminal" : "Redirected");
    });

INSTANTIATE_TEST_SUITE_P(Cases, ReapnoteHeld,
    testing::Values(Held{"OnTerminal", true, "1"}, Held{"Redirected", false, "1"},
	Held{"SecondSigchldOnTerminal", true, "2"},
	Held{"SecondSigchldRedirected", false, "2"}),
    [](const testing::TestParamInfo<Held> &info) {
	    return std::string(info.param.name);
    });

TEST(Reapnote, HandlerCollectsTheChildItself)
{
	Launch launch(bin("reapnote"));
	launch.interpose = true;
	launch.env.push_back("SHADEPROC_HOLD_PARENT=1");
	FileRun r = run_redirected(launch);

	// Nothing is left for the adopting subreaper.
	EXPECT_TRUE(r.orphans.empty());
	EXPECT_EQ(describe(r.status), "exit 0");
}

TEST(Reapnote, RefusedForkIsReported)
{
	Launch launch(bin("reapnote"));
	std::string why = limit_forks(launch, 1);
	SHADEPROC_REQUIRE(why.empty(), why);

	FileRun file = run_redirected(launch);
	EXPECT_EQ(file.err, "fork: Resource temporarily unavailable\n");
	EXPECT_EQ(file.out, "");
	EXPECT_EQ(describe(file.status), "exit 1");

	PtyRun pty = run_on_pty(launch);
	EXPECT_EQ(pty.texts(), Lines{"fork: Resource temporarily unavailable"});
	EXPECT_EQ(describe(pty.status), "exit 1");
}

} // namespace
