// shadeproc: tools for the suite's learners and teachers.  Each command is
// one entry of the table below, with its own options after its name.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "output.h"
#include "timeline.h"

namespace {

struct Command {
	const char *name;
	const char *summary;
	int (*run)(int argc, char **argv);
	void (*usage)(FILE *to);
};

const Command commands[] = {
    {"timeline", "draw a command's processes over time, as strace records them",
	shadeproc::timeline_command, shadeproc::timeline_usage},
    {"check", "type a transcript in a sandbox and show where the run differs",
	shadeproc::check_command, shadeproc::check_usage},
};

void
usage(FILE *to)
{
	fprintf(to,
	    "Usage: shadeproc COMMAND [OPTION...] [ARG...]\n"
	    "       shadeproc --help\n\nCommands:\n");
	for (const auto &c : commands)
		fprintf(to, "  %-10s %s\n", c.name, c.summary);
	fprintf(to, "\n'shadeproc COMMAND --help' tells more; see shadeproc(1).\n");
}

} // namespace

int
main(int argc, char **argv)
{
	on_exit(check_output, NULL); /* lost output is reported */

	if (argc < 2) {
		usage(stderr);
		return 2;
	}
	if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
		usage(stdout);
		return 0;
	}
	for (const auto &c : commands)
		if (strcmp(argv[1], c.name) == 0)
			return c.run(argc - 1, argv + 1);
	fprintf(stderr, "shadeproc: no command '%s'\n", argv[1]);
	usage(stderr);
	return 2;
}
