// What keeps a test case within what it started: namespaces of its own
// where the system allows them, and one way to send a signal that checks
// its target wherever they are.
#pragma once

#include <sys/types.h>

#include "basics.h"
#include "sandbox.h"

namespace shadeproc {

// Runs each selected test case in a process of its own, one after the
// other, as the kernel's selftest harness does: a fork of this program, in
// a sandbox (see case_sandbox), that runs that case alone.  Whatever a case
// starts cannot signal anything outside, it all ends with the case, and
// what it leaves in /tmp goes too: run whole, repeated, or one case, each
// starts as clean as under ctest.  Prints each case's lines and a summary,
// as GoogleTest does, and gives main's exit status.  Where the system
// gives no sandbox, the cases run here, as they are, in a child subreaper.
// Needs root's power over namespaces (see enter_namespace_root).
int run_each_case_apart();

// The sandbox a case runs in: PID 2 of a PID namespace, below an init that
// collects whatever is left to it, in a mount namespace with a fresh /proc
// and a private /tmp (see kept_in_sight), with the tests' own rights.
Sandbox case_sandbox();

// Whether this case runs confined as above, or why it does not.
Possible<> confined();

// Sends sig to pid, a live process the test started (a descendant of this
// process; a zombie too), or to the process group -pid that only such
// processes make up.  Anything else fails the test, sends nothing and gives
// false: 0, -1 and 1, this process itself, a pid no process has, a process
// or group that is not the test's.  With gone_is_fine, a pid no process has
// any more is no failure: for ending trees whose members end meanwhile.
// A signal that fails (say, the process has gone since) also gives false.
bool signal_process(pid_t pid, int sig, bool gone_is_fine = false);

} // namespace shadeproc
