/*
 * Texts shared by waitchain and driftree.  They have internal linkage, so
 * each entry module holds its own copy and exports nothing but main.
 */

#ifndef SHADEPROC_GENERATION_H
#define SHADEPROC_GENERATION_H

/* Each line takes the printing process's id, then its relative's, as long. */
static const char parent_line[] =
    "PID %ld: Je suis le processus parent, l'ID de mon enfant est %ld.\n";
static const char child_line[] =
    "PID %ld: Je suis le processus enfant, l'ID de mon parent est %ld.\n";
static const char grandchild_line[] =
    "PID %ld: Je suis le processus petit enfant, l'ID de mon parent est %ld.\n";

/* Takes strerror of the fork's error number. */
static const char fork_failure[] = "%s: Une erreur s'est produite avec fork()\n";

#endif
