// What an event says, in words and within a width, and the texts of a run
// made safe to show on a terminal or in a picture.
#pragma once

#include <string>

#include "trace.h"

namespace shadeproc {

// Bytes as a terminal may show them: UTF-8 that prints is kept, and the
// rest escaped as C writes it ("\n", "\033"), byte by byte: controls, C1
// controls, bidirectional overrides and what is not UTF-8.  The result is
// valid UTF-8, one column for each character.
std::string printable(const std::string &bytes);

// Characters, not bytes: the texts are UTF-8.
size_t columns(const std::string &s);

// The first n characters of s.
std::string first_columns(const std::string &s, size_t n);

// What an event says, in at most width characters (0: whole).
std::string describe(const Event &e, size_t width = 0);

} // namespace shadeproc
