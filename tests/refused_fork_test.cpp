// A refused fork, in each of the six programs: made for real by a pids
// cgroup or RLIMIT_NPROC, at the first fork (one process allowed) or the
// second (two).
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "failures.h"
#include "isolation.h"
#include "running.h"

using namespace shadeproc;

namespace {

struct Refused {
	const char *name;
	const char *program;
	int processes; // allowed: 1 refuses the first fork, 2 the second
	Output output;
	// What it prints, from the root's id and the id after id_prefix (on a
	// terminal, standard error too); redirected, what it writes to
	// standard error.
	const char *id_prefix = nullptr;
	std::function<Lines(pid_t root, pid_t id)> lines;
	std::string err = "";
	std::string status;
	// How the process with that id ended: the root collects it, or
	// nobody does.
	std::string id_status = "";
	const char *env = nullptr; // for the interposer
};

// nightkeep, failing to give up, would write /tmp's names.
class RefusedFork : public InPrivateTmp<testing::TestWithParam<Refused>> {};

TEST_P(RefusedFork, IsReportedByTheProcessThatTried)
{
	const Refused &r = GetParam();
	TempDir dir;
	Launch launch(bin(r.program));
	auto limited = limit_forks(launch, r.processes);
	SHADEPROC_REQUIRE(limited, limited.why());
	if (r.env != nullptr || !r.id_status.empty()) {
		launch.interpose = true;
		launch.env.push_back("SHADEPROC_WAIT_LOG=" + dir / "waits");
		if (r.env != nullptr)
			launch.env.push_back(r.env);
	}

	Result run = run_with_output(launch, r.output);
	pid_t id = r.id_prefix != nullptr ? id_in(run.texts(), r.id_prefix) : -1;
	EXPECT_EQ(run.texts(), r.lines(run.pid, id));
	EXPECT_EQ(run.err, r.err);
	EXPECT_EQ(describe(run.status), r.status);
	if (!r.id_status.empty()) {
		// Whoever collected it: the root, or the subreaper.
		std::optional<int> status = run.orphan_status(id);
		std::istringstream waits(read_file(dir / "waits"));
		pid_t waited;
		int collected;
		while (!status && waits >> waited >> collected)
			if (waited == id)
				status = collected;
		EXPECT_EQ(describe(status), r.id_status);
	}
}

INSTANTIATE_TEST_SUITE_P(Programs, RefusedFork,
    testing::Values(Refused{.name = "LineageFirstOnTerminal",
			.program = "lineage",
			.processes = 1,
			.output = Output::terminal,
			.lines = [](pid_t, pid_t) { return Lines{no_fork}; },
			.status = "exit 1"},
	Refused{.name = "LineageSecondOnTerminal",
	    .program = "lineage",
	    .processes = 2,
	    .output = Output::terminal,
	    .id_prefix = "PID Enfant ",
	    .lines =
		[](pid_t root, pid_t child) {
			return join({child_intro(root, child), {no_fork},
			    root_report(root, child, returned_1)});
		},
	    .status = "exit 0"},
	// Redirected, the child's lines go out at its exit, after the report.
	Refused{.name = "LineageSecondRedirected",
	    .program = "lineage",
	    .processes = 2,
	    .output = Output::file,
	    .id_prefix = "PID Enfant ",
	    .lines =
		[](pid_t root, pid_t child) {
			return join({child_intro(root, child),
			    root_report(root, child, returned_1)});
		},
	    .err = no_fork + "\n",
	    .status = "exit 0"},
	// On a terminal the banner comes first; redirected it goes out only
	// at the exit, after the report.
	Refused{.name = "WaitchainFirstOnTerminal",
	    .program = "waitchain",
	    .processes = 1,
	    .output = Output::terminal,
	    .lines =
		[](pid_t, pid_t) {
			return Lines{waitchain_banner, fork_report};
		},
	    .status = "exit 13"},
	Refused{.name = "WaitchainFirstRedirected",
	    .program = "waitchain",
	    .processes = 1,
	    .output = Output::file,
	    .lines = [](pid_t, pid_t) { return Lines{waitchain_banner}; },
	    .err = fork_report + "\n",
	    .status = "exit 13"},
	// The banner, lost, is reported at the exit, which keeps the fork's
	// status.
	Refused{.name = "WaitchainFirstToAFullDevice",
	    .program = "waitchain",
	    .processes = 1,
	    .output = Output::full,
	    .lines = [](pid_t, pid_t) { return Lines{}; },
	    .err = fork_report + "\n" + no_room_for_output + "\n",
	    .status = "exit 13"},
	// The child reports and ends with 13; the root collects it and goes
	// on.
	Refused{.name = "WaitchainSecondOnTerminal",
	    .program = "waitchain",
	    .processes = 2,
	    .output = Output::terminal,
	    .id_prefix = "PID ",
	    .lines =
		[](pid_t root, pid_t child) {
			return Lines{waitchain_banner, child_line(child, root),
			    fork_report, parent_line(root, child)};
		},
	    .status = "exit 0",
	    .id_status = "exit 13"},
	Refused{.name = "DriftreeFirstOnTerminal",
	    .program = "driftree",
	    .processes = 1,
	    .output = Output::terminal,
	    .lines =
		[](pid_t, pid_t) {
			return Lines{driftree_banner, fork_report};
		},
	    .status = "exit 13"},
	Refused{.name = "DriftreeFirstRedirected",
	    .program = "driftree",
	    .processes = 1,
	    .output = Output::file,
	    .lines = [](pid_t, pid_t) { return Lines{driftree_banner}; },
	    .err = fork_report + "\n",
	    .status = "exit 13"},
	Refused{.name = "DriftreeFirstToAFullDevice",
	    .program = "driftree",
	    .processes = 1,
	    .output = Output::full,
	    .lines = [](pid_t, pid_t) { return Lines{}; },
	    .err = fork_report + "\n" + no_room_for_output + "\n",
	    .status = "exit 13"},
	// The child's exit at 1 s writes its buffer; the root's follows at 4.
	Refused{.name = "DriftreeSecondRedirected",
	    .program = "driftree",
	    .processes = 2,
	    .output = Output::file,
	    .id_prefix = "PID ",
	    .lines =
		[](pid_t root, pid_t child) {
			return Lines{driftree_banner, child_line(child, root),
			    driftree_banner, parent_line(root, child)};
		},
	    .err = fork_report + "\n",
	    .status = "exit 0",
	    .id_status = "exit 13"},
	Refused{.name = "PipeduetOnTerminal",
	    .program = "pipeduet",
	    .processes = 1,
	    .output = Output::terminal,
	    .lines =
		[](pid_t, pid_t) {
			return Lines{"Fork() impossible !: " + again};
		},
	    .status = "exit 11"},
	Refused{.name = "PipeduetToPipe",
	    .program = "pipeduet",
	    .processes = 1,
	    .output = Output::file,
	    .lines = [](pid_t, pid_t) { return Lines{}; },
	    .err = "Fork() impossible !: " + again + "\n",
	    .status = "exit 11"},
	Refused{.name = "ReapnoteOnTerminal",
	    .program = "reapnote",
	    .processes = 1,
	    .output = Output::terminal,
	    .lines = [](pid_t, pid_t) { return Lines{no_fork}; },
	    .status = "exit 1"},
	Refused{.name = "ReapnoteRedirected",
	    .program = "reapnote",
	    .processes = 1,
	    .output = Output::file,
	    .lines = [](pid_t, pid_t) { return Lines{}; },
	    .err = no_fork + "\n",
	    .status = "exit 1"},
	// A SIGCHLD between the refused fork and perror: the handler's wait
	// fails with ECHILD, which must not reach the report.
	Refused{.name = "ReapnoteWithASigchldBeforeTheReport",
	    .program = "reapnote",
	    .processes = 1,
	    .output = Output::file,
	    .lines = [](pid_t, pid_t) { return Lines{reapnote_handler(-1)}; },
	    .err = no_fork + "\n",
	    .status = "exit 1",
	    .env = "SHADEPROC_SIGCHLD_ON_REFUSAL=1"},
	// The same on a full device: the handler's line is lost, and the
	// report still names the fork's reason.
	Refused{.name = "ReapnoteWithASigchldBeforeTheReportToAFullDevice",
	    .program = "reapnote",
	    .processes = 1,
	    .output = Output::full,
	    .lines = [](pid_t, pid_t) { return Lines{}; },
	    .err = no_fork + "\n" + no_room_for_output + "\n",
	    .status = "exit 1",
	    .env = "SHADEPROC_SIGCHLD_ON_REFUSAL=1"},
	// The launcher's fork: no daemon, and nothing said.
	Refused{.name = "NightkeepLauncher",
	    .program = "nightkeep",
	    .processes = 1,
	    .output = Output::terminal,
	    .lines = [](pid_t, pid_t) { return Lines{}; },
	    .status = "exit 1"}),
    by_name);

} // namespace
