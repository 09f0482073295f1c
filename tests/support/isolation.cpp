/*
 * Gives tests root's power in a user namespace, a second user, a private /tmp and a way to clean
 * up stray children. The first call that needs root enters the namespace, and later calls in this
 * process reuse that result. PrivateTmp::make depends on it, then switches mount namespaces and
 * keeps a descriptor to the old one for the way back. Helpers that the system may refuse return
 * the reason, which tests can show when they skip.
 */
#include "isolation.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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
	// The first line that names the user by number or login name wins: "tester:100000:65536" gives
	// "100000 65536". Without a passwd entry only the number can match.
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

// other is set only where a second id is mapped; why_alone explains its absence even when root is
// true.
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
	if (machine_root()) {
		ns.root = true;
		ns.other = 65534; // nobody
		return ns;
	}
	if (std::string refused = user_namespaces_refused(); !refused.empty()) {
		ns.why = refused;
		return ns;
	}
	const std::string uid = std::to_string(geteuid());
	const std::string gid = std::to_string(getegid());
	const std::string uids = subordinate_range("/etc/subuid", geteuid());
	const std::string gids = subordinate_range("/etc/subgid", geteuid());
	// Each entry reads inside, outside, count: for uid 1000, "0 1000 1" makes that one user root
	// inside.
	const IdMap alone = {{"0 " + uid + " 1"}, {"0 " + gid + " 1"}};
	IdMap map = alone;
	if (!uids.empty() && !gids.empty() && !on_path("newuidmap").empty() &&
	    !on_path("newgidmap").empty()) {
		// Continues after id 0: "1 100000 65536" maps ids 1 to 65536 inside to 100000 and up
		// outside.
		map.uids.push_back("1 " + uids);
		map.gids.push_back("1 " + gids);
	} else {
		ns.why_alone = "no second user: that needs newuidmap and "
			       "newgidmap (Debian's uidmap) and a subordinate "
			       "range for this user in /etc/subuid and "
			       "/etc/subgid";
	}
	// The qualifier is needed: the function of the same name in the unnamed namespace, which takes
	// no map, would hide this one.
	std::string why = shadeproc::enter_user_namespace(map);
	if (why.empty() && map.uids.size() > 1)
		ns.other = 1;
	// In a namespace whose ids newuidmap could not map: this user's own
	// id, which it may map by itself.
	if (!why.empty() && read_file("/proc/self/uid_map").empty()) {
		ns.why_alone = why;
		why = map_ids(getpid(), alone);
	}
	ns.root = why.empty() && geteuid() == 0;
	if (!ns.root)
		ns.why = why.empty()
		    ? "cannot map this user to root of a user namespace"
		    : why;
	return ns;
}

const UserNamespace &
user_namespace()
{
	// Initialised once, so the process does not try to enter a second namespace on later calls.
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

std::vector<Kept>
kept_in_sight()
{
	std::vector<Kept> keep = {SHADEPROC_SOURCE_TREE, SHADEPROC_BUILD_DIR};
	char cwd[PATH_MAX];
	if (getcwd(cwd, sizeof(cwd)) != nullptr)
		keep.emplace_back(cwd);
	return keep;
}

bool
leads_to_kept(const std::string &path)
{
	// The slash keeps to whole path components: with /src/tree kept, /src leads to it but /src/tr
	// does not.
	for (const auto &k : kept_in_sight())
		if (k.path == path || k.path.rfind(path + "/", 0) == 0)
			return true;
	return false;
}

void
make_tmpdir()
{
	std::error_code ec;
	const char *tmpdir = getenv("TMPDIR");
	// A fresh /tmp hides a TMPDIR that was below the old one, so it is made again; one elsewhere
	// is left alone.
	if (tmpdir != nullptr && std::string(tmpdir).rfind("/tmp/", 0) == 0)
		std::filesystem::create_directories(tmpdir, ec);
}

Possible<PrivateTmp>
PrivateTmp::make(const std::string &options)
{
	if (auto root = enter_namespace_root(); !root)
		return Refusal{root.why()};
	// Opened before the switch, since afterwards this path names the new namespace.
	Fd old(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
	if (!old)
		return Refusal{
		    std::string("no mount namespace: ") + strerror(errno)};
	std::string why = enter_private_tmp(kept_in_sight(), options);
	// Back in the old namespace at once where the new one came, whole or
	// not.
	PrivateTmp tmp(std::move(old));
	if (!why.empty())
		return Refusal{why};
	make_tmpdir();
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
	// Children are killed before the wait, which could otherwise sit on one that never ends.
	for (pid_t p : children_of(getpid()))
		signal_process(p, SIGKILL, true);
	while (wait_any(2))
		;
	// Restored last: while the flag is set, orphans of the killed children are reparented here and
	// can still be waited for.
	prctl(PR_SET_CHILD_SUBREAPER, was_);
}

} // namespace shadeproc
