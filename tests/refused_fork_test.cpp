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

const std::string again = "Resource temporarily unavailable";
const std::string fork_report = again + ": Une erreur s'est produite avec fork()";
const std::string lost_output =
    "Je n'arrive pas à écrire sur la sortie standard: No space left on device";
const std::string waitchain_banner =
    "Exemple d'utilisation de la fonction fork() avec wait()";

struct Refused {
	const char *name;
	const char *program;
	int processes; // allowed: 1 refuses the first fork, 2 the second
	Output output;
	// What it prints, from the root's id and the id after id_prefix (on a
	// terminal, standard error too); redirected, what it writes to
	// standard error.
	const char *id_prefix;
	std::function<Lines(pid_t root, pid_t id)> lines;
	std::string err;
	std::string status;
	// How the process with that id ended: the root collects it, or
	// nobody does.
	std::string id_status = "";
	const char *env = nullptr; // for the interposer
};

void
PrintTo(const Refused &r, std::ostream *os)
{
	*os << r.name;
}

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
    testing::Values(
	Refused{"LineageFirstOnTerminal", "lineage", 1, Output::terminal,
	    nullptr, [](pid_t, pid_t) { return Lines{no_fork}; }, "", "exit 1"},
	Refused{"LineageSecondOnTerminal", "lineage", 2, Output::terminal,
	    "PID Enfant ",
	    [](pid_t root, pid_t child) {
		    return join({child_intro(root, child), {no_fork},
			root_report(root, child, returned_1)});
	    },
	    "", "exit 0"},
	// Redirected, the child's lines go out at its exit, after the report.
	Refused{"LineageSecondRedirected", "lineage", 2, Output::file, "PID Enfant ",
	    [](pid_t root, pid_t child) {
		    return join({child_intro(root, child),
			root_report(root, child, returned_1)});
	    },
	    no_fork + "\n", "exit 0"},
	// On a terminal the banner comes first; redirected it goes out only
	// at the exit, after the report.
	Refused{"WaitchainFirstOnTerminal", "waitchain", 1, Output::terminal, nullptr,
	    [](pid_t, pid_t) {
		    return Lines{waitchain_banner, fork_report};
	    },
	    "", "exit 13"},
	Refused{"WaitchainFirstRedirected", "waitchain", 1, Output::file,
	    nullptr, [](pid_t, pid_t) { return Lines{waitchain_banner}; },
	    fork_report + "\n", "exit 13"},
	// The banner, lost, is reported at the exit, which keeps the fork's
	// status.
	Refused{"WaitchainFirstToAFullDevice", "waitchain", 1, Output::full,
	    nullptr, [](pid_t, pid_t) { return Lines{}; },
	    fork_report + "\n" + lost_output + "\n", "exit 13"},
	// The child reports and ends with 13; the root collects it and goes
	// on.
	Refused{"WaitchainSecondOnTerminal", "waitchain", 2, Output::terminal, "PID ",
	    [](pid_t root, pid_t child) {
		    return Lines{waitchain_banner, child_line(child, root),
			fork_report, parent_line(root, child)};
	    },
	    "", "exit 0", "exit 13"},
	Refused{"DriftreeFirstOnTerminal", "driftree", 1, Output::terminal, nullptr,
	    [](pid_t, pid_t) {
		    return Lines{driftree_banner, fork_report};
	    },
	    "", "exit 13"},
	Refused{"DriftreeFirstRedirected", "driftree", 1, Output::file, nullptr,
	    [](pid_t, pid_t) { return Lines{driftree_banner}; },
	    fork_report + "\n", "exit 13"},
	Refused{"DriftreeFirstToAFullDevice", "driftree", 1, Output::full,
	    nullptr, [](pid_t, pid_t) { return Lines{}; },
	    fork_report + "\n" + lost_output + "\n", "exit 13"},
	// The child's exit at 1 s writes its buffer; the root's follows at 4.
	Refused{"DriftreeSecondRedirected", "driftree", 2, Output::file, "PID ",
	    [](pid_t root, pid_t child) {
		    return Lines{driftree_banner, child_line(child, root),
			driftree_banner, parent_line(root, child)};
	    },
	    fork_report + "\n", "exit 0", "exit 13"},
	Refused{"PipeduetOnTerminal", "pipeduet", 1, Output::terminal, nullptr,
	    [](pid_t, pid_t) { return Lines{"Fork() impossible !: " + again}; },
	    "", "exit 11"},
	Refused{"PipeduetToPipe", "pipeduet", 1, Output::file, nullptr,
	    [](pid_t, pid_t) { return Lines{}; },
	    "Fork() impossible !: " + again + "\n", "exit 11"},
	Refused{"ReapnoteOnTerminal", "reapnote", 1, Output::terminal, nullptr,
	    [](pid_t, pid_t) { return Lines{no_fork}; }, "", "exit 1"},
	Refused{"ReapnoteRedirected", "reapnote", 1, Output::file, nullptr,
	    [](pid_t, pid_t) { return Lines{}; }, no_fork + "\n", "exit 1"},
	// A SIGCHLD between the refused fork and perror: the handler's wait
	// fails with ECHILD, which must not reach the report.
	Refused{"ReapnoteWithASigchldBeforeTheReport", "reapnote", 1,
	    Output::file, nullptr,
	    [](pid_t, pid_t) {
		    return Lines{"signal 17 reçu du processus ayant le PID -1."};
	    },
	    no_fork + "\n", "exit 1", "", "SHADEPROC_SIGCHLD_ON_REFUSAL=1"},
	// The same on a full device: the handler's line is lost, and the
	// report still names the fork's reason.
	Refused{"ReapnoteWithASigchldBeforeTheReportToAFullDevice", "reapnote",
	    1, Output::full, nullptr, [](pid_t, pid_t) { return Lines{}; },
	    no_fork + "\n" + lost_output + "\n", "exit 1", "",
	    "SHADEPROC_SIGCHLD_ON_REFUSAL=1"},
	// The launcher's fork: no daemon, and nothing said.
	Refused{"NightkeepLauncher", "nightkeep", 1, Output::terminal, nullptr,
	    [](pid_t, pid_t) { return Lines{}; }, "", "exit 1"}),
    testing::PrintToStringParamName());

} // namespace
