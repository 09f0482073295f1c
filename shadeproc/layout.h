// What the text and the picture of a timeline both draw: which column each
// lane takes, and how a lane looks between its events.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "trace.h"

namespace shadeproc {

// The lanes that have a column of their own, in the order they appeared;
// the others, beyond what fits, share one last column.
struct Columns {
	std::vector<pid_t> own;
	size_t folded = 0; // lanes in the last column
	std::map<pid_t, size_t> of;

	size_t count() const { return own.size() + (folded > 0 ? 1 : 0); }
	bool is_folded(pid_t pid) const
	{
		auto c = of.find(pid);
		return c != of.end() && c->second == own.size();
	}
};

// How many lanes the shared column holds, as its heading gives it: "(12)".
std::string folded_count(const Columns &c);

// At most fit columns (at least 1), the last one shared if need be.
Columns fold_lanes(const Timeline &t, size_t fit);

// How the lane of a process looks between its events.
enum class Look { none, running, blocked, zombie };

class Looks {
public:
	explicit Looks(const Timeline &t);
	// How each lane looks after e.
	void after(const Event &e);
	Look of(pid_t pid) const;
	// A column's look: its lane's, or the liveliest of the lanes it folds.
	Look of_column(const Columns &c, size_t column) const;

private:
	std::map<pid_t, Look> look_;
};

} // namespace shadeproc
