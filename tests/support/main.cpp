// The test programs' main: every run of cases confined (see sandbox.h).
#include <gtest/gtest.h>

#include "sandbox.h"

int
main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	// Listing runs no case; it is what discovery does at every build.
	if (GTEST_FLAG_GET(list_tests))
		return RUN_ALL_TESTS();
	return shadeproc::run_confined([] { return RUN_ALL_TESTS(); });
}
