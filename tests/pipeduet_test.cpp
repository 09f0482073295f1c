// pipeduet: one byte each way between a parent and its child.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failures.h"
#include "running.h"

using namespace shadeproc;

namespace {

const std::string parent_prefix =
    "Je suis le processus Parent et mon Enfant est le PID = ";
const std::string child_got_p = "J'ai reçu le caractère 'p' de mon Parent.";
const std::string parent_got_e = "J'ai reçu le caractère 'e' de mon enfant.";

pid_t
child_pid_in(const std::string &line)
{
	return id_after(line, parent_prefix);
}

TEST(Pipeduet, TerminalShowsTheExchangeInOrder)
{
	Result run = run_on_pty(Launch(bin("pipeduet")));

	ASSERT_EQ(run.lines.size(), 3u) << testing::PrintToString(run.texts());
	pid_t child = child_pid_in(run.lines[0].text);
	EXPECT_GT(child, 0) << run.lines[0].text;
	EXPECT_NE(child, run.pid);
	EXPECT_EQ(run.lines[1].text, child_got_p);
	EXPECT_EQ(run.lines[2].text, parent_got_e);
	EXPECT_EQ(describe(run.status), "exit 0");
}

TEST(Pipeduet, RedirectedKeepsTheParentsLinesTogetherAndDoublesNothing)
{
	Result run = run_redirected(Launch(bin("pipeduet")));

	ASSERT_EQ(run.texts().size(), 3u) << run.out;
	std::vector<std::string> lines = run.texts();
	// The child's line stands before or after the parent's pair.
	size_t p = lines[0] == child_got_p ? 1 : 0;
	pid_t child = child_pid_in(lines[p]);
	EXPECT_EQ(lines[p + 1], parent_got_e) << run.out;
	EXPECT_EQ(lines[p == 0 ? 2 : 0], child_got_p) << run.out;
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe(run.status), "exit 0");
	// Nobody in the program collects the child; the subreaper does.
	ASSERT_EQ(run.orphans.size(), 1u);
	EXPECT_EQ(run.orphans[0].pid, child);
	EXPECT_EQ(describe(run.orphans[0].status), "exit 0");
}

struct Failure {
	const char *name;
	Output output = Output::file; // on a file, standard error is a pipe
	long nofile = 0;	      // 0: no limit
	const char *env = nullptr;    // for the interposer
	bool sigpipe_ignored = false; // by the launcher
	std::string report;	      // whole, or a prefix when it ends in ": "
	bool child_fails = false;     // the child reports, not the parent
	std::string status;
};

class PipeduetFailure : public testing::TestWithParam<Failure> {};

TEST_P(PipeduetFailure, ReportsTheFailedCallAndEndsWithItsErrorNumber)
{
	const Failure &f = GetParam();
	Launch launch(bin("pipeduet"));
	if (f.nofile != 0)
		launch.nofile = f.nofile;
	if (f.env != nullptr) {
		launch.interpose = true;
		launch.env.push_back(f.env);
	}
	if (f.sigpipe_ignored)
		launch.ignored = {SIGPIPE};

	Result run = run_with_output(launch, f.output);
	// On a terminal the report is all the program shows.
	std::string report = f.output == Output::terminal ? run.out : run.err;
	std::string status = describe(run.status);
	if (f.child_fails) {
		ASSERT_EQ(run.orphans.size(), 1u) << "no orphan: " << run.out;
		status = describe(run.orphans[0].status);
	}
	if (f.report.ends_with(": ")) {
		EXPECT_TRUE(report.starts_with(f.report)) << report;
		EXPECT_EQ(report.find('\n'), report.size() - 1) << report;
	} else {
		EXPECT_EQ(report, f.report);
	}
	EXPECT_EQ(status, f.status);
}

const std::string end_of_file = "End of file (the other side closed the pipe)\n";
const std::string no_pipes = "Je ne peux créer les pipes: Too many open files\n";

INSTANTIATE_TEST_SUITE_P(Cases, PipeduetFailure,
    testing::Values(
	// 0, 1 and 2 open: a limit of 4 leaves one slot, 5 leaves three.
	Failure{.name = "FirstPipeOnTerminal",
	    .output = Output::terminal,
	    .nofile = 4,
	    .report = no_pipes,
	    .status = "exit 24"},
	Failure{.name = "FirstPipeToPipe",
	    .nofile = 4,
	    .report = no_pipes,
	    .status = "exit 24"},
	Failure{.name = "SecondPipeToPipe",
	    .nofile = 5,
	    .report = no_pipes,
	    .status = "exit 24"},
	// End of file: the other side has gone without writing.
	Failure{.name = "ChildGoneBeforeAnswering",
	    .env = "SHADEPROC_END_BEFORE_SENDING=e",
	    .report = "Je n'arrive pas à lire en provenance de mon Enfant: " + end_of_file,
	    .status = "exit 1"},
	Failure{.name = "ParentGoneBeforeWriting",
	    .env = "SHADEPROC_END_BEFORE_SENDING=p",
	    .report = "Je n'arrive pas à lire en provenance de mon Parent: " + end_of_file,
	    .child_fails = true,
	    .status = "exit 1"},
	// With SIGPIPE ignored, a write to a pipe nobody reads fails.
	Failure{.name = "WriteToTheGoneChild",
	    .env = "SHADEPROC_PEER_GONE_BEFORE_SENDING=p",
	    .sigpipe_ignored = true,
	    .report = "Je n'arrive pas à écrire à mon Enfant: Broken pipe\n",
	    .status = "exit 32"},
	Failure{.name = "WriteToTheGoneParent",
	    .env = "SHADEPROC_PEER_GONE_BEFORE_SENDING=e",
	    .sigpipe_ignored = true,
	    .report = "Je n'arrive pas à écrire à mon Parent: Broken pipe\n",
	    .child_fails = true,
	    .status = "exit 32"}),
    by_name);

} // namespace
