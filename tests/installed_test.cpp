// What is built and installed: programs that need libc alone, and the object
// module main.o that driftree is linked from.
#include <sys/wait.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "running.h"

using namespace shadeproc;

namespace {

class Program : public testing::TestWithParam<const char *> {};

TEST_P(Program, NeedsOnlyLibc)
{
	int status;
	std::string dynamic = command_output(std::string(SHADEPROC_READELF) +
		" -d " + bin(GetParam()) + " | grep NEEDED",
	    &status);
	std::set<std::string> needed;
	for (const auto &line : split_lines(dynamic)) {
		auto open = line.find('['), close = line.find(']');
		needed.insert(line.substr(open + 1, close - open - 1));
	}
	EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"}) << dynamic;
}

INSTANTIATE_TEST_SUITE_P(All, Program, testing::ValuesIn(programs),
    [](const testing::TestParamInfo<const char *> &info) {
	    return std::string(info.param);
    });

struct Symbol {
	std::string name;
	char type;
	std::string size;
};

// nm's portable output: name, type, value, size.
std::vector<Symbol>
symbols(const std::string &file, const std::string &flags = "")
{
	std::vector<Symbol> all;
	std::istringstream in(command_output(
	    std::string(SHADEPROC_NM) + " -P " + flags + " " + file));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		Symbol s;
		std::string value;
		fields >> s.name >> s.type >> value >> s.size;
		all.push_back(s);
	}
	return all;
}

TEST(ObjectModule, DefinesMainAloneAndNeedsOnlyTheCLibrary)
{
	const std::set<std::string> allowed = {"puts", "fork", "sleep", "getpid",
	    "getppid", "printf", "errno", "__errno_location", "strerror",
	    "fprintf", "stderr", "exit", "__printf_chk", "__fprintf_chk",
	    // the last word on standard output
	    "on_exit", "fflush", "ferror", "perror", "stdout", "_exit"};
	std::vector<Symbol> all = symbols(bin("main.o"));
	ASSERT_FALSE(all.empty());
	std::set<std::string> global, undefined;
	for (const auto &s : all) {
		if (s.type == 'U')
			undefined.insert(s.name);
		else if (isupper(s.type) || s.type == 'w' || s.type == 'v' ||
		    s.type == 'u')
			global.insert(s.name + " " + s.type);
	}
	EXPECT_EQ(global, std::set<std::string>{"main T"});
	for (const auto &name : undefined)
		EXPECT_TRUE(allowed.count(name)) << "main.o refers to " << name;
}

TEST(ObjectModule, IsTheCodeDriftreeRuns)
{
	auto main_of = [](const std::string &file) {
		for (const auto &s : symbols(file, "--defined-only"))
			if (s.name == "main")
				return s.size;
		return std::string("none");
	};
	EXPECT_EQ(main_of(bin("main.o")), main_of(bin("driftree")));
}

TEST(ObjectModule, LinksWithThePlainCDriverIntoDriftree)
{
	TempDir dir;
	int status;
	command_output(std::string(SHADEPROC_CC) + " -o " + dir / "prog" + " " +
		bin("main.o"),
	    &status);
	ASSERT_EQ(describe(status), "exit 0");

	Result run = run_redirected(Launch(dir / "prog"));
	std::vector<std::string> lines = run.texts();
	EXPECT_EQ(lines, driftree_file(run.pid, lines)) << run.out;
	EXPECT_EQ(describe(run.status), "exit 0");
}

} // namespace
