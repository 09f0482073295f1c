// shadeproc check: a transcript, a learner's prediction or a page's, typed
// into a shell in a sandbox, and where what came differs from it.
#pragma once

#include <stdio.h>

namespace shadeproc {

// argv[0] is "check"; gives the exit status: 0 when everything printed
// what was expected, 1 when something differed, 2 when it could not run.
int check_command(int argc, char **argv);
void check_usage(FILE *to);

} // namespace shadeproc
