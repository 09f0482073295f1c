// shadeproc timeline: a command's run, recorded by strace, drawn in lanes.
#pragma once

#include <stdio.h>

namespace shadeproc {

// argv[0] is "timeline"; gives the exit status.
int timeline_command(int argc, char **argv);
void timeline_usage(FILE *to);

} // namespace shadeproc
