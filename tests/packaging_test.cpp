// The manual pages as groff and mandoc format them.  What an install and
// the package hold is checked by the CMake scripts in packaging/, which
// build the tree again.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "running.h"

using namespace shadeproc;

namespace {

class ManualPage : public testing::TestWithParam<std::string> {};

TEST_P(ManualPage, FormatsWithoutWarnings)
{
	SHADEPROC_REQUIRE(!on_path("groff").empty(), "groff is not installed");
	SHADEPROC_REQUIRE(!on_path("mandoc").empty(), "mandoc is not installed");
	// As the build composes it, with its parts: as it is installed.
	std::string page = std::string(SHADEPROC_MAN_DIR) + "/" + GetParam();
	for (const std::string linter :
	    {"groff -man -Tutf8 -ww -z ", "mandoc -Tlint "}) {
		int status;
		std::string warnings =
		    command_output(linter + page + " 2>&1", &status);
		EXPECT_EQ(warnings, "") << linter;
		EXPECT_EQ(describe(status), "exit 0") << linter;
	}
	// It fits 80 columns, but for a command it shows that is longer.
	for (const auto &line : split_lines(command_output(
		 "groff -man -Tutf8 -rLL=80n -P-cbou " + page + " 2>&1"))) {
		size_t columns = 0;
		for (unsigned char c : line)
			columns += (c & 0xc0) != 0x80;
		size_t text = line.find_first_not_of(' ');
		if (columns > 80) {
			EXPECT_EQ(line.compare(text, 2, "$ "), 0)
			    << columns << " columns: " << line;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(All, ManualPage, testing::ValuesIn(manual_pages()),
    [](const testing::TestParamInfo<std::string> &info) {
	    // shadeproc.1 and shadeproc.7 are two pages.
	    std::string name = info.param;
	    std::replace(name.begin(), name.end(), '.', '_');
	    return name;
    });

} // namespace
