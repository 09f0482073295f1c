// A timeline drawn: as text in lanes, one column per process with time going
// down, or as an SVG picture of the same.
#pragma once

#include <string>

#include "describe.h"
#include "trace.h"

namespace shadeproc {

// Plain text, width characters wide at most: 72 leaves room for the indent
// of a manual page or a quotation.  Lanes beyond what the width holds
// share the last column.
std::string text_timeline(const Timeline &t, size_t width = 72);

// A standalone SVG document.
std::string svg_timeline(const Timeline &t, const std::string &title);

} // namespace shadeproc
