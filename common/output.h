/*
 * The last word on standard output, shared by the programs that print.  It
 * has internal linkage, so each entry module holds its own copy and exports
 * nothing but main.
 */

#ifndef SHADEPROC_OUTPUT_H
#define SHADEPROC_OUTPUT_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/*
 * Registered with on_exit(check_output, NULL) first thing in main.  As the
 * process ends it makes the final flush itself, and if stdout could not take
 * all that was printed, says so and does not end with 0.  on_exit, unlike
 * atexit, is told the exit status, so a status other than 0 stays as it is.
 *
 * A program that also writes to descriptor 1 past stdio passes, instead of
 * NULL, a volatile sig_atomic_t where such a write that failed leaves its
 * error number, or -1 when it was short (0: none failed).
 */
static void
check_output(int status, void *lost)
{
	static const char context[] =
	    "Je n'arrive pas à écrire sur la sortie standard";
	int past_stdio =
	    lost != NULL ? *static_cast<volatile sig_atomic_t *>(lost) : 0;

	if (fflush(stdout) == EOF)
		perror(context);
	else if (past_stdio > 0)
		fprintf(stderr, "%s: %s\n", context, strerror(past_stdio));
	else if (ferror(stdout) || past_stdio < 0) /* no error number left */
		fprintf(stderr, "%s\n", context);
	else
		return;
	_exit(status != 0 ? status : 1);
}

#endif
