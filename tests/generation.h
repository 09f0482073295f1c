// The generation lines of waitchain and driftree, as the tests expect them.
#pragma once

#include <string>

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

// The leading id of a generation line, or -1.
inline pid_t
own_id(const std::string &line)
{
	if (line.rfind("PID ", 0) != 0)
		return -1;
	return std::stoi(line.substr(4));
}

} // namespace shadeproc
