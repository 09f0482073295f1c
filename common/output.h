/*
 * The last word on standard output, shared by the programs that print.  It
 * has internal linkage, so each entry module holds its own copy and exports
 * nothing but main.
 */

#ifndef SHADEPROC_OUTPUT_H
#define SHADEPROC_OUTPUT_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/*
 * Registered with on_exit(check_output, NULL) first thing in main.  As the
 * process ends it makes the final flush itself, and if stdout could not take
 * all that was printed, says so and does not end with 0.  on_exit, unlike
 * atexit, is told the exit status, so a status other than 0 stays as it is.
 */
static void
check_output(int status, void *)
{
	static const char context[] =
	    "Je n'arrive pas à écrire sur la sortie standard";

	if (fflush(stdout) == EOF)
		perror(context);
	else if (ferror(stdout)) /* an earlier write: its error number is gone */
		fprintf(stderr, "%s\n", context);
	else
		return;
	_exit(status != 0 ? status : 1);
}

#endif
