// Isolation: root's power over namespaces of the test's own, a private
// /tmp, and adopting what the programs leave behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "basics.h"
#include "confinement.h"
#include "sandbox.h"

namespace shadeproc {

// Gives this process root's power over namespaces of its own, for the rest
// of its life.  Root of the machine has it already; anyone else enters, on
// the first call, a user namespace in which it is root, with a mount
// namespace of that user namespace's own.
Possible<> enter_namespace_root();

// A user other than the one the tests run as, for files planted by
// someone else and for programs run without the test's rights: nobody for
// root of the machine; inside the user namespace, the first id of the
// user's subordinate range (/etc/subuid and /etc/subgid, mapped with
// newuidmap and newgidmap).
Possible<uid_t> another_user();

// What stays in sight below a private /tmp of the tests' (see Kept): the
// source and build trees, and the current directory.
std::vector<Kept> kept_in_sight();
// Whether path is one of those directories, or leads to one: what a case
// finds in its /tmp beside what it made itself when the trees lie below
// the machine's /tmp.
bool leads_to_kept(const std::string &path);
// Makes $TMPDIR anew where it lies below a fresh /tmp.
void make_tmpdir();

// The calling process gets a mount namespace of its own with a fresh tmpfs
// on /tmp (options such as "size=32k" added to its mount options), the
// directories above kept in sight and $TMPDIR made, so nothing touches the
// /tmp it had; the old namespace comes back when this goes.  Whatever the
// process starts meanwhile keeps the private /tmp.
class PrivateTmp {
public:
	static Possible<PrivateTmp> make(const std::string &options = "");
	PrivateTmp(PrivateTmp &&o) noexcept : old_ns_(std::move(o.old_ns_)) {}
	PrivateTmp &operator=(PrivateTmp &&o) noexcept
	{
		std::swap(old_ns_, o.old_ns_);
		return *this;
	}
	~PrivateTmp();

private:
	explicit PrivateTmp(Fd old_ns) : old_ns_(std::move(old_ns)) {}
	Fd old_ns_;
};

// A fixture whose every test runs with a private /tmp of its own: the
// case's own where it is confined (see run_confined), else one made for
// it; it skips (or, under CI, fails) where none can be had.
template <class Base = testing::Test> class InPrivateTmp : public Base {
protected:
	void SetUp() override
	{
		if (confined())
			return;
		auto tmp = PrivateTmp::make();
		SHADEPROC_REQUIRE(tmp, tmp.why());
		tmp_.emplace(std::move(*tmp));
	}
	void TearDown() override { tmp_.reset(); }

private:
	std::optional<PrivateTmp> tmp_;
};

// Makes the calling process a child subreaper, so that detached
// descendants are reparented to it (a confined case's process is one
// already); at the end every child it still has is killed and collected.
class Subreaper {
public:
	Subreaper();
	~Subreaper();
	Subreaper(const Subreaper &) = delete;
	Subreaper &operator=(const Subreaper &) = delete;

private:
	int was_ = 0;
};

} // namespace shadeproc
