// What every test needs: descriptors, temporary directories, files, shell
// commands, a clock with polling, and the rule on skipping.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "reader.h"  // split_lines
#include "sandbox.h" // write_once, machine_root
#include "session.h" // now

namespace shadeproc {

// True when running under CI, where nothing may be skipped.
bool in_ci();

// Skips the test with a reason, or fails it under CI: for a Possible p,
// SHADEPROC_REQUIRE(p, p.why()).
#define SHADEPROC_REQUIRE(cond, reason)                                      \
	do {                                                                 \
		if (!(cond)) {                                               \
			if (::shadeproc::in_ci())                            \
				FAIL() << "required under CI: " << (reason); \
			GTEST_SKIP() << (reason);                            \
		}                                                            \
	} while (0)

// Why the system refuses what a test asked for.
struct Refusal {
	std::string why;
};

// What a helper gives where the system may refuse: the thing asked for, or
// why it cannot be had.  Possible<> is for helpers that only do something.
template <typename T = std::monostate> class Possible {
public:
	Possible(T value) : value_(std::move(value)) {}
	Possible(Refusal refusal) : why_(std::move(refusal.why)) {}
	explicit operator bool() const { return value_.has_value(); }
	T &operator*() { return *value_; }
	T *operator->() { return &*value_; }
	const std::string &why() const { return why_; }

private:
	std::optional<T> value_;
	std::string why_;
};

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

// A temporary directory below the one given, else $TMPDIR or /tmp, removed
// with its contents.
class TempDir {
public:
	explicit TempDir(const std::string &below = "");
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
// Whether a command of that name is on PATH; its full path, or "".
std::string on_path(const std::string &tool);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// Names each case of a table after its row's name, for
// INSTANTIATE_TEST_SUITE_P.
inline constexpr auto by_name = [](const auto &info) {
	return std::string(info.param.name);
};

// Polls until pred holds; false if it still does not after timeout seconds.
bool poll_until(const std::function<bool()> &pred, double timeout = 10);

} // namespace shadeproc
