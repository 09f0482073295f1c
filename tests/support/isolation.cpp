#include "isolation.h"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "failures.h"
#include "procfs.h"
#include "running.h"
#include "sandbox.h"

namespace shadeproc {

namespace {

// The subordinate range of ids that file grants this user, as "first
// count", or "".
std::string
subordinate_range(const char *file, unsigned id)
{
	const passwd *pw = getpwuid(getuid());
	std::istringstream in(read_file(file));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string who, first, count;
		if (std::getline(fields, who, ':') &&
		    std::getline(fields, first, ':') &&
		    std::getline(fields, count) &&
		    (who == std::to_string(id) ||
			(pw != nullptr && who == pw->pw_name)))
			return first + " " + count;
	}
	return "";
}

struct UserNamespace {
	bool root = false;
	std::string why; // why not root
	std::optional<uid_t> other;
	std::string why_alone; // why there is no other user
};

UserNamespace
enter_user_namespace()
{
	UserNamespace ns;
	if (real_root()) {
		ns.root = true;
		ns.other = 65534; // nobody
		return ns;
	}
	if (auto allowed = user_namespaces(); !allowed) {
		ns.why = allowed.why();
		return ns;
	}
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	const std::string uids = subordinate_range("/etc/subuid", uid);
	const std::string gids = subordinate_range("/etc/subgid", uid);
	const std::string newuidmap = on_path("newuidmap");
	const std::string newgidmap = on_path("newgidmap");
	const bool two = !uids.empty() && !gids.empty() && !newuidmap.empty() &&
	    !newgidmap.empty();

	// Only a helper outside the namespace may map a subordinate range.
	Pipe go;
	pid_t helper = -1;
	if (two) {
		std::string self = std::to_string(getpid());
		std::string script = newuidmap + " " + self + " 0 " +
		    std::to_string(uid) + " 1 1 " + uids + " && " + newgidmap +
		    " " + self + " 0 " + std::to_string(gid) + " 1 1 " + gids;
		helper = fork();
		if (helper == 0) {
			go.write.reset();
			char c;
			if (read(go.read.get(), &c, 1) != 1)
				_exit(1);
			execl("/bin/sh", "sh", "-c", script.c_str(),
			    (char *)nullptr);
			_exit(127);
		}
	}
	go.read.reset();
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1) {
		ns.why = std::string("no user namespace: ") + strerror(errno);
		if (two) {
			go.write.reset(); // the helper sees no go
			waitpid(helper, nullptr, 0);
		}
		return ns;
	}
	if (two) {
		int status = -1;
		(void)!write(go.write.get(), "", 1);
		waitpid(helper, &status, 0);
		if (status == 0)
			ns.other = 1;
		else
			ns.why_alone = "newuidmap or newgidmap failed";
	} else {
		ns.why_alone = "no second user: that needs newuidmap and "
			       "newgidmap (Debian's uidmap) and a subordinate "
			       "range for this user in /etc/subuid and "
			       "/etc/subgid";
	}
	if (!ns.other) { // the one id this user may map by itself
		write_once("/proc/self/setgroups", "deny");
		write_once("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
		write_once("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
	}
	ns.root = geteuid() == 0;
	if (!ns.root)
		ns.why = "cannot map this user to root of a user namespace";
	return ns;
}

const UserNamespace &
user_namespace()
{
	static const UserNamespace ns = enter_user_namespace();
	return ns;
}

} // namespace

Possible<>
enter_namespace_root()
{
	if (!user_namespace().root)
		return Refusal{user_namespace().why};
	return std::monostate{};
}

Possible<uid_t>
another_user()
{
	if (auto root = enter_namespace_root(); !root)
		return Refusal{root.why()};
	if (!user_namespace().other)
		return Refusal{user_namespace().why_alone};
	return *user_namespace().other;
}

Possible<>
mount_private_tmp(const std::string &options)
{
	// A source or build tree below /tmp must stay in sight.
	if (std::string why = mount_fresh_tmp(
		{SHADEPROC_SOURCE_TREE, SHADEPROC_BUILD_DIR}, options);
	    !why.empty())
		return Refusal{why};
	std::error_code ec;
	const char *tmpdir = getenv("TMPDIR");
	if (tmpdir != nullptr && std::string(tmpdir).rfind("/tmp/", 0) == 0)
		std::filesystem::create_directories(tmpdir, ec);
	return std::monostate{};
}

Possible<PrivateTmp>
PrivateTmp::make(const std::string &options)
{
	if (auto root = enter_namespace_root(); !root)
		return Refusal{root.why()};
	Fd old(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
	if (!old || unshare(CLONE_NEWNS) == -1)
		return Refusal{
		    std::string("no mount namespace: ") + strerror(errno)};
	PrivateTmp tmp(std::move(old));
	if (auto mounted = mount_private_tmp(options); !mounted)
		return Refusal{mounted.why()};
	return tmp;
}

PrivateTmp::~PrivateTmp()
{
	if (old_ns_)
		setns(old_ns_.get(), CLONE_NEWNS);
}

Subreaper::Subreaper()
{
	prctl(PR_GET_CHILD_SUBREAPER, &was_);
	prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Subreaper::~Subreaper()
{
	for (pid_t p : children_of(getpid()))
		signal_process(p, SIGKILL, true);
	while (wait_any(2))
		;
	prctl(PR_SET_CHILD_SUBREAPER, was_);
}

} // namespace shadeproc
