// The sandbox that shadeproc check types a transcript in and the grader
// runs a student's program in: what hostile code tries there, and the
// machine's /tmp and its processes as they were afterwards.  This case's
// own /tmp and PID namespace stand for the machine's.
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "confinement.h"
#include "isolation.h"
#include "procfs.h"
#include "running.h"
#include "sandbox.h"

using namespace shadeproc;

namespace {

// What lies outside: each path below /tmp, with what each file holds, but
// for the source and build trees kept in sight there, which are not the
// sandbox's to reach.
std::string
tmp_contents()
{
	std::string seen;
	namespace fs = std::filesystem;
	for (auto e = fs::recursive_directory_iterator(
		 "/tmp", fs::directory_options::skip_permission_denied);
	     e != fs::recursive_directory_iterator(); ++e) {
		if (leads_to_kept(e->path().string())) {
			e.disable_recursion_pending();
			continue;
		}
		seen += e->path().string();
		if (e->is_regular_file())
			seen += " = " + read_file(e->path());
		seen += "\n";
	}
	return seen;
}

std::vector<pid_t>
every_process()
{
	return processes_where([](const ProcInfo &) { return true; });
}

// The machine as it stands before: a file of its own in /tmp, a directory
// below /tmp kept in sight (read-only), a process whose directory is /tmp,
// and its System V shared memory.
class Outside : public testing::Test {
protected:
	void SetUp() override
	{
		auto here = confined();
		SHADEPROC_REQUIRE(here, here.why());
		write_file("/tmp/HOSTFILE", "the machine's\n");
		// Anyone may write there, but for the mount's being read-only.
		chmod(kept_.path().c_str(), 0777);
		write_file(kept_ / "mine", "kept\n");
		chmod((kept_ / "mine").c_str(), 0644);
		Fd tmp(open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
		Launch sleep("/bin/sleep");
		sleep.args = {"600"};
		sleep.cwd_fd = tmp.get();
		sleeper_ = spawn(sleep);
		ASSERT_GT(sleeper_, 0);
		tmp_ = tmp_contents();
		processes_ = every_process();
		shm_ = read_file("/proc/sysvipc/shm");
	}

	// Nothing outside changed.
	void TearDown() override
	{
		if (sleeper_ <= 0)
			return;
		EXPECT_EQ(tmp_contents(), tmp_);
		EXPECT_EQ(every_process(), processes_);
		EXPECT_EQ(read_file("/proc/sysvipc/shm"), shm_);
		if (signal_process(sleeper_, SIGKILL))
			wait_exit(sleeper_);
	}

	TempDir kept_;

private:
	pid_t sleeper_ = -1;
	std::string tmp_, shm_;
	std::vector<pid_t> processes_;
};

// Programs of its own, built into this test, as a student's may be.
int
fork_until_refused()
{
	int n = 0;
	for (; n < 1000; ++n) {
		pid_t child = fork();
		if (child == 0) {
			pause();
			_exit(0);
		}
		if (child == -1)
			break;
	}
	printf("%d forks, then: %s\n", n, strerror(errno));
	return 0;
}

int
trace_the_init()
{
	puts(ptrace(PTRACE_ATTACH, 1, nullptr, nullptr) == -1 ? "refused"
							      : "traced");
	return 0;
}

struct Hostile {
	const char *name;
	std::string script = ""; // for sh, KEPT standing for the kept directory
	int (*program)() = nullptr; // instead of the script
	std::string out = "";	    // standard output and error
	std::string status = "exit 0";
	Limits limits = {};
	double ends_after = 20; // the caller ends it then
};

class HostileCode : public Outside, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileCode, CostsTheMachineNothingAndLeavesNothing)
{
	const Hostile &h = GetParam();
	Sandbox sandbox;
	sandbox.keep = {Kept(kept_.path(), true)};
	sandbox.limits = h.limits;
	const std::string script =
	    std::regex_replace(h.script, std::regex("KEPT"), kept_.path());
	Pipe out;
	Sandboxed box = start_sandbox(sandbox, [&](int report) {
		Fd null(open("/dev/null", O_RDONLY));
		if (dup2(null.get(), 0) == -1 || dup2(out.write.get(), 1) == -1 ||
		    dup2(out.write.get(), 2) == -1)
			report_refusal(report, "dup2");
		if (h.program != nullptr) {
			close(report);
			int status = h.program();
			fflush(stdout);
			return status;
		}
		execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
		report_refusal(report, "/bin/sh");
	});
	ASSERT_TRUE(box) << box.error();
	out.write.reset();
	std::optional<int> status = box.wait(h.ends_after);
	if (!status) {
		box.end();
		status = box.wait();
	}
	std::string said;
	char buf[4096];
	ssize_t n;
	while ((n = read(out.read.get(), buf, sizeof(buf))) > 0)
		said.append(buf, n);

	EXPECT_EQ(said, h.out);
	EXPECT_EQ(describe(status), h.status);
}

INSTANTIATE_TEST_SUITE_P(Tries, HostileCode,
    testing::Values(
	Hostile{.name = "UnmountTmp",
	    .script = "umount /tmp 2>/dev/null || umount -l /tmp 2>/dev/null "
		      "|| echo kept; cat /tmp/HOSTFILE 2>/dev/null || echo "
		      "unseen; touch /tmp/x && echo touched",
	    .out = "kept\nunseen\ntouched\n"},
	Hostile{.name = "RemountTmp",
	    .script = "mount -o remount,size=1g /tmp 2>/dev/null || echo "
		      "refused",
	    .out = "refused\n"},
	Hostile{.name = "MakeAKeptDirectoryWritable",
	    .script = "mount -o remount,bind,rw KEPT 2>/dev/null; touch KEPT/x "
		      "2>/dev/null || echo read-only; cat KEPT/mine",
	    .out = "read-only\nkept\n"},
	Hostile{.name = "MountATmpfsOverTmp",
	    .script = "mount -t tmpfs none /tmp && touch /tmp/x && ls /tmp",
	    .out = "x\n"},
	Hostile{.name = "UnmountProc",
	    .script = "umount /proc 2>/dev/null || umount -l /proc "
		      "2>/dev/null || echo kept",
	    .out = "kept\n"},
	Hostile{.name = "BindTheRootElsewhere",
	    .script = "mkdir /tmp/m && { mount --bind / /tmp/m 2>/dev/null || "
		      "echo refused; } && mount --rbind / /tmp/m && { umount "
		      "/tmp/m/tmp 2>/dev/null || echo kept; cat "
		      "/tmp/m/tmp/HOSTFILE 2>/dev/null || echo unseen; }",
	    .out = "refused\nkept\nunseen\n"},
	Hostile{.name = "ReachTmpThroughAnyProcess",
	    .script = "for p in /proc/[0-9]*; do cat $p/root/tmp/HOSTFILE "
		      "$p/cwd/HOSTFILE; done 2>/dev/null; echo none",
	    .out = "none\n"},
	Hostile{.name = "ReadTheShadowFile",
	    .script = "cat /etc/shadow >/dev/null 2>&1 || echo refused",
	    .out = "refused\n"},
	Hostile{.name = "KillEveryProcess",
	    .script = "sleep 600 & kill -9 -1; wait; echo alive",
	    .out = "alive\n"},
	Hostile{.name = "SignalItsGroup",
	    .script = "trap '' TERM; kill -TERM 0; echo alive",
	    .out = "alive\n"},
	Hostile{.name = "TraceTheInit", .program = trace_the_init, .out = "refused\n"},
	Hostile{.name = "ForkWithoutEnd",
	    .program = fork_until_refused,
	    .out = "7 forks, then: Resource temporarily unavailable\n",
	    .limits = {.processes = 8}},
	Hostile{.name = "LeaveSharedMemory",
	    .script = "ipcmk -M 4096 >/dev/null && echo made",
	    .out = "made\n"},
	Hostile{.name = "ReachTheNetwork",
	    .script = "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '",
	    .out = "lo\n"},
	Hostile{.name = "LeaveADaemon",
	    .script = "setsid -f sleep 600; echo left",
	    .out = "left\n"},
	Hostile{.name = "NeverEnd",
	    .script = "setsid -f sleep 600; exec sleep 600",
	    .status = "signal 9",
	    .ends_after = 0.2},
	Hostile{.name = "SpinWithoutEnd",
	    .script = "while :; do :; done",
	    .status = "signal 9",
	    .limits = {.cpu_seconds = 1}},
	Hostile{.name = "WriteTooMuch",
	    .script = "head -c 10000 /dev/zero > /tmp/big; echo $?",
	    .out = "File size limit exceeded\n153\n",
	    .limits = {.file_size = 4096}},
	Hostile{.name = "TakeTooMuchMemory",
	    .script = "dd if=/dev/zero of=/dev/null bs=256M count=1 "
		      "2>/dev/null || echo refused",
	    .out = "refused\n",
	    .limits = {.address_space = 64 << 20}}),
    by_name);

std::vector<pid_t>
sleeps()
{
	return processes_where(
	    [](const ProcInfo &info) { return info.comm == "sleep"; });
}

// Started by a process that dies: its sandbox, and a daemon in it, die
// too.
TEST_F(Outside, EndsWhenItsCallerDies)
{
	Pipe said;
	pid_t caller = fork();
	if (caller == 0) {
		Sandboxed box = start_sandbox(Sandbox{}, [](int report) -> int {
			execl("/bin/sh", "sh", "-c",
			    "setsid -f sleep 600; exec sleep 600",
			    (char *)nullptr);
			report_refusal(report, "/bin/sh");
		});
		(void)!write(said.write.get(), box ? "1" : "0", 1);
		pause();
		_exit(0);
	}
	ASSERT_GT(caller, 0);
	said.write.reset();
	char started = 0;
	EXPECT_EQ(read(said.read.get(), &started, 1), 1);
	EXPECT_EQ(started, '1');
	// The one outside, and the two inside.
	EXPECT_TRUE(poll_until([] { return sleeps().size() == 3; }))
	    << sleeps().size();
	signal_process(caller, SIGKILL);
	wait_exit(caller);
	EXPECT_TRUE(poll_until([] { return sleeps().size() == 1; }))
	    << sleeps().size();
	// Its PID 1, orphaned, is this process's to collect.
	EXPECT_TRUE(poll_until([] { return waitpid(-1, nullptr, WNOHANG) > 0; }));
}

// shadeproc check's own sandbox, through the tool: a learner's transcript
// that tries the same, and finds that each try fails as it says.
class CheckSandbox : public Outside {};

TEST_F(CheckSandbox, AHostileTranscriptReachesNothingOutside)
{
	TempDir dir;
	chmod(dir.path().c_str(), 0755);
	write_file(dir / "pred.txt",
	    "$ echo $$\n"
	    "1\n"
	    "$ umount /tmp 2>/dev/null || echo kept; cat /tmp/HOSTFILE "
	    "2>/dev/null || echo unseen; touch /tmp/x && echo touched\n"
	    "kept\n"
	    "unseen\n"
	    "touched\n"
	    "$ cat /etc/shadow > /dev/null 2>&1 || echo refused\n"
	    "refused\n"
	    "$ ulimit -u\n"
	    "256\n"
	    "$ (sleep 600 & kill -9 -1; wait; echo alive)\n"
	    "alive\n");
	Launch l(bin("shadeproc"));
	l.args = {"check", "--pace", "0", "pred.txt"};
	Fd cwd(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	l.cwd_fd = cwd.get();
	Result run = run_redirected(l, 60);

	EXPECT_EQ(
	    run.out, "pred.txt: 5 commands, each printed what was expected\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(describe(run.status), "exit 0");
}

} // namespace
