// The lines of strace -f -ttt -T, read as records: each system call whole,
// with when it began and how long it took, each signal delivered and each
// end.  A call that another thread's line cut in two comes as its start,
// then as the whole call.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "trace.h"

namespace shadeproc {

// A system call: name, arguments, and what it returned.
struct Call {
	std::string name, args;
	long ret = 0;
	bool failed = false;	// returned -1
	bool restarted = false; // a signal came first: it is made again
	bool returned = true;	// false: "= ?", it gave no value (restarted,
				// exit_group, or cut by the process's end)
	std::string error;	// as "EAGAIN"
	double began = 0;	// seconds, strace's clock
	double took = 0;	// seconds
};

struct Record {
	enum Kind {
		call,	 // a call, whole
		started, // a call begun, whose end a later record brings
		signal,	 // text: "SIGCHLD {si_signo=...}"
		exited,	 // status
		killed,	 // text: the signal
	} kind = call;
	pid_t tid = 0;
	double at = 0; // seconds: the line's time
	Call c;	       // call, started (its name and arguments so far)
	std::string text;
	int status = 0;
};

// The records of a trace, in the order strace wrote them.
std::vector<Record> read_records(const std::string &trace);

// A C string literal as strace writes it, from the opening quote at s[at];
// at is left past the closing one, and cut tells whether strace's "..."
// follows it.
std::string unquote(const std::string &s, size_t &at, bool *cut = nullptr);

// The value after "key=" in a list such as strace gives for a siginfo.
std::string field(const std::string &s, const std::string &key);

// A wait status as strace decodes it; false if it shows none.
bool wait_status(const std::string &args, Outcome &outcome);

// The arguments of a call, split at the commas of its top level.
std::vector<std::string> arguments(const std::string &args);

} // namespace shadeproc
