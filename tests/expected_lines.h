// The generation lines of waitchain and driftree, as the tests expect them.
#pragma once

#include <string>
#include <vector>

#include "running.h"

namespace shadeproc {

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

inline const std::string fork_report =
    "Resource temporarily unavailable: Une erreur s'est produite avec fork()";

// The leading id of a generation line.
inline pid_t
own_id(const std::string &line)
{
	return id_after(line, "PID ");
}

inline const std::string driftree_banner =
    "Exemple d'utilisation de la fonction fork()";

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

} // namespace shadeproc
