// What waitchain and driftree share: a refused first fork.
#include <string>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "failures.h"
#include "running.h"

using namespace shadeproc;

namespace {

// Runs each program with its first fork refused, once on a terminal and once redirected, and
// checks the text, its order and the exit status.
struct Chain {
	const char *program;
	std::string banner;
};

// GoogleTest finds this by argument-dependent lookup and names the program instead of dumping
// bytes.
void
PrintTo(const Chain &c, std::ostream *os)
{
	*os << c.program;
}

class FirstForkRefused : public testing::TestWithParam<Chain> {};

TEST_P(FirstForkRefused, ReportsAndEndsWith13)
{
	const Chain &c = GetParam();
	Launch launch(bin(c.program));
	auto limited = limit_forks(launch, 1);
	SHADEPROC_REQUIRE(limited, limited.why());

	Result pty = run_on_pty(launch);
	// On a terminal stdout is line-buffered, so the banner precedes the report.
	EXPECT_EQ(pty.out, c.banner + "\n" + fork_report + "\n");
	EXPECT_EQ(describe(pty.status), "exit 13");

	// Redirected, the banner is written only at the exit, after the report.
	Result file = run_redirected(launch);
	EXPECT_EQ(file.err, fork_report + "\n");
	EXPECT_EQ(file.out, c.banner + "\n");
	EXPECT_EQ(describe(file.status), "exit 13");
}

INSTANTIATE_TEST_SUITE_P(Chains, FirstForkRefused,
    testing::Values(Chain{"waitchain",
			"Exemple d'utilisation de la fonction fork() avec wait()"},
	Chain{"driftree", driftree_banner}),
    [](const testing::TestParamInfo<Chain> &info) {
	    // Test names take only letters, digits and underscores; a hyphenated program would need
	    // mapping.
	    return std::string(info.param.program);
    });

} // namespace
