// What keeps a test case within what it started: namespaces of its own
// where the system allows them, and one way to send a signal that checks
// its target wherever they are.
#pragma once

#include <sys/types.h>

#include <functional>

#include "basics.h"

namespace shadeproc {

// Runs the test cases as process 2 of a PID namespace and a mount
// namespace of their own, under an init that collects whatever is left to
// it, with a fresh /proc and a private /tmp (a tmpfs; a build tree below
// /tmp stays in sight), in a session of their own.  Whatever the cases
// start cannot signal anything outside, and it all ends with them.  Where the system gives no such
// namespaces, the cases run here, as they are.  Either way the process
// running them is a child subreaper, so that nothing they start leaves
// their tree while it lives.  Gives the exit status for main; a death by a
// signal is passed on as such.  Needs root's power over namespaces (see
// enter_namespace_root) for the namespaces.
int run_confined(const std::function<int()> &cases);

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
