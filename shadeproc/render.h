// A timeline drawn: as text in lanes, one column per process with time going
// down, or as an SVG picture of the same.
#pragma once

#include <string>

#include "trace.h"

namespace shadeproc {

// What an event says, in at most width characters (0: whole).
std::string describe(const Event &e, size_t width = 0);

// Plain text, width characters wide at most when the lanes leave room: 72
// leaves room for the indent of a manual page or a quotation.
std::string text_timeline(const Timeline &t, size_t width = 72);

// A standalone SVG document.
std::string svg_timeline(const Timeline &t, const std::string &title);

} // namespace shadeproc
