// nightkeep: the daemon, its lock and PID record, and its signal log.  Every
// scenario runs with a private /tmp, as a subreaper that adopts the daemon
// and ends it.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "confinement.h"
#include "failures.h"
#include "isolation.h"
#include "procfs.h"
#include "running.h"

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

// What a name in /tmp is: its type, mode, owner and, for a file, content.
std::string
entry(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) == -1)
		return "nothing";
	std::ostringstream s;
	s << std::oct << st.st_mode << std::dec << " uid " << st.st_uid
	  << " links " << st.st_nlink;
	if (S_ISREG(st.st_mode))
		s << " \"" << read_file(path) << "\"";
	return s.str();
}

// The names a directory holds, but those that lead to the trees kept in
// sight.
std::vector<std::string>
listing(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") != 0 &&
			    strcmp(e->d_name, "..") != 0 &&
			    !leads_to_kept(dir + "/" + e->d_name))
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// Takes every page left in /tmp, with /tmp/filler.
void
fill_tmp()
{
	Fd filler(open("/tmp/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
	std::string page(4096, '\0');
	while (write(filler.get(), page.data(), page.size()) > 0)
		;
}

// The id a whole record names, or -1: never 0 or 1, which kill would
// take for a whole process group or init.
pid_t
record_pid(const std::string &record)
{
	if (record.empty() || record.back() != '\n' ||
	    record.find_first_not_of("0123456789") != record.size() - 1)
		return -1;
	long id = atol(record.c_str());
	return id > 1 && id <= 0x7fffffff ? pid_t(id) : -1;
}

// A file as the daemon leaves it: its user's, mode 0640.
void
leave_file(const std::string &path, const std::string &content)
{
	write_file(path, content);
	chmod(path.c_str(), 0640);
}

// A read lock on the file, held until the descriptor closes, as any
// process that may read it may take; none, failing the test, when refused.
Fd
read_lock(const std::string &path)
{
	Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct flock fl = {};
	fl.l_type = F_RDLCK;
	if (!fd || fcntl(fd.get(), F_SETLK, &fl) == -1) {
		ADD_FAILURE()
		    << "no read lock on " << path << ": " << strerror(errno);
		return Fd();
	}
	return fd;
}

// The process that holds a lock on the file, or -1.
pid_t
lock_holder(const std::string &path)
{
	Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	if (!fd || fcntl(fd.get(), F_GETLK, &fl) == -1 || fl.l_type == F_UNLCK)
		return -1;
	return fl.l_pid;
}

// Whether the process is in system call nr, or stopped at its entry.
bool
in_call(pid_t pid, long nr)
{
	std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
	return !call.empty() && isdigit((unsigned char)call[0]) &&
	    atol(call.c_str()) == nr;
}

// The signals the daemon should ignore, and those it handles.
const uint64_t ignored_signals = sigbit(SIGCHLD) | sigbit(SIGTSTP) |
    sigbit(SIGTTOU) | sigbit(SIGTTIN) | sigbit(SIGXFSZ);
const uint64_t handled_signals = sigbit(SIGHUP) | sigbit(SIGTERM);

// Every signal but the two no process may ignore, SIGKILL and SIGSTOP.  (The
// C library refuses two real-time ones, its own, which stay as they are.)
std::vector<int>
every_signal()
{
	std::vector<int> sigs;
	for (int sig = 1; sig < NSIG; ++sig)
		if (sig != SIGKILL && sig != SIGSTOP)
			sigs.push_back(sig);
	return sigs;
}

class Nightkeep : public InPrivateTmp<> {
protected:
	void SetUp() override
	{
		InPrivateTmp::SetUp();
		reaper_.emplace();
	}

	void TearDown() override
	{
		reaper_.reset(); // ends every daemon the test started
		InPrivateTmp::TearDown();
	}

	// Starts nightkeep from a shell on a terminal: the prompt comes back
	// soon, with nothing printed and the status given.
	void launch(const Launch &launch, const std::string &status = "exit 0")
	{
		Result run = run_on_pty(launch, 10);
		EXPECT_EQ(run.out, "");
		EXPECT_EQ(describe(run.status), status) << "the launcher's";
		EXPECT_LT(run.ended_at, 2.0);
	}

	// As launch, and returns the daemon once its record is written and
	// its start-up is over.
	pid_t start(const Launch &l = Launch(bin("nightkeep")))
	{
		launch(l);
		pid_t daemon = await_daemon(getpid());
		if (daemon > 0)
			settled(daemon);
		return daemon;
	}

	// The launcher returns once the daemon is ready; the daemon then
	// closes its end of the pipe that said so, and lets signals in.
	// Until it has, within a deadline.
	void settled(pid_t daemon)
	{
		poll_until(
		    [&] {
			    auto info = proc_info(daemon);
			    return info && info->sig_blocked == 0 &&
				proc_fds(daemon).size() == 4;
		    },
		    2);
	}

	// Still running, back in its idle sleep.  Once an entry is in the
	// log the handler may still be returning ('R'), or strace, where one
	// made a fault, may hold it at a call ('t'): polled, within a deadline.
	void expect_sleeping(pid_t daemon)
	{
		char state = 0;
		EXPECT_TRUE(poll_until([&] {
			state = proc_info(daemon).value_or(ProcInfo{}).state;
			return state == 'S';
		})) << "process "
		    << daemon << " in state '" << state << "'";
	}

	// Detached from whatever started it: the leader of a session of its
	// own, with no controlling terminal.
	void expect_detached(pid_t daemon)
	{
		auto info = proc_info(daemon);
		ASSERT_TRUE(info) << "no process " << daemon;
		EXPECT_EQ(info->session, daemon) << "leads a new session";
		EXPECT_EQ(info->tty_nr, 0) << "has no controlling terminal";
	}

	// The daemon below parent once its record is written: the one
	// nightkeep there, whose record names it by its id in its own PID
	// namespace (1 for a namespace's PID 1).  -1, failing the test, when
	// none comes.
	pid_t await_daemon(pid_t parent)
	{
		pid_t daemon = -1;
		std::vector<pid_t> kids;
		poll_until([&] {
			kids = children_of(parent, "nightkeep");
			auto info = kids.size() == 1 ? proc_info(kids[0])
						     : std::nullopt;
			if (info &&
			    read_file(lock_path) ==
				std::to_string(info->ns_pid) + "\n")
				daemon = kids[0];
			return daemon > 0;
		});
		EXPECT_GT(daemon, 0)
		    << "no daemon: " << lock_path << " holds \""
		    << read_file(lock_path) << "\", nightkeep processes seen: "
		    << testing::PrintToString(kids);
		return daemon;
	}

	// The daemon child gives up on its own, and its launcher, waiting
	// for it to be ready, ends with the same status, which this returns.
	std::string daemon_gives_up(const Launch &l = Launch(bin("nightkeep")))
	{
		Result run = run_on_pty(l, 10);
		EXPECT_EQ(run.out, "");
		auto ended = wait_any(5);
		std::string status =
		    ended ? describe(ended->status) : "still running";
		EXPECT_EQ(describe(run.status), status) << "the launcher's";
		return status;
	}

	// Until the daemon has taken the handled signals sent so far.
	void taken(pid_t daemon)
	{
		EXPECT_TRUE(poll_until([&] {
			auto info = proc_info(daemon);
			return info && (info->sig_pending & handled_signals) == 0;
		})) << "a signal stays pending";
	}

	// Sends sig once the last one has been taken, so that no two of them
	// merge into one pending signal.
	void signal_when_taken(pid_t daemon, int sig)
	{
		taken(daemon);
		signal_process(daemon, sig);
	}

	void wait_for_entries(size_t n)
	{
		EXPECT_TRUE(poll_until([&] { return log_lines().size() >= n; }))
		    << "log: " << read_file(log_path);
	}

	// SIGHUP, then SIGTERM once the first entry is in: both are logged,
	// and the daemon, or what collects it (if not -1), ends with 0.
	void log_both_and_end(pid_t daemon, pid_t collect = -1)
	{
		signal_process(daemon, SIGHUP);
		wait_for_entries(1);
		signal_process(daemon, SIGTERM);
		EXPECT_EQ(describe(wait_exit(collect > 0 ? collect : daemon)),
		    "exit 0");
		EXPECT_EQ(
		    log_lines(), (std::vector<std::string>{hangup, terminate}));
	}

	// SIGHUP, then SIGTERM: the daemon outlives the first and ends with 0
	// on the second.
	void hang_up_then_end(pid_t daemon)
	{
		signal_process(daemon, SIGHUP);
		signal_process(daemon, SIGTERM);
		EXPECT_EQ(describe(wait_exit(daemon)), "exit 0");
	}

private:
	std::optional<Subreaper> reaper_;
};

// How the daemon is started, and what it must close.
struct Detach {
	const char *name;
	long nofile;		    // 0: the hard limit, as high as it may go
	std::vector<int> extra_fds; // negative: counted back from the limit
	std::vector<std::string> faults = {}; // rules of strace's -e inject=
	mode_t umask = 022;		      // the launcher's
	std::vector<int> ignored = {}, blocked = {}; // by the launcher
	// Started by bash -c with this command, NK standing for the program.
	std::string shell = "";
};

// count descriptors from first on.
std::vector<int>
fds_from(int first, int count)
{
	std::vector<int> fds;
	for (int fd = first; fd < first + count; ++fd)
		fds.push_back(fd);
	return fds;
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
	for (const auto &rule : d.faults) {
		auto fault = make_fault(l, rule);
		SHADEPROC_REQUIRE(fault, fault.why());
	}
	l.umask = d.umask;
	l.ignored = d.ignored;
	l.blocked = d.blocked;
	if (!d.shell.empty()) {
		l.program = on_path("bash");
		l.args = {"-c", d.shell};
		l.args[1].replace(l.args[1].find("NK"), 2, bin("nightkeep"));
	}
	pid_t daemon = start(l);
	ASSERT_GT(daemon, 0);

	expect_detached(daemon);
	auto info = proc_info(daemon);
	ASSERT_TRUE(info);
	EXPECT_EQ(proc_cwd(daemon), "/tmp");
	EXPECT_EQ(info->umask, 027u);
	EXPECT_EQ(proc_fds(daemon),
	    (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"},
		{2, "/dev/null"}, {3, lock_path}}));
	// Its own dispositions and no others, whatever it inherited.
	EXPECT_EQ(info->sig_ignored, ignored_signals);
	EXPECT_EQ(info->sig_caught, handled_signals);
	EXPECT_EQ(info->sig_blocked, 0u);
	EXPECT_EQ(read_file(lock_path), std::to_string(daemon) + "\n");
	struct stat st;
	ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(listing("/tmp"), std::vector<std::string>{"shadeproc.lock"});
}

INSTANTIATE_TEST_SUITE_P(Cases, NightkeepDetach,
    testing::Values(
	Detach{.name = "HardLimitOfDescriptors", .nofile = 0, .extra_fds = {5, -1}},
	// Descriptors may lie above a limit lowered since they were opened:
	// the command substitution waits for every writer of its pipe, 101.
	Detach{.name = "CloseRangeRefused",
	    .nofile = 1024,
	    .extra_fds = {5},
	    .faults = {"close_range:error=ENOSYS"},
	    .shell = "x=$(exec 100</dev/null 101>&1; ulimit -n 50; exec NK)"},
	// More than one read of /proc/self/fd lists, which the daemon
	// closes as it goes, all but the directory it reads.
	Detach{.name = "CloseRangeRefusedWithThousandsOpen",
	    .nofile = 4096,
	    .extra_fds = fds_from(5, 3000),
	    .faults = {"close_range:error=ENOSYS"}},
	// Neither close_range nor /proc (the daemon child's first open is
	// that of /proc/self/fd): all below the hard limit, though the soft
	// one is lower.
	Detach{.name = "NeitherCloseRangeNorProc",
	    .nofile = 1024,
	    .extra_fds = {5},
	    .faults = {"close_range:error=ENOSYS", "openat:error=ENOENT:when=1"},
	    .shell = "exec 100</dev/null; ulimit -S -n 50; exec NK"},
	// The daemon's own mask is set before it creates the lock.
	Detach{.name = "StrictMaskOfTheLauncher",
	    .nofile = 1024,
	    .extra_fds = {},
	    .umask = 077},
	// Every signal it can ignore ignored, where a script's "&" leaves
	// SIGINT and SIGQUIT, and a mask it never lifts.
	Detach{.name = "InheritedIgnoredAndBlockedSignals",
	    .nofile = 1024,
	    .extra_fds = {},
	    .ignored = every_signal(),
	    .blocked = {SIGUSR1, SIGINT}},
	// A new lock file is made under a name of its own, then renamed,
	// where the file system can rename without replacing.
	Detach{.name = "NoRenameThatKeepsAName",
	    .nofile = 1024,
	    .extra_fds = {},
	    .faults = {"renameat2:error=EINVAL"}}),
    by_name);

TEST_F(Nightkeep, IgnoredSignalsChangeNothing)
{
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);
	// SIGXFSZ would end a daemon that did not ignore it.  The others could
	// not harm it even then: SIGCHLD does nothing by default, and the
	// kernel drops the stop of the job-control signals in the daemon's
	// orphaned process group.  That they are ignored the start-up table
	// shows.
	for (int sig : {SIGCHLD, SIGTSTP, SIGTTOU, SIGTTIN, SIGXFSZ})
		signal_process(daemon, sig);
	signal_process(daemon, SIGHUP);
	wait_for_entries(1);
	EXPECT_EQ(log_lines(), std::vector<std::string>{hangup});
	expect_sleeping(daemon);
}

TEST_F(Nightkeep, SigintIgnoredByTheLauncherEndsItAsUsual)
{
	Launch l(bin("nightkeep"));
	l.ignored = {SIGINT};
	l.blocked = {SIGINT};
	pid_t daemon = start(l);
	ASSERT_GT(daemon, 0);

	signal_process(daemon, SIGINT);
	EXPECT_EQ(describe(wait_exit(daemon)), "signal 2");
	EXPECT_FALSE(exists(log_path));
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
		EXPECT_EQ(describe(wait_exit(l)), "exit 0");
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
	leave_file(log_path, "une entrée d'avant\n");
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);

	signal_process(daemon, SIGHUP);
	wait_for_entries(2);
	signal_process(daemon, SIGHUP);
	wait_for_entries(3);
	EXPECT_EQ(log_lines(),
	    (std::vector<std::string>{"une entrée d'avant", hangup, hangup}));

	// Deleted between signals, the log is created anew, 0640 after the mask.
	unlink(log_path.c_str());
	signal_process(daemon, SIGHUP);
	wait_for_entries(1);
	EXPECT_EQ(log_lines(), std::vector<std::string>{hangup});
	struct stat st;
	ASSERT_EQ(stat(log_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	expect_sleeping(daemon);
}

TEST_F(Nightkeep, TerminateLogsAndEndsWithZero)
{
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);

	log_both_and_end(daemon);
	EXPECT_EQ(read_file(lock_path), std::to_string(daemon) + "\n");
}

TEST_F(Nightkeep, SignalsBlockedByTheLauncherAreLetIn)
{
	Launch l(bin("nightkeep"));
	l.blocked = {SIGHUP, SIGTERM};
	pid_t daemon = start(l);
	ASSERT_GT(daemon, 0);

	log_both_and_end(daemon);
}

// One handled signal raised just as the other's entry is about to be
// written: it waits until that entry is whole, and after a terminate entry
// it is never taken.
struct Crossed {
	const char *name;
	int sent, raised; // raised as the entry for sent, the first, is written
	std::vector<std::string> log;
};

class NightkeepCrossed : public Nightkeep,
			 public testing::WithParamInterface<Crossed> {};

TEST_P(NightkeepCrossed, SignalDuringAnEntryWaitsForIt)
{
	const Crossed &c = GetParam();
	Launch l(bin("nightkeep"));
	// The daemon's third write, after its record and its launcher's byte,
	// is the first entry's.
	auto fault =
	    make_fault(l, "write:signal=" + std::to_string(c.raised) + ":when=3");
	SHADEPROC_REQUIRE(fault, fault.why());
	pid_t daemon = start(l);
	ASSERT_GT(daemon, 0);

	signal_process(daemon, c.sent);
	EXPECT_EQ(describe(wait_exit(daemon)), "exit 0");
	EXPECT_EQ(log_lines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, NightkeepCrossed,
    testing::Values(Crossed{"TerminateDuringAHangupEntry", SIGHUP, SIGTERM,
			{hangup, terminate}},
	Crossed{"HangupDuringTheTerminateEntry", SIGTERM, SIGHUP, {terminate}}),
    by_name);

TEST_F(Nightkeep, BurstOfHangupsLeavesOnlyWholeEntries)
{
	// A terminate that lands inside a hangup entry is what could break
	// one; a few rounds make that moment likely.
	for (int round = 0; round < 10; ++round) {
		unlink(log_path.c_str());
		pid_t daemon = start();
		ASSERT_GT(daemon, 0);

		for (int i = 0; i < 500; ++i)
			signal_process(daemon, SIGHUP);
		signal_process(daemon, SIGTERM);
		EXPECT_EQ(describe(wait_exit(daemon)), "exit 0");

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

TEST_F(Nightkeep, FullDiskLeavesNoTornEntry)
{
	auto small = PrivateTmp::make("size=64k");
	ASSERT_TRUE(small) << small.why();
	// The old log ends 10 bytes short of a page, and every other page
	// is taken: an entry fits only in part.
	const std::string old = std::string(4085, 'x') + "\n";
	leave_file(log_path, old);
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);
	fill_tmp();
	struct stat before;
	ASSERT_EQ(stat(log_path.c_str(), &before), 0);

	signal_process(daemon, SIGHUP);
	// The failed entry touches the log; it is done once the log is back
	// to its old length.
	EXPECT_TRUE(poll_until(
	    [&] {
		    struct stat st;
		    return stat(log_path.c_str(), &st) == 0 &&
			st.st_size == off_t(old.size()) &&
			(st.st_mtim.tv_sec != before.st_mtim.tv_sec ||
			    st.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
	    },
	    5))
	    << "the entry never touched the log";
	EXPECT_EQ(read_file(log_path), old) << "a torn entry was left";

	// With room again, the next entry is a line of its own.
	unlink("/tmp/filler");
	signal_process(daemon, SIGHUP);
	wait_for_entries(2);
	EXPECT_EQ(read_file(log_path), old + hangup + "\n");
	expect_sleeping(daemon);
}

TEST_F(Nightkeep, LongerStaleRecordIsReplacedWhole)
{
	leave_file(lock_path, "99999999\n");
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);
	EXPECT_EQ(read_file(lock_path), std::to_string(daemon) + "\n");
}

TEST_F(Nightkeep, LockItMayNotWriteMakesItGiveUp)
{
	auto other = another_user();
	SHADEPROC_REQUIRE(other, other.why());
	write_file(lock_path, "12345\n");
	chmod(lock_path.c_str(), 0644);
	Launch l(bin("nightkeep"));
	l.uid = *other;

	EXPECT_EQ(daemon_gives_up(l), "exit 1");
	EXPECT_EQ(read_file(lock_path), "12345\n");
	EXPECT_FALSE(exists(log_path));
}

TEST_F(Nightkeep, TmpItMayNotSearchMakesItGiveUpCreatingNothing)
{
	auto other = another_user();
	SHADEPROC_REQUIRE(other, other.why());
	// Started in a directory anyone may write, with /tmp out of reach.
	const std::string work = "/tmp/work";
	ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
	chmod(work.c_str(), 0777);
	Fd dir(open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	Fd program(open(bin("nightkeep").c_str(), O_PATH | O_CLOEXEC));
	ASSERT_TRUE(dir && program);
	ASSERT_EQ(chmod("/tmp", 0700), 0);
	Launch l("/proc/self/fd/" + std::to_string(program.get()));
	l.uid = *other;
	l.cwd_fd = dir.get();

	EXPECT_EQ(daemon_gives_up(l), "exit 1");
	chmod("/tmp", 01777);
	EXPECT_EQ(listing(work), std::vector<std::string>{});
	EXPECT_FALSE(exists(lock_path));
	EXPECT_FALSE(exists(log_path));
}

// Something planted at one of the two names before the daemon starts.
enum class Plant {
	symlink,   // to a victim's file
	hard_link, // to a victim's file
	fifo,	   // nobody reading
	fifo_with_reader,
	directory,
	socket,
	foreign_0644, // a regular file of another user's
	ours_0666,    // the daemon's user's, but anyone may write it
	// The same, with the daemon started as another user, the file's: the
	// owner compared is the daemon's, not whoever planted the file.
	theirs_0666,
	ours_0660, // the daemon's user's, but its group may write it
	ours_0606, // the daemon's user's, but others may write it
};

struct Planted {
	const char *name;
	bool lock; // else the log
	Plant what;
};

class NightkeepPlanted : public Nightkeep,
			 public testing::WithParamInterface<Planted> {};

TEST_P(NightkeepPlanted, IsNeitherUsedNorChanged)
{
	const Planted &p = GetParam();
	const std::string &name = p.lock ? lock_path : log_path;
	const std::string victim = "/tmp/victim";
	Fd held; // the FIFO's reader, or the socket
	Launch l(bin("nightkeep"));
	switch (p.what) {
	case Plant::symlink:
	case Plant::hard_link:
		write_file(victim, "victim\n");
		ASSERT_EQ(p.what == Plant::symlink
			? symlink(victim.c_str(), name.c_str())
			: link(victim.c_str(), name.c_str()),
		    0);
		break;
	case Plant::fifo:
	case Plant::fifo_with_reader:
		ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
		if (p.what == Plant::fifo_with_reader)
			held.reset(open(name.c_str(), O_RDONLY | O_NONBLOCK));
		break;
	case Plant::directory:
		ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
		break;
	case Plant::socket: {
		held.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		sockaddr_un sun{};
		sun.sun_family = AF_UNIX;
		strcpy(sun.sun_path, name.c_str());
		ASSERT_EQ(bind(held.get(), (sockaddr *)&sun, sizeof(sun)), 0);
		break;
	}
	case Plant::foreign_0644:
	case Plant::ours_0666:
	case Plant::ours_0660:
	case Plant::ours_0606:
	case Plant::theirs_0666: {
		write_file(name, "12345\n");
		chmod(name.c_str(),
		    p.what == Plant::foreign_0644    ? 0644
			: p.what == Plant::ours_0660 ? 0660
			: p.what == Plant::ours_0606 ? 0606
						     : 0666);
		if (p.what == Plant::foreign_0644 || p.what == Plant::theirs_0666) {
			auto other = another_user();
			SHADEPROC_REQUIRE(other, other.why());
			ASSERT_EQ(chown(name.c_str(), *other, *other), 0);
			if (p.what == Plant::theirs_0666)
				l.uid = *other;
		}
		break;
	}
	}
	const std::string before = entry(name);

	if (p.lock) {
		EXPECT_EQ(daemon_gives_up(l), "exit 1");
		EXPECT_EQ(children_of(getpid(), "nightkeep"), std::vector<pid_t>{});
	} else {
		pid_t daemon = start(l);
		ASSERT_GT(daemon, 0);
		hang_up_then_end(daemon);
	}
	EXPECT_EQ(entry(name), before);
	if (p.what == Plant::symlink || p.what == Plant::hard_link) {
		EXPECT_EQ(read_file(victim), "victim\n");
	}
	if (p.what == Plant::fifo_with_reader) {
		char buf[64];
		EXPECT_LE(read(held.get(), buf, sizeof(buf)), 0)
		    << "something was written into the FIFO";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, NightkeepPlanted,
    testing::Values(Planted{"LockSymlink", true, Plant::symlink},
	Planted{"LockHardLink", true, Plant::hard_link},
	Planted{"LockFifo", true, Plant::fifo},
	Planted{"LockDirectory", true, Plant::directory},
	Planted{"LockSocket", true, Plant::socket},
	Planted{"LockOfAnotherUser0644", true, Plant::foreign_0644},
	Planted{"LockAnyoneMayWrite", true, Plant::ours_0666},
	Planted{"LockItsGroupMayWrite", true, Plant::ours_0660},
	Planted{"LockOthersMayWrite", true, Plant::ours_0606},
	Planted{"LockAnyoneMayWriteAsAnotherUser", true, Plant::theirs_0666},
	Planted{"LogSymlink", false, Plant::symlink},
	Planted{"LogHardLink", false, Plant::hard_link},
	Planted{"LogFifo", false, Plant::fifo},
	Planted{"LogFifoWithAReader", false, Plant::fifo_with_reader},
	Planted{"LogDirectory", false, Plant::directory},
	Planted{"LogSocket", false, Plant::socket},
	Planted{"LogOfAnotherUser0644", false, Plant::foreign_0644},
	Planted{"LogAnyoneMayWrite", false, Plant::ours_0666},
	Planted{"LogItsGroupMayWrite", false, Plant::ours_0660},
	Planted{"LogOthersMayWrite", false, Plant::ours_0606},
	Planted{"LogAnyoneMayWriteAsAnotherUser", false, Plant::theirs_0666}),
    by_name);

// A terminal that another process holds, bound onto the lock's name: a
// daemon, which leads a session and has no controlling terminal, takes as
// its own the first terminal it opens for reading without O_NOCTTY.  It
// gives up at such a lock; the interposer stops it as it exits, so that it
// can be looked at while its launcher waits.  (The log is opened for writing only, which takes no
// terminal.)
TEST_F(Nightkeep, TerminalPlantedAtTheLockNeverBecomesItsOwn)
{
	std::string slave;
	Fd master = open_terminal(slave);
	ASSERT_TRUE(master) << "no pseudo-terminal: " << strerror(errno);
	Fd held(open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
	write_file(lock_path, "");
	ASSERT_EQ(mount(slave.c_str(), lock_path.c_str(), nullptr, MS_BIND, nullptr), 0)
	    << strerror(errno);
	Launch l(bin("nightkeep"));
	l.interpose = true;
	l.env.push_back("SHADEPROC_SIGNAL_ON_EXIT=1:" + std::to_string(SIGSTOP));

	pid_t launcher = spawn(l); // it waits for the daemon to be ready
	std::vector<pid_t> seen;
	EXPECT_TRUE(poll_until([&] {
		seen = children_of(launcher, "nightkeep");
		auto info = seen.size() == 1 ? proc_info(seen[0]) : std::nullopt;
		return info && info->state == 'T';
	})) << "it never gave up";
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(proc_info(seen[0]).value_or(ProcInfo{}).tty_nr, 0)
	    << "the planted terminal became the daemon's own";
	signal_process(seen[0], SIGCONT);
	EXPECT_EQ(describe(wait_exit(launcher)), "exit 1");
	EXPECT_EQ(describe(wait_exit(seen[0])), "exit 1");
	umount(lock_path.c_str());
}

// Started by a shell that is PID 1 of a PID namespace of its own, with a
// descriptor and a directory for the daemon to leave behind, and no
// terminal: as services, scripts and containers start it.  Whoever started
// it, the daemon ends up init's, detached, and the only one.  Each start is
// made twice; a sleep stands for whatever keeps it busy until its starter
// has gone.
struct Adopted {
	const char *name;
	std::string start;	   // NK stands for the program
	bool substitution = false; // the caller waits for its output to close
};

class NightkeepAdopted : public Nightkeep,
			 public testing::WithParamInterface<Adopted> {};

TEST_P(NightkeepAdopted, IsADetachedLockedDaemonAndTheOnlyOne)
{
	const Adopted &a = GetParam();
	if (a.start.find("script ") != std::string::npos)
		SHADEPROC_REQUIRE(!on_path("script").empty(),
		    "script (util-linux) is missing");
	TempDir dir;
	std::string start = a.start; // NK appears once in each
	start.replace(start.find("NK"), 2, bin("nightkeep"));
	auto root = enter_namespace_root();
	SHADEPROC_REQUIRE(root, root.why());
	Launch shell("/bin/sh");
	shell.args = {"-c",
	    "cd " + dir.path() + " && exec 7</dev/null && " + start + "\n" +
		start + "\necho returned >/tmp/returned; exec sleep 60"};
	shell.pid_one = true;
	shell.session = Launch::Session::own;
	pid_t waiter = spawn(shell);
	ASSERT_GT(waiter, 0);

	// Done once the starters have gone and one daemon, the one its record
	// names, is all that is left.
	pid_t daemon = -1;
	std::vector<pid_t> left;
	poll_until([&] {
		auto init = children_of(waiter);
		left = init.size() == 1 ? children_of(init[0]) : init;
		auto info = left.size() == 1 ? proc_info(left[0]) : std::nullopt;
		daemon = info && info->comm == "nightkeep" &&
			read_file(lock_path) == std::to_string(info->ns_pid) + "\n"
		    ? left[0]
		    : -1;
		return daemon > 0 && exists("/tmp/returned");
	});
	ASSERT_GT(daemon, 0)
	    << "no single daemon: " << lock_path << " holds \""
	    << read_file(lock_path)
	    << "\", processes left: " << testing::PrintToString(left);
	ASSERT_TRUE(exists("/tmp/returned")) << "the script never went on";

	settled(daemon);
	expect_detached(daemon);
	auto info = proc_info(daemon);
	ASSERT_TRUE(info);
	EXPECT_EQ(proc_cwd(daemon), "/tmp");
	EXPECT_EQ(info->umask, 027u);
	EXPECT_EQ(proc_fds(daemon),
	    (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"},
		{2, "/dev/null"}, {3, lock_path}}));
	EXPECT_EQ(info->sig_caught, sigbit(SIGHUP) | sigbit(SIGTERM));

	signal_process(daemon, SIGHUP);
	wait_for_entries(1);
	signal_process(daemon, SIGTERM);
	EXPECT_TRUE(poll_until([&] {
		auto now = proc_info(daemon);
		return !now || now->state == 'Z';
	})) << "SIGTERM did not end it";
	EXPECT_EQ(log_lines(), (std::vector<std::string>{hangup, terminate}));
}

INSTANTIATE_TEST_SUITE_P(Starts, NightkeepAdopted,
    testing::Values(Adopted{"ByInitItself", "NK &"},
	// PID 1 waits for the launcher, and must get its prompt back.
	Adopted{"ByAPidOneShellThatWaits", "NK"},
	// The launcher leads the terminal's session: its end hangs the
	// terminal up.
	Adopted{"AsTheCommandOfScript", "script -qc 'exec NK' /dev/null"},
	Adopted{"BySetsidFork", "setsid -f sh -c 'sleep 0.5; exec NK'"},
	Adopted{"ByAScriptThatHasEnded", "sh -c '(sleep 0.5; exec NK) &'"},
	Adopted{"ThroughNohupFromAScript",
	    "sh -c 'nohup sh -c \"sleep 0.5; exec NK\" &'"},
	Adopted{"InACommandSubstitution",
	    "x=$(setsid -f sh -c 'sleep 0.5; exec NK')", true}),
    by_name);

// A handled signal raised as the record is written, before the daemon
// lets any in: it waits, and is logged.
struct AtTheRecord {
	const char *name;
	int sig;
	std::vector<std::string> log;
	bool ends;
};

class NightkeepAtTheRecord : public Nightkeep,
			     public testing::WithParamInterface<AtTheRecord> {};

TEST_P(NightkeepAtTheRecord, SignalIsLogged)
{
	const AtTheRecord &r = GetParam();
	Launch l(bin("nightkeep"));
	// The daemon's first write is its record's.
	auto fault =
	    make_fault(l, "write:signal=" + std::to_string(r.sig) + ":when=1");
	SHADEPROC_REQUIRE(fault, fault.why());
	if (r.ends) {
		// Gone as soon as it lets the signal in, before it tells its
		// launcher that it is ready: the daemon it was is the one its
		// record names.
		launch(l, "exit 1");
		auto ended = wait_any(5);
		ASSERT_TRUE(ended) << "the daemon did not end";
		EXPECT_EQ(describe(ended->status), "exit 0");
		EXPECT_EQ(record_pid(read_file(lock_path)), ended->pid);
	} else {
		pid_t daemon = start(l);
		ASSERT_GT(daemon, 0);
		wait_for_entries(r.log.size());
		expect_sleeping(daemon);
	}
	EXPECT_EQ(log_lines(), r.log);
}

INSTANTIATE_TEST_SUITE_P(Signals, NightkeepAtTheRecord,
    testing::Values(AtTheRecord{"Hangup", SIGHUP, {hangup}, false},
	AtTheRecord{"Terminate", SIGTERM, {terminate}, true}),
    by_name);

// The first daemon held for a second as it writes its record, the lock
// taken: the record reads whole all along, the old one or the new, and a
// second start made meanwhile returns 0 only once the record names the
// lock's holder, so that whoever started it signals the daemon that runs.
struct HeldAtTheRecord {
	const char *name;
	std::string old; // an earlier record, naming nobody
};

class NightkeepHeldAtTheRecord
    : public Nightkeep,
      public testing::WithParamInterface<HeldAtTheRecord> {};

TEST_P(NightkeepHeldAtTheRecord, RecordReadsWholeAndASecondStartWaitsForIt)
{
	const HeldAtTheRecord &h = GetParam();
	if (!h.old.empty()) {
		leave_file(lock_path, h.old);
	}
	Launch l(bin("nightkeep"));
	// The daemon's first write is its record's.
	auto fault = make_fault(l, "write:delay_enter=1s:when=1");
	SHADEPROC_REQUIRE(fault, fault.why());
	pid_t launcher = spawn(l);
	pid_t held = -1;
	EXPECT_TRUE(poll_until([&] {
		auto kids = children_of(launcher, "nightkeep");
		held = kids.size() == 1 && in_call(kids[0], SYS_write) ? kids[0]
								       : -1;
		return held > 0;
	})) << "no daemon child held at its record";
	ASSERT_GT(held, 0);
	// A new file has no name yet; an old one still holds the old record.
	if (h.old.empty())
		EXPECT_EQ(entry(lock_path), "nothing") << "read mid-write";
	else
		EXPECT_EQ(read_file(lock_path), h.old) << "read mid-write";

	Result second = run_on_pty(Launch(bin("nightkeep")), 10);
	EXPECT_EQ(describe(second.status), "exit 0") << "the second launcher's";
	pid_t holder = lock_holder(lock_path);
	EXPECT_EQ(read_file(lock_path), std::to_string(holder) + "\n")
	    << "once the second start returned";
	EXPECT_EQ(describe(wait_exit(launcher)), "exit 0")
	    << "the first launcher's";
	auto ended = wait_any(5);
	ASSERT_TRUE(ended) << "no daemon child gave up";
	EXPECT_EQ(describe(ended->status), "exit 0");
	EXPECT_EQ(children_of(getpid(), "nightkeep"), std::vector<pid_t>{holder});
}

INSTANTIATE_TEST_SUITE_P(Cases, NightkeepHeldAtTheRecord,
    testing::Values(HeldAtTheRecord{"NewFile", ""},
	HeldAtTheRecord{"OverALongerRecord", "123456789\n"}),
    by_name);

// A handled signal sent during the start-up, while the daemon child is held
// for half a second at a call, before it has its handlers and the lock: it
// waits, and only a daemon that holds the lock logs it.
struct AtTheStart {
	const char *name;
	int sig;
	bool second = false; // a daemon runs already: the start is a second
	std::vector<std::string> log;
	// Its chdir, or its first close_range, the first step after the
	// signals are blocked.
	bool at_close_range = false;
};

class NightkeepAtTheStart : public Nightkeep,
			    public testing::WithParamInterface<AtTheStart> {};

TEST_P(NightkeepAtTheStart, SignalWaitsForTheLock)
{
	const AtTheStart &a = GetParam();
	pid_t first = a.second ? start() : -1;
	Launch l(bin("nightkeep"));
	const std::string call = a.at_close_range ? "close_range" : "chdir";
	auto fault = make_fault(l, call + ":delay_enter=500000");
	SHADEPROC_REQUIRE(fault, fault.why());
	pid_t launcher = spawn(l);
	pid_t child = -1;
	EXPECT_TRUE(poll_until([&] {
		auto kids = children_of(launcher, "nightkeep");
		long nr = a.at_close_range ? SYS_close_range : SYS_chdir;
		child = kids.size() == 1 && in_call(kids[0], nr) ? kids[0] : -1;
		return child > 0;
	})) << "no daemon child held at its "
	    << call;
	ASSERT_GT(child, 0);
	signal_process(child, a.sig);

	// A daemon that the signal ends never tells its launcher it is ready.
	const bool ended = a.sig == SIGTERM && !a.second;
	EXPECT_EQ(describe(wait_exit(launcher)), ended ? "exit 1" : "exit 0")
	    << "the launcher's";
	if (a.second || a.sig == SIGTERM) {
		EXPECT_EQ(describe(wait_exit(child)), "exit 0");
	} else {
		wait_for_entries(a.log.size());
		expect_sleeping(child); // still traced for its call
	}
	EXPECT_EQ(log_lines(), a.log);
	EXPECT_EQ(record_pid(read_file(lock_path)), a.second ? first : child);
	if (a.second) {
		EXPECT_EQ(children_of(getpid(), "nightkeep"),
		    std::vector<pid_t>{first});
	}
}

INSTANTIATE_TEST_SUITE_P(Signals, NightkeepAtTheStart,
    testing::Values(AtTheStart{.name = "Hangup", .sig = SIGHUP, .log = {hangup}},
	AtTheStart{.name = "Terminate", .sig = SIGTERM, .log = {terminate}},
	// Meant for the daemon that runs, which the record names.
	AtTheStart{.name = "TerminateToASecondStart",
	    .sig = SIGTERM,
	    .second = true,
	    .log = {}},
	AtTheStart{.name = "HangupAtItsCloseRange",
	    .sig = SIGHUP,
	    .log = {hangup},
	    .at_close_range = true},
	AtTheStart{.name = "TerminateAtItsCloseRange",
	    .sig = SIGTERM,
	    .log = {terminate},
	    .at_close_range = true}),
    by_name);

TEST_F(Nightkeep, SignalSentAsSoonAsTheRecordIsWholeIsLoggedOverManyStarts)
{
	// What a script that waits for the record and signals at once does.
	for (int round = 0; round < 100; ++round) {
		unlink(lock_path.c_str());
		unlink(log_path.c_str());
		pid_t launcher = spawn(Launch(bin("nightkeep")));
		std::string record;
		double deadline = now() + 5;
		while ((record = read_file(lock_path)).empty() ||
		    record.back() != '\n')
			ASSERT_LT(now(), deadline)
			    << "no record in round " << round;
		pid_t daemon = record_pid(record);
		ASSERT_GT(daemon, 1)
		    << "round " << round << ": \"" << record << "\"";
		signal_process(daemon, SIGHUP);
		EXPECT_EQ(describe(wait_exit(launcher)), "exit 0");
		wait_for_entries(1);
		expect_sleeping(daemon);
		signal_process(daemon, SIGTERM);
		ASSERT_EQ(describe(wait_exit(daemon)), "exit 0")
		    << "round " << round;
		ASSERT_EQ(log_lines(), (std::vector<std::string>{hangup, terminate}))
		    << "round " << round;
	}
}

TEST_F(Nightkeep, LauncherReturnsOnceTheDaemonIsReady)
{
	// "nightkeep; cat /tmp/shadeproc.lock" pasted at a shell: the record
	// names the daemon, which takes a signal at once, every time, though
	// the daemon's start-up is held for 20 ms at its chdir.
	Launch l("/bin/sh");
	l.args = {"-c", bin("nightkeep") + "; cat " + lock_path + " >/tmp/seen"};
	auto fault = make_fault(l, "chdir:delay_exit=20000");
	SHADEPROC_REQUIRE(fault, fault.why());
	const int rounds = 20;
	for (int round = 0; round < rounds; ++round) {
		ASSERT_EQ(describe(wait_exit(spawn(l))), "exit 0");
		const std::string seen = read_file("/tmp/seen");
		pid_t daemon = record_pid(seen);
		ASSERT_EQ(children_of(getpid(), "nightkeep"), std::vector<pid_t>{daemon})
		    << "round " << round << ": \"" << seen << "\"";
		signal_process(daemon, SIGTERM);
		ASSERT_EQ(describe(wait_exit(daemon)), "exit 0")
		    << "round " << round;
	}
	EXPECT_EQ(log_lines(), std::vector<std::string>(rounds, terminate));
}

TEST_F(Nightkeep, LauncherWaitsOnThroughAnInterruptedRead)
{
	// The daemon child waits for a lock that the test holds, and its
	// launcher for the daemon, while strace, attached to the launcher
	// alone, makes its read fail with EINTR as a signal with a handler
	// would: it reads again, and returns once the daemon is ready.
	const std::string strace = on_path("strace");
	SHADEPROC_REQUIRE(!strace.empty(), "strace is missing");
	leave_file(lock_path, "12345\n");
	Fd locked = read_lock(lock_path);
	ASSERT_TRUE(locked);
	pid_t launcher = spawn(Launch(bin("nightkeep")));
	ASSERT_TRUE(poll_until([&] { return in_call(launcher, SYS_read); }))
	    << "the launcher never waited";
	// Attached, strace sees the read begin again, and fails it.
	Launch t(strace);
	t.args = {"-qq", "-o", "/tmp/trace", "-e", "trace=read", "-e",
	    "inject=read:error=EINTR:when=1", "-p", std::to_string(launcher)};
	pid_t tracer = spawn(t);
	EXPECT_TRUE(poll_until([] {
		return read_file("/tmp/trace").find("EINTR") != std::string::npos;
	})) << "strace failed no read: "
	    << read_file("/tmp/trace");

	locked.reset(); // the daemon may take the lock now
	EXPECT_EQ(describe(wait_exit(launcher)), "exit 0") << "the launcher's";
	EXPECT_EQ(describe(wait_exit(tracer)), "exit 0") << "strace's";
	pid_t daemon = await_daemon(getpid());
	EXPECT_GT(daemon, 0);
}

TEST_F(Nightkeep, FullTmpAtStartLeavesNoDaemonWithAnEmptyRecord)
{
	auto small = PrivateTmp::make("size=64k");
	ASSERT_TRUE(small) << small.why();
	fill_tmp();

	EXPECT_EQ(daemon_gives_up(), "exit 1");
	EXPECT_EQ(children_of(getpid(), "nightkeep"), std::vector<pid_t>{});
	EXPECT_EQ(listing("/tmp"), std::vector<std::string>{"filler"});
}

TEST_F(Nightkeep, LeaseOnTheLockMakesItGiveUpAtOnce)
{
	// A read lease makes an open for writing wait until the holder lets
	// go, or the kernel breaks it 45 seconds later.
	leave_file(lock_path, "12345\n");
	Fd leased(open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
	sighandler_t old = signal(SIGIO, SIG_IGN); // the break's notice
	ASSERT_EQ(fcntl(leased.get(), F_SETLEASE, F_RDLCK), 0) << strerror(errno);

	EXPECT_EQ(daemon_gives_up(), "exit 1");
	EXPECT_EQ(read_file(lock_path), "12345\n");
	fcntl(leased.get(), F_SETLEASE, F_UNLCK);
	signal(SIGIO, old);
}

TEST_F(Nightkeep, DefaultAclOnTmpWidensNothing)
{
	// user::rwx group::rwx other::rwx as /tmp's default ACL: files made
	// there get the mode they ask for, the mask left aside.
	struct Entry {
		uint16_t tag, perm;
		uint32_t id;
	};
	struct {
		uint32_t version = 2;
		Entry entries[3] = {{0x01, 7, ~0U}, {0x04, 7, ~0U}, {0x20, 7, ~0U}};
	} acl;
	int r = setxattr("/tmp", "system.posix_acl_default", &acl, sizeof(acl), 0);
	SHADEPROC_REQUIRE(r == 0,
	    std::string("no default ACL on a tmpfs: ") + strerror(errno));
	pid_t daemon = start();
	ASSERT_GT(daemon, 0);

	signal_process(daemon, SIGHUP);
	wait_for_entries(1);
	EXPECT_EQ(log_lines(), std::vector<std::string>{hangup});
	for (const auto &path : {lock_path, log_path}) {
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
	}
}

TEST_F(Nightkeep, AdoptedByInitWithATerminalItStillDetaches)
{
	// "( nightkeep & )" from a shell on a terminal: the subshell is gone
	// before nightkeep looks, so init has adopted it.  Here that shell is
	// init of a PID namespace of its own.
	auto root = enter_namespace_root();
	SHADEPROC_REQUIRE(root, root.why());
	Launch l("/bin/sh");
	l.args = {"-c", "( " + bin("nightkeep") + " & ); exec sleep 30"};
	l.pid_one = true;
	pid_t daemon = -1;
	std::vector<pid_t> seen;
	run_on_pty(l, 30, [&](pid_t program) {
		poll_until([&] {
			auto init = children_of(program);
			if (init.size() != 1)
				return false;
			seen = children_of(init[0], "nightkeep");
			for (pid_t p : seen) {
				auto info = proc_info(p);
				if (info &&
				    read_file(lock_path) ==
					std::to_string(info->ns_pid) + "\n")
					daemon = p;
			}
			return daemon > 0;
		});
		if (daemon > 0) {
			settled(daemon);
			expect_detached(daemon);
		}
		for (pid_t p : children_of(program))
			signal_process(p, SIGKILL); // init: the namespace goes with it
	});
	EXPECT_GT(daemon, 0)
	    << "no daemon: " << lock_path << " holds \"" << read_file(lock_path)
	    << "\", nightkeep processes seen: " << testing::PrintToString(seen);
}

// Started as PID 1 of a PID namespace of its own, as a container's entry
// point: there is no fork, and the process itself becomes the daemon, its
// record 1, whether it leads nothing, its session, or only its process
// group, where setsid() fails.  SIGPIPE comes ignored, as `trap "" PIPE;
// exec nightkeep` leaves it.
struct AsPidOne {
	const char *name;
	Launch::Session session = Launch::Session::inherited;
	// Through an interactive bash -c "exec nightkeep" on a terminal,
	// which makes itself the leader of a process group for its jobs.
	bool by_bash = false;
	// Started on its terminal by sh -c with this command, NK standing for
	// the program.
	std::string shell = "";
};

class NightkeepAsPidOne : public Nightkeep,
			  public testing::WithParamInterface<AsPidOne> {};

TEST_P(NightkeepAsPidOne, StaysAndServes)
{
	const AsPidOne &a = GetParam();
	auto root = enter_namespace_root();
	SHADEPROC_REQUIRE(root, root.why());
	Launch l(bin("nightkeep"));
	if (a.by_bash) {
		l = Launch(on_path("bash"));
		l.args = {"--norc", "--noprofile", "-i", "-c",
		    "exec " + bin("nightkeep")};
	}
	if (!a.shell.empty()) {
		l = Launch("/bin/sh");
		l.args = {"-c", a.shell};
		l.args[1].replace(l.args[1].find("NK"), 2, bin("nightkeep"));
	}
	l.pid_one = true;
	l.session = a.session;
	l.ignored = {SIGPIPE};
	const bool on_pty = a.by_bash || a.session == Launch::Session::terminal;
	// Until the daemon has logged a SIGHUP and a SIGTERM.
	auto serve = [&](pid_t waiter) {
		pid_t daemon = await_daemon(waiter);
		ASSERT_GT(daemon, 0);
		auto info = proc_info(daemon);
		ASSERT_TRUE(info);
		EXPECT_EQ(info->ns_pid, 1);
		if (a.by_bash) { // it stays in the terminal's session
			EXPECT_EQ(info->tty_nr, 0) << "has no controlling terminal";
		} else {
			expect_detached(daemon);
		}
		EXPECT_EQ(proc_cwd(daemon), "/tmp");
		EXPECT_EQ(info->sig_caught, handled_signals);
		EXPECT_EQ(info->sig_ignored, ignored_signals);
		signal_process(daemon, SIGHUP);
		wait_for_entries(1);
		signal_process(daemon, SIGTERM);
		wait_for_entries(2);
	};
	// The waiter ends with the status of the process it waits for.
	if (on_pty) {
		EXPECT_EQ(describe(run_on_pty(l, 30, serve).status), "exit 0");
	} else {
		pid_t waiter = spawn(l);
		serve(waiter);
		EXPECT_EQ(describe(wait_exit(waiter)), "exit 0");
	}
	EXPECT_EQ(log_lines(), (std::vector<std::string>{hangup, terminate}));
}

INSTANTIATE_TEST_SUITE_P(Starts, NightkeepAsPidOne,
    testing::Values(AsPidOne{"LeadingNothing"},
	// As a container is usually started: no terminal.
	AsPidOne{"LeadingItsSessionWithNoTerminal", Launch::Session::own},
	// "exec nightkeep" typed at an interactive shell that is PID 1.
	AsPidOne{.name = "LeadingItsGroupOnATerminal", .by_bash = true},
	// A container started with a terminal, its input elsewhere: the
	// terminal to let go of is the controlling one, not descriptor 0.
	AsPidOne{.name = "LeadingItsSessionOnATerminalReadingElsewhere",
	    .session = Launch::Session::terminal,
	    .shell = "exec NK </dev/null"}),
    by_name);

// A daemon that cannot take the lock, or write its record whole, ends
// with 1 before it could be taken for ready, and its launcher with it.
struct Unready {
	const char *name;
	long fsize = -1;	// RLIMIT_FSIZE in bytes, through prlimit
	std::string fault = ""; // a rule of strace's -e inject=
	std::string old = "";	// an earlier record
	bool kept = false; // the old record, or no file at all, left as it was
	// A read lock that the test holds on the file, which no record names.
	bool foreign_lock = false;
};

class NightkeepUnready : public Nightkeep,
			 public testing::WithParamInterface<Unready> {};

TEST_P(NightkeepUnready, EndsTheDaemonAndItsLauncherWithOne)
{
	const Unready &u = GetParam();
	if (!u.old.empty()) {
		leave_file(lock_path, u.old);
	}
	Launch l(bin("nightkeep"));
	if (u.fsize >= 0) {
		const std::string prlimit = on_path("prlimit");
		SHADEPROC_REQUIRE(
		    !prlimit.empty(), "prlimit (util-linux) is missing");
		l = Launch(prlimit);
		l.args = {"--fsize=" + std::to_string(u.fsize), bin("nightkeep")};
	}
	if (!u.fault.empty()) {
		auto fault = make_fault(l, u.fault);
		SHADEPROC_REQUIRE(fault, fault.why());
	}
	Fd locked;
	if (u.foreign_lock) {
		locked = read_lock(lock_path);
		ASSERT_TRUE(locked);
	}

	EXPECT_EQ(daemon_gives_up(l), "exit 1");
	EXPECT_EQ(children_of(getpid(), "nightkeep"), std::vector<pid_t>{});
	if (u.kept && u.old.empty()) {
		EXPECT_EQ(listing("/tmp"), std::vector<std::string>{});
	} else if (u.kept) {
		EXPECT_EQ(read_file(lock_path), u.old);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, NightkeepUnready,
    testing::Values(Unready{.name = "NoRoomAtAll", .fsize = 0, .kept = true},
	// Its first digit over a shorter record: "12" would become "62",
	// say, which names another process.
	Unready{.name = "RoomForOneByte", .fsize = 1, .old = "12"},
	Unready{.name = "CutFails", .fault = "ftruncate:error=EIO", .old = "99999999\n"},
	// As NFS may refuse a lock: no other instance holds it.
	Unready{.name = "LockRefused",
	    .fault = "fcntl:error=ENOLCK",
	    .old = "12345\n",
	    .kept = true},
	Unready{.name = "LockRefusedOnANewFile",
	    .fault = "fcntl:error=ENOLCK",
	    .kept = true},
	// The last unblock, which lets in what came during the start-up,
	// precedes the word to the launcher.
	Unready{.name = "UnblockFails", .fault = "rt_sigprocmask:error=EIO:when=2"},
	// Its holder is not the process that the record names, and never
	// will be: after a few seconds the start gives up.
	Unready{.name = "LockOfAProcessTheRecordDoesNotName",
	    .old = "12345\n",
	    .kept = true,
	    .foreign_lock = true}),
    by_name);

TEST_F(Nightkeep, FileSizeLimitLeavesWholeEntriesAndTheDaemonAlive)
{
	// ulimit -f 1: room for 39 entries of 26 bytes, and part of a 40th.
	const std::string prlimit = on_path("prlimit");
	SHADEPROC_REQUIRE(!prlimit.empty(), "prlimit (util-linux) is missing");
	Launch l(prlimit);
	l.args = {"--fsize=1024", bin("nightkeep")};
	pid_t daemon = start(l);
	ASSERT_GT(daemon, 0);

	for (int i = 0; i < 40; ++i)
		signal_when_taken(daemon, SIGHUP);
	signal_when_taken(daemon, SIGTERM); // its entry finds no room either
	EXPECT_EQ(describe(wait_exit(daemon)), "exit 0")
	    << "it did not outlive the limit";
	EXPECT_EQ(read_file(log_path), [] {
		std::string whole;
		for (int i = 0; i < 39; ++i)
			whole += hangup + "\n";
		return whole;
	}());
}

TEST_F(Nightkeep, LockRemovedBeforeItsCheckMakesItGiveUp)
{
	// Removed between the open and the fstat, the lock has no link left:
	// a daemon that held it would lock a file no later start can find.
	leave_file(lock_path, "12345\n");
	Launch l(bin("nightkeep"));
	l.interpose = true;
	l.env.push_back("SHADEPROC_UNLINK_AT_FSTAT=" + lock_path);
	EXPECT_EQ(daemon_gives_up(l), "exit 1");

	pid_t daemon = start();
	ASSERT_GT(daemon, 0);
	EXPECT_EQ(children_of(getpid(), "nightkeep"), std::vector<pid_t>{daemon});
}

TEST_F(Nightkeep, OwnerIsTheEffectiveUser)
{
	// Real uid another user's, effective uid ours: the lock it creates is
	// ours, and its own.
	auto other = another_user();
	SHADEPROC_REQUIRE(other, other.why());
	const std::string setpriv = on_path("setpriv");
	SHADEPROC_REQUIRE(!setpriv.empty(), "setpriv (util-linux) is missing");
	Launch l(setpriv);
	l.args = {"--ruid=" + std::to_string(*other), bin("nightkeep")};
	pid_t daemon = start(l);
	ASSERT_GT(daemon, 0);

	struct stat st;
	ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(Nightkeep, RefusedLogsLeaveNoDescriptorOpen)
{
	// Eight descriptors, four of them the daemon's own: a refused log
	// left open each time would leave none for the entry that follows.
	write_file(log_path, "");
	chmod(log_path.c_str(), 0666);
	Launch l(bin("nightkeep"));
	l.nofile = 8;
	pid_t daemon = start(l);
	ASSERT_GT(daemon, 0);

	for (int i = 0; i < 5; ++i)
		signal_when_taken(daemon, SIGHUP);
	taken(daemon);
	EXPECT_TRUE(poll_until([&] { return proc_fds(daemon).size() == 4; }, 2))
	    << testing::PrintToString(proc_fds(daemon));
	unlink(log_path.c_str());
	signal_process(daemon, SIGHUP);
	wait_for_entries(1);
	EXPECT_EQ(log_lines(), std::vector<std::string>{hangup});
}

// Started as a terminal's own command: the session leader of a new
// pseudo-terminal, as script -c, ssh -t and xterm -e start it; in a PID
// namespace of its own it is that namespace's PID 1 as well, as a container
// started with a terminal.
class NightkeepLeadingATerminal : public Nightkeep,
				  public testing::WithParamInterface<bool> {};

TEST_P(NightkeepLeadingATerminal, EndsUpDetachedWithNoTerminal)
{
	const bool pid_one = GetParam();
	if (pid_one) {
		auto root = enter_namespace_root();
		SHADEPROC_REQUIRE(root, root.why());
	}
	Launch l(bin("nightkeep"));
	l.session = Launch::Session::terminal;
	l.pid_one = pid_one;
	// Blocked, as a launcher may inherit it: a hang-up kept pending
	// would reach the log once the handler is in.
	l.blocked = {SIGHUP};
	if (!pid_one) {
		// The daemon child goes on only once the launcher, and with it
		// the terminal's session, has ended: the launcher, waiting for
		// it, is killed, and the hang-up comes first, every time.
		l.interpose = true;
		l.env.push_back("SHADEPROC_CHILD_AFTER_PARENT=1");
	}
	Result run = run_on_pty(l, 20, [&](pid_t launcher) {
		if (!pid_one) {
			EXPECT_TRUE(poll_until([&] {
				return children_of(launcher, "nightkeep").size() ==
				    1;
			})) << "no daemon child";
			signal_process(launcher, SIGKILL);
			return;
		}
		// As PID 1 it is the daemon itself, its record reads 1, and
		// the run lasts as long as it does.
		pid_t daemon = await_daemon(launcher);
		if (daemon <= 0)
			return;
		settled(daemon);
		expect_detached(daemon);
		EXPECT_FALSE(exists(log_path));
		signal_process(daemon, SIGHUP);
		wait_for_entries(1);
		signal_process(daemon, SIGTERM);
	});
	if (pid_one) {
		EXPECT_EQ(describe(run.status), "exit 0");
		EXPECT_EQ(
		    log_lines(), (std::vector<std::string>{hangup, terminate}));
		return;
	}
	EXPECT_EQ(describe(run.status), "signal 9");

	pid_t daemon = await_daemon(getpid());
	ASSERT_GT(daemon, 0);
	settled(daemon);
	expect_detached(daemon);
	// The terminal's hang-up was ignored, not kept for the log.
	EXPECT_FALSE(exists(log_path));
	log_both_and_end(daemon);
}

INSTANTIATE_TEST_SUITE_P(Starts, NightkeepLeadingATerminal, testing::Bool(),
    [](const testing::TestParamInfo<bool> &info) {
	    return std::string(info.param ? "AsPidOne" : "AsItsCommand");
    });

} // namespace
