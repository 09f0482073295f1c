// Making failures: for real where a limit can (forks refused by a pids
// cgroup or by RLIMIT_NPROC), by strace where a system call's result is
// the fault, and by the interposition library for what neither can make.
#pragma once

#include <string>

#include "running.h"

namespace shadeproc {

// The interposition library built for the tests (see interpose.c).
std::string interposer();

// A fresh pids cgroup (v1 or v2, whichever the machine has) with pids.max
// set: the Nth process of a tree that joins it is refused with EAGAIN.
// Only root of the machine may make one.
class PidsCgroup {
public:
	static Possible<PidsCgroup> make(int max);
	PidsCgroup(PidsCgroup &&o) noexcept : dir_(std::move(o.dir_))
	{
		o.dir_.clear();
	}
	PidsCgroup &operator=(PidsCgroup &&o) noexcept
	{
		std::swap(dir_, o.dir_);
		return *this;
	}
	~PidsCgroup();
	const std::string &dir() const { return dir_; }

private:
	explicit PidsCgroup(std::string dir) : dir_(std::move(dir)) {}
	std::string dir_;
};

// Makes the launched tree's Nth process be refused with EAGAIN: a pids
// cgroup as root, else RLIMIT_NPROC in a user namespace of the program's
// own.
Possible<> limit_forks(Launch &launch, int max);

// Makes a system call fail, or wait, as rule says in strace's "-e inject="
// terms ("close_range:error=ENOSYS", "chdir:delay_exit=1s"), in the
// launched program and in every process it starts.
Possible<> make_fault(Launch &launch, const std::string &rule);

// Whether this process may make a user namespace.
Possible<> user_namespaces();

} // namespace shadeproc
