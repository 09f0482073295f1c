// The lines the programs print, as the tests expect them: lineage's, the
// generation lines of waitchain and driftree, reapnote's, and the reports
// that several programs make.
#pragma once

#include <string>
#include <vector>

#include "running.h"

namespace shadeproc {

using Lines = std::vector<std::string>;

// lineage's, a group of lines at a time.
inline Lines
child_intro(pid_t root, pid_t child)
{
	return {"Processus Enfant", "PID Enfant " + std::to_string(child),
	    "PID Parent " + std::to_string(root)};
}

inline Lines
grandchild_intro(pid_t child, pid_t grandchild)
{
	return {"Processus Petit Enfant",
	    "PID Petit Enfant " + std::to_string(grandchild),
	    "PID Parent-Enfant " + std::to_string(child)};
}

inline Lines
child_report(pid_t child, pid_t grandchild, const std::string &how)
{
	return {"Processus Parent",
	    "PID Petit Enfant " + std::to_string(grandchild),
	    "PID Parent-Enfant " + std::to_string(child),
	    "Mon processus petit enfant " + how};
}

inline Lines
root_report(pid_t root, pid_t child, const std::string &how)
{
	return {"Processus Parent", "PID Enfant " + std::to_string(child),
	    "PID Parent " + std::to_string(root), "Mon processus enfant " + how};
}

inline Lines
join(std::initializer_list<Lines> parts)
{
	Lines all;
	for (const auto &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

inline const std::string returned_1 = "s'est terminé avec le code de retour: 1";
inline const std::string returned_2 = "s'est terminé avec le code de retour: 2";

// waitchain's and driftree's.
inline std::string
parent_line(pid_t self, pid_t child)
{
	return "PID " + std::to_string(self) +
	    ": Je suis le processus parent, l'ID de mon enfant est " +
	    std::to_string(child) + ".";
}

inline std::string
child_line(pid_t self, pid_t parent)
{
	return "PID " + std::to_string(self) +
	    ": Je suis le processus enfant, l'ID de mon parent est " +
	    std::to_string(parent) + ".";
}

inline std::string
grandchild_line(pid_t self, pid_t parent)
{
	return "PID " + std::to_string(self) +
	    ": Je suis le processus petit enfant, l'ID de mon parent est " +
	    std::to_string(parent) + ".";
}

// The leading id of a generation line.
inline pid_t
own_id(const std::string &line)
{
	return id_after(line, "PID ");
}

inline const std::string driftree_banner =
    "Exemple d'utilisation de la fonction fork()";
inline const std::string waitchain_banner =
    "Exemple d'utilisation de la fonction fork() avec wait()";

// What driftree leaves in a file: each process's buffer, written at its exit,
// with what it inherited at its fork.  The other ids come from the lines.
inline std::vector<std::string>
driftree_file(pid_t root, const std::vector<std::string> &lines)
{
	if (lines.size() != 7)
		return {"seven lines"};
	pid_t child = own_id(lines[3]), grandchild = own_id(lines[6]);
	const std::string &banner = driftree_banner;
	return {banner, parent_line(root, child), banner, child_line(child, root),
	    banner, child_line(child, root), grandchild_line(grandchild, child)};
}

// reapnote's.
inline std::string
reapnote_parent(pid_t p)
{
	return "Le PID du Parent est " + std::to_string(p);
}

inline std::string
reapnote_child(pid_t p)
{
	return "Enfant en exécution " + std::to_string(p);
}

inline std::string
reapnote_handler(pid_t p)
{
	return "signal 17 reçu du processus ayant le PID " + std::to_string(p) + ".";
}

// The reports of a refused fork, and of output that could not be written,
// with the error number where one is left.
inline const std::string again = "Resource temporarily unavailable";
inline const std::string no_fork = "fork: " + again;
inline const std::string fork_report =
    again + ": Une erreur s'est produite avec fork()";
inline const std::string output_lost =
    "Je n'arrive pas à écrire sur la sortie standard";
inline const std::string no_room_for_output =
    output_lost + ": No space left on device";

} // namespace shadeproc
