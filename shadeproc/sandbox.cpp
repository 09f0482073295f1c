#include "sandbox.h"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace shadeproc {

bool
write_once(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	bool ok = fd != -1 &&
	    write(fd, text.data(), text.size()) == ssize_t(text.size());
	if (fd != -1)
		close(fd);
	return ok;
}

bool
machine_root()
{
	std::ifstream map("/proc/self/uid_map");
	unsigned long first, lower, count;
	return geteuid() == 0 && map >> first >> lower >> count && first == 0 &&
	    lower == 0 && count == 4294967295UL;
}

namespace {

const uid_t nobody = 65534; // and nogroup

std::string
failed(const std::string &what)
{
	return what + ": " + strerror(errno);
}

[[noreturn]] void
refuse(int report, const std::string &why)
{
	std::string line = why + "\n";
	(void)!write(report, line.data(), line.size());
	_exit(126);
}

// Why the system refused a user namespace with error err, and the knobs
// that decide it.
std::string
refused_user_namespace(int err)
{
	std::string knobs;
	for (const char *knob :
	    {"kernel/unprivileged_userns_clone", "user/max_user_namespaces",
		"kernel/apparmor_restrict_unprivileged_userns"}) {
		std::ifstream in(std::string("/proc/sys/") + knob);
		std::string value;
		if (in >> value)
			knobs += std::string(" ") + knob + "=" + value;
	}
	return "this system refuses user namespaces (" +
	    std::string(strerror(err)) + ";" + knobs + ")";
}

// Runs a tool of the machine's, found on PATH, and gives whether it
// succeeded.
bool
run_tool(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		execvp(argv[0], argv.data());
		_exit(127);
	}
	int status;
	while (pid > 0 && waitpid(pid, &status, 0) == -1)
		if (errno != EINTR)
			return false;
	return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A mount namespace of the calling process's own, whose mounts reach no
// other namespace.
std::string
own_mount_namespace()
{
	if (unshare(CLONE_NEWNS) == -1)
		return failed("no mount namespace");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		return failed("no private mounts");
	return "";
}

// Makes the bind mount at dir read-only.  The flags it has from the mount
// it was bound from are kept: a user namespace may not clear them.
bool
make_read_only(const std::string &dir)
{
	struct statvfs st;
	if (statvfs(dir.c_str(), &st) == -1)
		return false;
	unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
	const std::pair<unsigned long, unsigned long> kept[] = {
	    {ST_NOSUID, MS_NOSUID}, {ST_NODEV, MS_NODEV},
	    {ST_NOEXEC, MS_NOEXEC}, {ST_NOATIME, MS_NOATIME},
	    {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
	for (const auto &[has, flag] : kept)
		if (st.f_flag & has)
			flags |= flag;
	return mount(nullptr, dir.c_str(), nullptr, flags, nullptr) == 0;
}

// A fresh tmpfs on /tmp in the calling process's own mount namespace, and
// the directories of keep below /tmp bound back in sight: each is held
// open first, since the tmpfs hides its path.
std::string
mount_fresh_tmp(const std::vector<Kept> &keep, const std::string &options)
{
	std::vector<std::pair<Kept, int>> kept;
	auto close_kept = [&] {
		for (const auto &k : kept)
			close(k.second);
	};
	for (const auto &k : keep) {
		if (k.path.rfind("/tmp/", 0) != 0)
			continue;
		int tree = open(k.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (tree == -1) {
			std::string why =
			    failed("cannot keep " + k.path + " in sight");
			close_kept();
			return why;
		}
		kept.emplace_back(k, tree);
	}
	std::string why;
	const std::string opts =
	    "mode=1777" + (options.empty() ? "" : "," + options);
	if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) ==
	    -1)
		why = failed("no private /tmp");
	for (const auto &[k, tree] : kept) {
		std::error_code ec;
		std::filesystem::create_directories(k.path, ec);
		std::string from = "/proc/self/fd/" + std::to_string(tree);
		if (why.empty() &&
		    (mount(from.c_str(), k.path.c_str(), nullptr,
			 MS_BIND | MS_REC, nullptr) == -1 ||
			(k.read_only && !make_read_only(k.path))))
			why = failed("cannot keep " + k.path + " in sight");
	}
	close_kept();
	return why;
}

// Dies with the caller, which holds the other end of go until the sandbox
// has started: a caller already gone has left go's other end closed.
void
tie_to_caller(int go)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	pollfd p = {go, POLLIN, 0};
	if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0)
		_exit(126);
}

// Like fork, into new namespaces at once: the child is PID 1 of its new
// PID namespace, and so the caller's child, which ends all inside as it
// ends.  (The arguments after the flags are all null, so only s390's order
// differs.)
pid_t
fork_into(int namespaces)
{
#if defined(__s390__) || defined(__s390x__)
	return pid_t(syscall(SYS_clone, 0, namespaces | SIGCHLD));
#else
	return pid_t(syscall(SYS_clone, namespaces | SIGCHLD, 0, 0, 0, 0));
#endif
}

// The sandbox's PID 1: once the caller has mapped its ids, it becomes the
// root it was mapped to, mounts what is its own, locks those mounts where
// the rights are an ordinary user's, and then is the process, or its init.
[[noreturn]] void
be_pid_one(const Sandbox &sandbox, const std::function<int(int)> &inside,
    int report, int go, int status)
{
	tie_to_caller(go);
	if (sandbox.as_ordinary_user) {
		char c;
		if (read(go, &c, 1) != 1)
			_exit(126); // the caller has said why
		// Root's groups go, where root of the machine mapped the ids.
		setgroups(0, nullptr);
		if (setresgid(0, 0, 0) == -1 || setresuid(0, 0, 0) == -1)
			report_refusal(report, "no root in the user namespace");
		// A change of ids clears the parent-death signal, and makes
		// the process's files in /proc root's, out of its reach.
		tie_to_caller(go);
		prctl(PR_SET_DUMPABLE, 1);
	}
	std::string why = sandbox.private_tmp
	    ? enter_private_tmp(sandbox.keep, sandbox.tmp_options)
	    : own_mount_namespace();
	if (!why.empty())
		refuse(report, why);
	if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
		nullptr) == -1)
		report_refusal(report, "no /proc of its own");
	// Copied into a namespace of a user namespace below, the mounts are
	// locked: none can be unmounted alone, nor a flag of theirs cleared.
	if (sandbox.as_ordinary_user) {
		if (std::string why = enter_user_namespace(own_ids()); !why.empty())
			refuse(report, "cannot lock the mounts: " + why);
	}
	std::string directory = sandbox.directory;
	if (directory.empty() && sandbox.private_tmp) {
		directory = "/tmp/work";
		if (mkdir(directory.c_str(), 0755) == -1)
			report_refusal(report, directory);
		for (const auto &[name, target] : sandbox.links)
			if (symlink(target.c_str(),
				(directory + "/" + name).c_str()) == -1)
				report_refusal(report, directory + "/" + name);
	}
	// Where the caller was may lie below what is now hidden.
	if (!directory.empty() && chdir(directory.c_str()) == -1)
		report_refusal(report, directory);

	// A session and group of the sandbox's own, which a signal to the
	// group cannot leave, and no terminal.  A trusted PID 1 of its own
	// stays where the caller is, as the caller's other children do.
	if (sandbox.as_ordinary_user || !sandbox.pid_one)
		setsid();
	Limits limits = sandbox.limits;
	if (!sandbox.pid_one) {
		// The init is no process's to trace, from before the process
		// starts, so that none inside can make it tell another status
		// or hold the caller's descriptors.
		prctl(PR_SET_DUMPABLE, 0);
		pid_t process = fork();
		if (process == -1)
			report_refusal(report, "fork");
		if (process > 0) {
			// The init: it holds nothing of the caller's, and tells
			// how the process ended.
			if (status > 0)
				close_range(0, status - 1, 0);
			close_range(status + 1, ~0U, 0);
			for (;;) {
				int st;
				pid_t p = waitpid(-1, &st, 0);
				if (p == process) {
					(void)!write(status, &st, sizeof(st));
					_exit(0);
				}
				if (p == -1 && errno != EINTR)
					_exit(126);
			}
		}
		close(status);
		prctl(PR_SET_DUMPABLE, 1);
		if (limits.processes)
			++*limits.processes; // the init, in the same namespace
	}
	if (std::string why = set_limits(limits); !why.empty())
		refuse(report, why);
	exit(inside(report));
}

} // namespace

Sandboxed &
Sandboxed::operator=(Sandboxed &&o) noexcept
{
	if (this != &o) {
		end();
		if (status_fd_ != -1)
			close(status_fd_);
		pid_ = std::exchange(o.pid_, -1);
		status_fd_ = std::exchange(o.status_fd_, -1);
		status_ = std::exchange(o.status_, std::nullopt);
		error_ = std::move(o.error_);
	}
	return *this;
}

Sandboxed::~Sandboxed()
{
	end();
	if (status_fd_ != -1)
		close(status_fd_);
}

std::optional<int>
Sandboxed::wait(double timeout)
{
	if (pid_ <= 0 || status_)
		return status_;
	timespec start, at;
	clock_gettime(CLOCK_MONOTONIC, &start);
	int st;
	for (;;) {
		pid_t got = waitpid(pid_, &st, timeout < 0 ? 0 : WNOHANG);
		if (got == pid_)
			break;
		if (got == -1 && errno != EINTR)
			return std::nullopt;
		clock_gettime(CLOCK_MONOTONIC, &at);
		if (timeout >= 0 &&
		    at.tv_sec - start.tv_sec + (at.tv_nsec - start.tv_nsec) / 1e9 >=
			timeout)
			return std::nullopt;
		if (got == 0) {
			timespec step = {0, 5 * 1000 * 1000};
			nanosleep(&step, nullptr);
		}
	}
	// Under an init, the process's own status; else, or where the init
	// was ended first, PID 1's.
	int process;
	if (status_fd_ != -1 &&
	    read(status_fd_, &process, sizeof(process)) == sizeof(process))
		st = process;
	status_ = st;
	return status_;
}

void
Sandboxed::end()
{
	if (pid_ <= 0 || status_)
		return;
	kill(pid_, SIGKILL); // PID 1: the kernel ends the rest with it
	wait();
}

Sandboxed
start_sandbox(const Sandbox &sandbox, const std::function<int(int)> &inside)
{
	Sandboxed box;
	int report[2], go[2], status[2] = {-1, -1};
	if (pipe2(report, O_CLOEXEC) == -1) {
		box.error_ = failed("pipe");
		return box;
	}
	if (pipe2(go, O_CLOEXEC) == -1 ||
	    (!sandbox.pid_one && pipe2(status, O_CLOEXEC) == -1)) {
		box.error_ = failed("pipe");
		for (int fd : {report[0], report[1], go[0], go[1]})
			close(fd);
		return box;
	}
	int namespaces = CLONE_NEWPID;
	if (sandbox.as_ordinary_user)
		// And System V IPC of its own, which goes with it.
		namespaces |= CLONE_NEWUSER | CLONE_NEWIPC;
	if (sandbox.own_network)
		namespaces |= CLONE_NEWNET;
	// What the caller has buffered is not the sandbox's to write.
	fflush(nullptr);
	pid_t pid = fork_into(namespaces);
	if (pid == 0) {
		close(report[0]);
		close(go[1]);
		if (status[0] != -1)
			close(status[0]);
		be_pid_one(sandbox, inside, report[1], go[0], status[1]);
	}
	const int err = errno;
	close(report[1]);
	close(go[0]);
	if (status[1] != -1)
		close(status[1]);
	if (pid == -1) {
		box.error_ = !sandbox.as_ordinary_user
		    ? failed("no PID namespace")
		    : err == EPERM || err == EINVAL || err == ENOSPC || err == EUSERS
		    ? refused_user_namespace(err)
		    : failed("fork");
	} else if (sandbox.as_ordinary_user) {
		// Its root is the caller, or nobody for root of the machine.
		std::string uid = std::to_string(geteuid()),
			    gid = std::to_string(getegid());
		if (machine_root())
			uid = gid = std::to_string(nobody);
		box.error_ =
		    map_ids(pid, {{"0 " + uid + " 1"}, {"0 " + gid + " 1"}});
		if (box.error_.empty())
			(void)!write(go[1], "1", 1);
	}
	// The caller holds go until the sandbox has started (see
	// tie_to_caller); without a go, the sandbox ends at once.
	std::string said = reported(report[0]);
	close(go[1]);
	if (box.error_.empty())
		box.error_ = said;
	if (pid > 0 && box.error_.empty()) {
		box.pid_ = pid;
		box.status_fd_ = status[0];
		return box;
	}
	if (pid > 0)
		while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR)
			;
	if (status[0] != -1)
		close(status[0]);
	return box;
}

[[noreturn]] void
report_refusal(int report, const std::string &what)
{
	refuse(report, failed(what));
}

std::string
reported(int report)
{
	std::string said;
	char buf[512];
	ssize_t n;
	while ((n = read(report, buf, sizeof(buf))) > 0 ||
	    (n == -1 && errno == EINTR))
		if (n > 0)
			said.append(buf, n);
	close(report);
	return said.substr(0, said.find('\n'));
}

IdMap
own_ids()
{
	std::string uid = std::to_string(geteuid()),
		    gid = std::to_string(getegid());
	return {{uid + " " + uid + " 1"}, {gid + " " + gid + " 1"}};
}

std::string
map_ids(pid_t pid, const IdMap &map)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	if (map.uids.size() > 1 || map.gids.size() > 1) {
		auto tool = [&](const char *name, const auto &lines) {
			std::vector<std::string> args = {name, std::to_string(pid)};
			for (const auto &line : lines) {
				std::istringstream words(line);
				std::string w;
				while (words >> w)
					args.push_back(w);
			}
			return run_tool(args);
		};
		if (!tool("newuidmap", map.uids) || !tool("newgidmap", map.gids))
			return "newuidmap or newgidmap failed";
		return "";
	}
	if (!machine_root() && !write_once(proc + "/setgroups", "deny"))
		return failed("cannot deny setgroups");
	if (map.uids.empty() || map.gids.empty() ||
	    !write_once(proc + "/uid_map", map.uids[0]) ||
	    !write_once(proc + "/gid_map", map.gids[0]))
		return failed("cannot map the ids");
	return "";
}

std::string
enter_user_namespace(const IdMap &map)
{
	if (map.uids.size() <= 1 && map.gids.size() <= 1) {
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1)
			return refused_user_namespace(errno);
		return map_ids(getpid(), map);
	}
	// Only a process outside may map more than its own ids.
	int go[2];
	if (pipe2(go, O_CLOEXEC) == -1)
		return failed("pipe");
	const pid_t self = getpid();
	pid_t helper = fork();
	if (helper == 0) {
		close(go[1]);
		char c;
		_exit(read(go[0], &c, 1) == 1 && map_ids(self, map).empty() ? 0
									    : 1);
	}
	close(go[0]);
	if (helper == -1) {
		close(go[1]);
		return failed("fork");
	}
	std::string why;
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1)
		why = refused_user_namespace(errno);
	else if (write(go[1], "1", 1) != 1)
		why = failed("pipe");
	close(go[1]); // without a go, the helper ends
	int status;
	while (waitpid(helper, &status, 0) == -1 && errno == EINTR)
		;
	if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
		why = "newuidmap or newgidmap failed";
	return why;
}

std::string
user_namespaces_refused()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
	int status;
	if (pid == -1 || waitpid(pid, &status, 0) == -1)
		return failed("fork");
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return "";
	return refused_user_namespace(WEXITSTATUS(status));
}

std::string
enter_private_tmp(const std::vector<Kept> &keep, const std::string &options)
{
	if (std::string why = own_mount_namespace(); !why.empty())
		return why;
	return mount_fresh_tmp(keep, options);
}

std::string
set_limits(const Limits &limits)
{
	const std::pair<int, const std::optional<rlim_t> *> each[] = {
	    {RLIMIT_NPROC, &limits.processes}, {RLIMIT_CPU, &limits.cpu_seconds},
	    {RLIMIT_AS, &limits.address_space}, {RLIMIT_FSIZE, &limits.file_size}};
	for (const auto &[resource, value] : each) {
		if (!*value)
			continue;
		rlimit r{**value, **value};
		if (setrlimit(resource, &r) == -1)
			return failed("cannot set a limit");
	}
	return "";
}

} // namespace shadeproc
