#include "confinement.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "isolation.h"
#include "procfs.h"

namespace shadeproc {

namespace {

bool is_confined = false;
std::string why_not_confined =
    "the cases were not started through the test support's main";

// A case's exit status where it was skipped: 0 is passed, 1 failed.
const int case_skipped = 3;

// The default printer's lines for one case: the header and the summary of
// the whole run are run_each_case_apart's.
class CaseLines : public testing::EmptyTestEventListener {
public:
	explicit CaseLines(testing::TestEventListener *printer)
	    : printer_(printer)
	{
	}
	~CaseLines() override { delete printer_; }
	void OnTestStart(const testing::TestInfo &info) override
	{
		printer_->OnTestStart(info);
	}
	void OnTestPartResult(const testing::TestPartResult &result) override
	{
		printer_->OnTestPartResult(result);
	}
	void OnTestEnd(const testing::TestInfo &info) override
	{
		printer_->OnTestEnd(info);
	}

private:
	testing::TestEventListener *printer_;
};

// The cases to run, as GoogleTest's own listing chooses them (the filter,
// the shards, the disabled cases), in their order; the listing itself is
// not shown.
std::vector<std::string>
selected_cases()
{
	fflush(stdout);
	Fd out(dup(1));
	Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
	if (out && null)
		dup2(null.get(), 1);
	GTEST_FLAG_SET(list_tests, true);
	(void)!RUN_ALL_TESTS();
	GTEST_FLAG_SET(list_tests, false);
	fflush(stdout);
	if (out)
		dup2(out.get(), 1);
	std::vector<std::string> names;
	const auto *unit = testing::UnitTest::GetInstance();
	for (int i = 0; i < unit->total_test_suite_count(); ++i) {
		const auto *suite = unit->GetTestSuite(i);
		for (int j = 0; j < suite->total_test_count(); ++j)
			if (suite->GetTestInfo(j)->should_run())
				names.push_back(std::string(suite->name()) +
				    "." + suite->GetTestInfo(j)->name());
	}
	return names;
}

// In the case's own process, PID 2 of its sandbox: the case alone, in a
// session of its own (a signal to its group reaches nothing outside), as
// a child subreaper (nothing it starts leaves its tree while it runs).
int
run_case(const std::string &name)
{
	is_confined = true;
	setsid();
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	make_tmpdir();
	unsetenv("GTEST_TOTAL_SHARDS"); // it is chosen already
	unsetenv("GTEST_SHARD_INDEX");
	GTEST_FLAG_SET(filter, name);
	GTEST_FLAG_SET(repeat, 1);
	auto &listeners = testing::UnitTest::GetInstance()->listeners();
	listeners.Append(
	    new CaseLines(listeners.Release(listeners.default_result_printer())));
	if (RUN_ALL_TESTS() != 0)
		return 1;
	return testing::UnitTest::GetInstance()->skipped_test_count() > 0
	    ? case_skipped
	    : 0;
}

// "1 test", "2 tests".
std::string
tests(size_t n)
{
	return std::to_string(n) + (n == 1 ? " test" : " tests");
}

void
list(const char *tag, const std::vector<std::string> &names)
{
	if (names.empty())
		return;
	printf("[%s] %s, listed below:\n", tag, tests(names.size()).c_str());
	for (const auto &name : names)
		printf("[%s] %s\n", tag, name.c_str());
}

bool
descends_from_this_process(pid_t pid)
{
	const pid_t self = getpid();
	for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
		auto info = proc_info(pid);
		if (!info)
			return false;
		if (info->ppid == self)
			return true;
		pid = info->ppid;
	}
	return false;
}

bool
exists(pid_t pid)
{
	return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

} // namespace

Sandbox
case_sandbox()
{
	Sandbox sandbox;
	// The tests' own rights: root's, or those of the user namespace that
	// main entered, with its second user.
	sandbox.as_ordinary_user = false;
	sandbox.own_network = false;
	sandbox.keep = kept_in_sight();
	char cwd[PATH_MAX];
	if (getcwd(cwd, sizeof(cwd)) != nullptr)
		sandbox.directory = cwd;
	return sandbox;
}

int
run_each_case_apart()
{
	auto unconfined = [](const std::string &why) {
		why_not_confined = why;
		prctl(PR_SET_CHILD_SUBREAPER, 1);
		return RUN_ALL_TESTS();
	};
	if (auto root = enter_namespace_root(); !root)
		return unconfined(root.why());
	if (!GTEST_FLAG_GET(output).empty()) {
		fprintf(stderr,
		    "--gtest_output is not written: each case runs "
		    "in a process of its own\n");
		GTEST_FLAG_SET(output, "");
	}
	const std::vector<std::string> cases = selected_cases();
	const int repeat = GTEST_FLAG_GET(repeat);
	const double start = now();
	std::vector<std::string> failed, skipped;
	size_t ran = 0, passed = 0;
	printf("[==========] Running %s, each in a sandbox of its own.\n",
	    tests(cases.size()).c_str());
	for (int round = 0; repeat < 0 || round < repeat; ++round) {
		if (repeat != 1)
			printf("\nRepeating all tests (iteration %d) . . .\n\n",
			    round + 1);
		for (const auto &name : cases) {
			Sandboxed box =
			    start_sandbox(case_sandbox(), [&](int report) {
				    close(report);
				    return run_case(name);
			    });
			if (!box && ran == 0)
				return unconfined(box.error());
			const int status = box ? box.wait().value_or(-1) : -1;
			++ran;
			if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
				++passed;
				continue;
			}
			if (WIFEXITED(status) &&
			    WEXITSTATUS(status) == case_skipped) {
				skipped.push_back(name);
				continue;
			}
			failed.push_back(name);
			if (!box)
				printf("[  FAILED  ] %s: no sandbox: %s\n",
				    name.c_str(), box.error().c_str());
			else if (WIFSIGNALED(status))
				printf("[  FAILED  ] %s (killed by signal %d)\n",
				    name.c_str(), WTERMSIG(status));
			else if (WEXITSTATUS(status) != 1)
				printf("[  FAILED  ] %s (exit %d)\n",
				    name.c_str(), WEXITSTATUS(status));
			if (GTEST_FLAG_GET(fail_fast))
				break;
		}
		if (GTEST_FLAG_GET(fail_fast) && !failed.empty())
			break;
	}
	printf("[==========] %s ran. (%d ms total)\n", tests(ran).c_str(),
	    int((now() - start) * 1000));
	printf("[  PASSED  ] %s.\n", tests(passed).c_str());
	list("  SKIPPED ", skipped);
	list("  FAILED  ", failed);
	fflush(stdout);
	return failed.empty() ? 0 : 1;
}

Possible<>
confined()
{
	if (!is_confined)
		return Refusal{"no namespaces of its own for this case: " +
		    why_not_confined};
	return std::monostate{};
}

bool
signal_process(pid_t pid, int sig, bool gone_is_fine)
{
	auto refused = [&](const std::string &why) {
		ADD_FAILURE() << "refused to send signal " << sig << " to "
			      << pid << ": " << why;
		return false;
	};
	if (pid == 0)
		return refused("0 is the test's own process group");
	if (pid == -1)
		return refused("-1 is every process the test may signal");
	if (pid == 1)
		return refused("1 is init");
	if (pid == getpid())
		return refused("that is the test itself");
	if (pid < 0) {
		bool any = false;
		for (pid_t p : group_of(-pid)) {
			if (!descends_from_this_process(p))
				return refused("not every process of that group "
					       "is one the test started (" +
				    std::to_string(p) + " is not)");
			any = true;
		}
		if (!any)
			return refused("no process is in that group");
		return kill(pid, sig) == 0;
	}
	// The descriptor holds the process: were its id taken by another
	// after the check, the signal would go nowhere.
	Fd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
	if (!pidfd && errno != ENOSYS) {
		if (errno == ESRCH && gone_is_fine)
			return false;
		return refused(errno == ESRCH ? "no process has that id (collected "
						"already, or never started)"
					      : strerror(errno));
	}
	if (!descends_from_this_process(pid)) {
		if (gone_is_fine && !exists(pid))
			return false;
		return refused("not a process the test started");
	}
	if (!pidfd)
		return kill(pid, sig) == 0;
	return syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

} // namespace shadeproc
