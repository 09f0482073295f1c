// The test programs' main: each case in a sandbox of its own (see
// confinement.h).
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "confinement.h"

namespace {

// Leaves each skipped case's reason in a file of SHADEPROC_SKIPPED_DIR (or
// of the directory that variable names in the environment), named after
// the case, for the test command's last lines (tests/Skipped.cmake): ctest
// itself counts a skip as a pass.  Run by hand, where ctest has not made
// that directory, a case leaves nothing.
class SkipRecorder : public testing::EmptyTestEventListener {
	void OnTestEnd(const testing::TestInfo &info) override
	{
		if (!info.result()->Skipped())
			return;
		std::string why;
		for (int i = 0; i < info.result()->total_part_count(); i++)
			if (info.result()->GetTestPartResult(i).skipped())
				why = info.result()->GetTestPartResult(i).message();
		std::string name =
		    std::string(info.test_suite_name()) + "." + info.name();
		for (char &c : name)
			if (c == '/')
				c = '_';
		const char *dir = getenv("SHADEPROC_SKIPPED_DIR");
		FILE *f = fopen(
		    (std::string(dir != nullptr ? dir : SHADEPROC_SKIPPED_DIR) +
			"/" + name)
			.c_str(),
		    "w");
		if (f != nullptr) {
			fputs(why.c_str(), f);
			fclose(f);
		}
	}
};

} // namespace

int
main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	// Listing runs no case; it is what discovery does at every build.
	if (GTEST_FLAG_GET(list_tests))
		return RUN_ALL_TESTS();
	testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder);
	return shadeproc::run_each_case_apart();
}
