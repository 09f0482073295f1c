// nightkeep: the daemon, its lock and PID record, and its signal log.  Every
// scenario runs with a private /tmp, as a subreaper that adopts the daemon
// and ends it.
#include <sys/resource.h>
#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc.h"
#include "system.h"

using namespace shadeproc;

namespace {

const std::string lock_path = "/tmp/shadeproc.lock";
const std::string log_path = "/tmp/shadeproc.log";
const std::string hangup = "Signal hangup intercepté";
const std::string terminate = "Signal terminate intercepté";

bool
exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string>
log_lines()
{
	return split_lines(read_file(log_path));
}

class Nightkeep : public testing::Test {
protected:
	void SetUp() override
	{
		SHADEPROC_REQUIRE(geteuid() == 0,
		    "the daemon's tests need root for a private /tmp");
		std::string why;
		tmp_ = PrivateTmp::make(why);
		SHADEPROC_REQUIRE(tmp_, why);
		reaper_.emplace();
	}

	void TearDown() override
	{
		reaper_.reset(); // ends every daemon the test started
		tmp_.reset();
	}

	// Starts nightkeep from a shell on a terminal: the prompt comes back
	// at once, with status 0 and nothing printed.
	void launch(const Launch &launch)
	{
		PtyRun run = run_on_pty(launch, 10);
		EXPECT_EQ(run.texts(), std::vector<std::string>{});
		EXPECT_EQ(describe(run.status), "exit 0");
		EXPECT_LT(run.ended_at, 2.0);
	}

	// As launch, and returns the daemon once its record is written.
	pid_t start(const Launch &l = Launch(bin("nightkeep")))
	{
		launch(l);
		pid_t daemon = -1;
		poll_until([&] {
			auto kids = children_of(getpid(), "nightkeep");
			if (kids.size() == 1 &&
			    read_file(lock_path) == std::to_string(kids[0]) + "\n")
				daemon = kids[0];
			return daemon > 0;
		});
		EXPECT_GT(daemon, 0)
		    << "no daemon with its record in " << lock_path;
		return daemon;
	}

	// The daemon child gives up on its own; its status is ours to collect.
	std::string daemon_gives_up(const Launch &l = Launch(bin("nightkeep")))
	{
		launch(l);
		auto ended = wait_any(5);
		return ended ? describe(ended->status) : "still running";
	}

	void wait_for_entries(size_t n)
	{
		EXPECT_TRUE(poll_until([&] { return log_lines().size() >= n; }))
		    << "log: " << read_file(log_path);
	}

private:
	std::optional<PrivateTmp> tmp_;
	std::optional<Subreaper> reaper_;
};

// How the daemon is started, and what it must close.
struct Detach {
	const char *name;
	long nofile;		    // 0: the hard limit, as high as it may go
	std::vector<int> extra_fds; // negative: counted back from the limit
	bool close_range_refused;
};

void
PrintTo(const Detach &d, std::ostream *os)
{
	*os << d.name;
}

class NightkeepDetach : public Nightkeep,
			public testing::WithParamInterface<Detach> {};

TEST_P(NightkeepDetach, LeavesADetachedLockedDaemon)
{
	const Detach &d = GetParam();
	Launch l(bin("nightkeep"));
	rlimit r;
	getrlimit(RLIMIT_NOFILE, &r);
	l.nofile = d.nofile != 0 ? d.nofile : long(r.rlim_max);
	for (int fd : d.extra_fds)
		l.extra_fds.push_back(fd >= 0 ? fd : int(*l.nofile) + fd);
	if (d.close_range_refused) {
		l.interpose = true;
		l.env.push_back("SHADEPROC_CLOSE_RANGE_ENOSYS=1");
	}
	pid_t daemon = start(l);
	ASSERT_GT(daemon, 0);

	auto info = proc_info(daemon);
	ASSERT_TRUE(info);
	EXPECT_EQ(info->session, daemon) << "leads a new session";
	EXPECT_EQ(info->tty_nr, 0) << "has no controlling terminal";
	EXPECT_EQ(proc_cwd(daemon), "/tmp");
	EXPECT_EQ(info->umask, 027u);
	EXPECT_EQ(proc_fds(daemon),
	    (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"},
		{2, "/dev/null"}, {3, lock_path}}));
	uint64_t ignored = sigbit(SIGCHLD) | sigbit(SIGTSTP) | sigbit(SIGTTOU) |
	    sigbit(SIGTTIN);
	EXPECT_EQ(info->sig_ignored & ignored, ignored);
	EXPECT_EQ(info->sig_caught, sigbit(SIGHUP) | sigbit(SIGTERM));
	EXPECT_EQ(read_file(lock_path), std::to_string(daemon) + "\n");
	EXPECT_FALSE(exists(log_path));
}

INSTANTIATE_TEST_SUITE_P(Cases, NightkeepDetach,
    testing::Values(Detach{"HardLimitOfDescriptors", 0, {5, -1}, false},
	Detach{"CloseRangeRefused", 4096, {5, 4000}, true}),
    [](const testing::TestParamInfo<Detach> &info) {
	    return std::string(info.param.name);
    });

TEST_F(Nightkeep, IgnoredSignalsChangeNothing)
{
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);
	for (int sig : {SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN})
		kill(daemon, sig);
	// A stopped daemon would not log this until continued.
	kill(daemon, SIGHUP);
	wait_for_entries(1);
	EXPECT_EQ(log_lines(), std::vector<std::string>{hangup});
	auto info = proc_info(daemon);
	ASSERT_TRUE(info);
	EXPECT_EQ(info->state, 'S');
}

TEST_F(Nightkeep, SecondStartChangesNothing)
{
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);

	EXPECT_EQ(daemon_gives_up(), "exit 0");
	EXPECT_EQ(read_file(lock_path), std::to_string(daemon) + "\n");
	EXPECT_FALSE(exists(log_path));
	EXPECT_EQ(children_of(getpid(), "nightkeep"), std::vector<pid_t>{daemon});
}

TEST_F(Nightkeep, SimultaneousStartsLeaveExactlyOneDaemon)
{
	std::vector<pid_t> launchers;
	for (int i = 0; i < 16; ++i)
		launchers.push_back(spawn(Launch(bin("nightkeep"))));
	for (pid_t l : launchers)
		EXPECT_EQ(describe(wait_exit(l).value_or(-1)), "exit 0");
	// Every daemon child but one finds the lock taken and quits with 0.
	for (size_t i = 0; i + 1 < launchers.size(); ++i) {
		auto ended = wait_any(5);
		ASSERT_TRUE(ended) << "only " << i << " daemon children gave up";
		EXPECT_EQ(describe(ended->status), "exit 0");
	}
	auto daemons = children_of(getpid(), "nightkeep");
	ASSERT_EQ(daemons.size(), 1u);
	EXPECT_EQ(read_file(lock_path), std::to_string(daemons[0]) + "\n");
}

TEST_F(Nightkeep, HangupsAppendEntries)
{
	write_file(log_path, "une entrée d'avant\n");
	chmod(log_path.c_str(), 0644);
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);

	kill(daemon, SIGHUP);
	wait_for_entries(2);
	kill(daemon, SIGHUP);
	wait_for_entries(3);
	EXPECT_EQ(log_lines(),
	    (std::vector<std::string>{"une entrée d'avant", hangup, hangup}));

	// Deleted between signals, the log is created anew, 0640 after the mask.
	unlink(log_path.c_str());
	kill(daemon, SIGHUP);
	wait_for_entries(1);
	EXPECT_EQ(log_lines(), std::vector<std::string>{hangup});
	struct stat st;
	ASSERT_EQ(stat(log_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(proc_info(daemon).value_or(ProcInfo{}).state, 'S');
}

TEST_F(Nightkeep, TerminateLogsAndEndsWithZero)
{
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);

	kill(daemon, SIGHUP);
	wait_for_entries(1);
	kill(daemon, SIGTERM);
	EXPECT_EQ(describe(wait_exit(daemon).value_or(-1)), "exit 0");
	EXPECT_EQ(log_lines(), (std::vector<std::string>{hangup, terminate}));
	EXPECT_EQ(read_file(lock_path), std::to_string(daemon) + "\n");
}

TEST_F(Nightkeep, BurstOfHangupsLeavesOnlyWholeEntries)
{
	// A terminate that lands inside a hangup entry is what could break
	// one; a few rounds make that moment likely.
	for (int round = 0; round < 10; ++round) {
		unlink(log_path.c_str());
		pid_t daemon = start();
		ASSERT_GT(daemon, 0);

		for (int i = 0; i < 500; ++i)
			kill(daemon, SIGHUP);
		kill(daemon, SIGTERM);
		EXPECT_EQ(describe(wait_exit(daemon).value_or(-1)), "exit 0");

		std::string log = read_file(log_path);
		std::vector<std::string> lines = split_lines(log);
		ASSERT_GE(lines.size(), 2u) << log;
		EXPECT_EQ(log.back(), '\n');
		EXPECT_EQ(lines.back(), terminate) << "round " << round;
		lines.pop_back();
		EXPECT_EQ(std::count(lines.begin(), lines.end(), hangup),
		    long(lines.size()))
		    << "round " << round << ":\n"
		    << log;
	}
}

TEST_F(Nightkeep, LongerStaleRecordIsReplacedWhole)
{
	write_file(lock_path, "99999999\n");
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);
	EXPECT_EQ(read_file(lock_path), std::to_string(daemon) + "\n");
}

TEST_F(Nightkeep, LockItMayNotWriteMakesItGiveUp)
{
	write_file(lock_path, "12345\n");
	chmod(lock_path.c_str(), 0644);
	Launch l(bin("nightkeep"));
	l.uid = 65534; // nobody

	EXPECT_EQ(daemon_gives_up(l), "exit 1");
	EXPECT_EQ(read_file(lock_path), "12345\n");
	EXPECT_FALSE(exists(log_path));
}

// A name planted in /tmp as a link to a victim's file.
struct Planted {
	const char *name;
	bool lock; // else the log
	bool symbolic;
};

void
PrintTo(const Planted &p, std::ostream *os)
{
	*os << p.name;
}

class NightkeepPlanted : public Nightkeep,
			 public testing::WithParamInterface<Planted> {};

TEST_P(NightkeepPlanted, LeavesTheTargetUntouched)
{
	const Planted &p = GetParam();
	const std::string victim = "/tmp/victim";
	const std::string &name = p.lock ? lock_path : log_path;
	write_file(victim, "victim\n");
	ASSERT_EQ(p.symbolic ? symlink(victim.c_str(), name.c_str())
			     : link(victim.c_str(), name.c_str()),
	    0);

	if (p.lock) {
		EXPECT_EQ(daemon_gives_up(), "exit 1");
	} else {
		pid_t daemon = start();
		ASSERT_GT(daemon, 0);
		kill(daemon, SIGHUP);
		kill(daemon, SIGTERM);
		EXPECT_EQ(describe(wait_exit(daemon).value_or(-1)), "exit 0");
	}
	EXPECT_EQ(read_file(victim), "victim\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, NightkeepPlanted,
    testing::Values(Planted{"LockSymlink", true, true},
	Planted{"LockHardLink", true, false}, Planted{"LogSymlink", false, true},
	Planted{"LogHardLink", false, false}),
    [](const testing::TestParamInfo<Planted> &info) {
	    return std::string(info.param.name);
    });

TEST_F(Nightkeep, WithInitAsParentItStaysInTheForegroundUnchanged)
{
	TempDir dir;
	std::string why;
	auto ns = PidNamespaceShell::make("cd " + dir.path() +
		"; exec 7</dev/null; " + bin("nightkeep") + " & wait",
	    why);
	SHADEPROC_REQUIRE(ns, why);
	pid_t nk = -1;
	ASSERT_TRUE(poll_until([&] {
		auto kids = children_of(ns->init(), "nightkeep");
		nk = kids.empty() ? -1 : kids[0];
		return nk > 0;
	}));
	auto shell = proc_info(ns->init());
	ASSERT_TRUE(shell);

	// Give it the time to go wrong: it idles in one-second steps.
	usleep(1200 * 1000);
	auto info = proc_info(nk);
	ASSERT_TRUE(info) << "nightkeep ended";
	EXPECT_EQ(info->ns_pid, 2) << "the shell's first child: it did not fork";
	EXPECT_EQ(info->ppid, ns->init());
	EXPECT_EQ(info->session, shell->session);
	EXPECT_EQ(info->state, 'S');
	EXPECT_EQ(proc_cwd(nk), dir.path());
	EXPECT_TRUE(proc_fds(nk).count(7)) << "inherited descriptors stay open";
	EXPECT_EQ(info->sig_caught, 0u);
	EXPECT_FALSE(exists(lock_path));
	EXPECT_FALSE(exists(log_path));
}

} // namespace
