// Process-running support for the tests: every program is run as a real
// process, on a pseudo-terminal or with its output redirected, and every
// descriptor, terminal, cgroup and process made here is released by RAII.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace shadeproc {

// True when running under CI, where nothing that needs root, namespaces or
// cgroups may be skipped.
bool in_ci();

// Skips the test with a reason, or fails it under CI.
#define SHADEPROC_REQUIRE(cond, reason)                                      \
	do {                                                                 \
		if (!(cond)) {                                               \
			if (::shadeproc::in_ci())                            \
				FAIL() << "required under CI: " << (reason); \
			GTEST_SKIP() << (reason);                            \
		}                                                            \
	} while (0)

// Owns one descriptor.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	Fd(Fd &&o) noexcept : fd_(o.release()) {}
	Fd &operator=(Fd &&o) noexcept;
	~Fd() { reset(); }
	int get() const { return fd_; }
	int release();
	void reset(int fd = -1);
	explicit operator bool() const { return fd_ >= 0; }

private:
	int fd_ = -1;
};

struct Pipe {
	Fd read, write;
	Pipe(); // both ends close-on-exec
};

// The suite's programs, as they are named in bin/.
inline const char *const programs[] = {
    "nightkeep", "pipeduet", "lineage", "waitchain", "driftree", "reapnote"};

// A path in the build's bin/ directory.
std::string bin(const std::string &program);
// The interposition library built for the tests.
std::string interposer();

class PidsCgroup;

// How a program is started.
struct Launch {
	std::string program;	      // full path
	std::vector<std::string> env; // NAME=value added to the environment
	bool interpose = false;	      // LD_PRELOAD the interposition library
	std::optional<long> nofile;   // RLIMIT_NOFILE, soft and hard
	std::shared_ptr<PidsCgroup> forks; // pids cgroup joined before exec
	std::vector<int> extra_fds; // also open across exec, on /dev/null
	std::optional<uid_t> uid;   // run as this user (and its group)

	explicit Launch(std::string p) : program(std::move(p)) {}
};

// A line and the time it arrived, in seconds since the start.
struct Line {
	std::string text;
	double at;
};

struct PtyRun {
	pid_t pid = -1;		 // the program's id
	int status = -1;	 // its wait status, as the shell collected it
	double ended_at = -1;	 // when the shell collected it
	double released_at = -1; // when the last holder of the terminal let go
	std::vector<Line> lines; // "\r\n" made "\n", newline removed
	std::vector<std::string> texts() const;
};

// Runs the program on a new pseudo-terminal the way an interactive shell
// does: a session leader that stays alive holds the terminal, the program
// runs as the foreground job with the terminal on 0, 1 and 2, and output is
// read until the last process holding the terminal has gone.
PtyRun run_on_pty(const Launch &launch, double timeout = 30);

struct Ended {
	pid_t pid;
	int status;
};

struct FileRun {
	pid_t pid = -1;
	int status = -1;
	std::string out, err;
	std::vector<Ended> orphans; // descendants collected after their parent
	std::vector<std::string> out_lines() const;
	std::optional<int> orphan_status(pid_t pid) const;
};

// Runs the program with standard output redirected to a file and standard
// error to a pipe, and waits until every descendant has ended.
FileRun run_redirected(const Launch &launch, double timeout = 30);

// Starts the program with 0, 1 and 2 on /dev/null and returns its id; the
// caller collects it.
pid_t spawn(const Launch &launch);

// "exit N" or "signal N", for readable comparisons of wait statuses.
std::string describe(int status);

// A fresh pids cgroup (v1 or v2, whichever the machine has) with pids.max
// set: the Nth process of a tree that joins it is refused with EAGAIN.
class PidsCgroup {
public:
	// nullopt, with why set, where the machine cannot make one.
	static std::optional<PidsCgroup> make(int max, std::string &why);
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

// Makes the launched tree's Nth process be refused with EAGAIN; returns why
// it cannot, or "".
std::string limit_forks(Launch &launch, int max);

// A temporary directory, removed with its contents.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const
	{
		return path_ + "/" + name;
	}

private:
	std::string path_;
};

// Runs a shell command and returns its standard output; status gets its
// wait status.
std::string command_output(const std::string &command, int *status = nullptr);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
std::vector<std::string> split_lines(const std::string &text);

// Seconds on a monotonic clock.
double now();

} // namespace shadeproc
