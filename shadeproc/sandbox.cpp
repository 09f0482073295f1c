#include "sandbox.h"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// A line on the report pipe, from the sandbox to the caller.
void
report(int fd, const std::string &what)
{
	std::string line = what + "\n";
	(void)!write(fd, line.data(), line.size());
}

// In the sandbox's mount namespace: a private /tmp, and the directory to
// work in.
void
mount_tmp(std::string &directory, const Sandbox &sandbox, int fd)
{
	if (std::string why = mount_fresh_tmp(sandbox.keep); !why.empty()) {
		report(fd, "R" + why);
		_exit(126);
	}
	if (directory.empty()) {
		directory = "/tmp/work";
		if (mkdir(directory.c_str(), 0755) == -1)
			report_refusal(fd, directory);
		for (const auto &[name, target] : sandbox.links)
			if (symlink(target.c_str(),
				(directory + "/" + name).c_str()) == -1)
				report_refusal(fd, directory + "/" + name);
	}
}

// The sandbox's keeper, a child of the caller: it enters the namespaces,
// waits while the caller maps its ids, and starts the process inside as
// PID 1 of the new PID namespace, which goes, with all it holds, when that
// process or the keeper does.
[[noreturn]] void
keep_sandbox(const Sandbox &sandbox, const std::function<void(int)> &enter,
    const std::vector<int> &passed, int fd, int go, pid_t caller,
    bool with_user_namespace)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != caller)
		_exit(126);
	int flags = CLONE_NEWNS | CLONE_NEWPID;
	if (unshare(flags | (with_user_namespace ? CLONE_NEWUSER : 0)) == -1)
		report_refusal(fd,
		    with_user_namespace ? "no user namespace" : "no PID namespace");
	report(fd, "U");
	char c;
	if (read(go, &c, 1) != 1 || c != '1')
		_exit(126); // the caller has said why
	close(go);
	// Becomes the root it was mapped to, were that another id outside.
	if (with_user_namespace) {
		setgroups(0, nullptr); // refused where setgroups is denied
		if (setresgid(0, 0, 0) == -1 || setresuid(0, 0, 0) == -1)
			report_refusal(fd, "no root in the user namespace");
	}
	std::string directory = sandbox.directory;
	mount_tmp(directory, sandbox, fd);
	pid_t inside = fork();
	if (inside == -1)
		report_refusal(fd, "fork");
	if (inside == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (mount("proc", "/proc", "proc",
			MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1)
			report_refusal(fd, "no /proc of its own");
		if (chdir(directory.c_str()) == -1)
			report_refusal(fd, directory);
		enter(fd);
		_exit(126);
	}
	close(fd);
	for (int passed_fd : passed)
		close(passed_fd);
	int status;
	while (waitpid(inside, &status, 0) == -1 && errno == EINTR)
		;
	_exit(0);
}

// Maps the keeper's ids in its new user namespace: its root is the caller,
// or nobody for root of the machine when asked to be an ordinary user.
std::string
map_ids(pid_t keeper, bool as_ordinary_user)
{
	const std::string proc = "/proc/" + std::to_string(keeper);
	std::string uid = std::to_string(geteuid()),
		    gid = std::to_string(getegid());
	if (machine_root() && as_ordinary_user)
		uid = gid = "65534";
	else if (!write_once(proc + "/setgroups", "deny"))
		return std::string("cannot deny setgroups: ") + strerror(errno);
	if (!write_once(proc + "/uid_map", "0 " + uid + " 1") ||
	    !write_once(proc + "/gid_map", "0 " + gid + " 1"))
		return std::string("cannot map the ids: ") + strerror(errno);
	return "";
}

} // namespace

[[noreturn]] void
report_refusal(int fd, const std::string &what)
{
	report(fd, "R" + what + ": " + strerror(errno));
	_exit(126);
}

std::string
refusal(const std::string &said)
{
	std::string::size_type at = said.rfind("R", 0) == 0 ? 0 : said.find("\nR");
	if (at == std::string::npos)
		return "";
	at += said[at] == '\n' ? 2 : 1;
	return said.substr(at, said.find('\n', at) - at);
}

std::string
mount_fresh_tmp(const std::vector<std::string> &keep, const std::string &options)
{
	std::vector<std::pair<std::string, int>> kept;
	auto close_kept = [&] {
		for (const auto &k : kept)
			close(k.second);
	};
	for (const auto &dir : keep) {
		if (dir.rfind("/tmp/", 0) != 0)
			continue;
		int tree = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (tree == -1) {
			std::string why = "cannot keep " + dir +
			    " in sight: " + strerror(errno);
			close_kept();
			return why;
		}
		kept.emplace_back(dir, tree);
	}
	std::string why;
	const std::string opts =
	    "mode=1777" + (options.empty() ? "" : "," + options);
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
	    mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) ==
		-1)
		why = std::string("no private /tmp: ") + strerror(errno);
	for (const auto &[dir, tree] : kept) {
		std::error_code ec;
		std::filesystem::create_directories(dir, ec);
		std::string from = "/proc/self/fd/" + std::to_string(tree);
		if (why.empty() &&
		    mount(from.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC,
			nullptr) == -1)
			why = "cannot keep " + dir +
			    " in sight: " + strerror(errno);
	}
	close_kept();
	return why;
}

pid_t
start_sandboxed(const Sandbox &sandbox, const std::function<void(int)> &enter,
    const std::vector<int> &close_inside, const std::vector<int> &passed,
    const int reports[2], std::string *why)
{
	int go[2];
	if (pipe2(go, O_CLOEXEC) == -1) {
		*why = std::string("pipe: ") + strerror(errno);
		return -1;
	}
	// Root of the machine can do without a user namespace where the
	// system refuses one.
	bool with_user_namespace =
	    !machine_root() || (sandbox.as_ordinary_user && sandbox.isolated);
	const pid_t caller = getpid();
	pid_t child;
	for (;;) {
		child = fork();
		if (child == 0) {
			for (int fd : close_inside)
				close(fd);
			close(reports[0]);
			close(go[1]);
			if (!sandbox.isolated) {
				const std::string &dir = sandbox.directory;
				if (!dir.empty() && chdir(dir.c_str()) == -1)
					report_refusal(reports[1], dir);
				enter(reports[1]);
				_exit(126);
			}
			keep_sandbox(sandbox, enter, passed, reports[1], go[0],
			    caller, with_user_namespace);
		}
		if (child == -1) {
			*why = std::string("fork: ") + strerror(errno);
			break;
		}
		if (!sandbox.isolated)
			break;
		// The keeper says when it has its namespaces, or why not.
		std::string said;
		char c;
		while (read(reports[0], &c, 1) == 1 && c != '\n')
			said += c;
		if (said == "U")
			break;
		waitpid(child, nullptr, 0);
		child = -1;
		if (with_user_namespace && machine_root() && !said.empty()) {
			with_user_namespace = false;
			continue;
		}
		*why = said.empty() ? "the sandbox ended at once" : said.substr(1);
		break;
	}
	close(go[0]);
	if (child != -1 && sandbox.isolated) {
		*why = with_user_namespace
		    ? map_ids(child, sandbox.as_ordinary_user)
		    : "";
		(void)!write(go[1], why->empty() ? "1" : "0", 1);
		if (!why->empty()) {
			waitpid(child, nullptr, 0);
			child = -1;
		}
	}
	close(go[1]);
	return child;
}

} // namespace shadeproc
