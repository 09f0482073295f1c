// What is built and installed: programs that need libc alone, and the object
// module main.o that driftree is linked from.
#include <sys/wait.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "running.h"

using namespace shadeproc;

namespace {

// Runs the toolchain's own programs on the build's results and compares their text output with
// exact sets of names. The parameterized test reads the dynamic section of each listed program.
// The module tests parse nm output through one helper, which serves both main.o and the C
// library's files, so undefined names on one side can be looked up among definitions on the other.
// The last test links main.o again with the C compiler and runs the result.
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
		// "[libc.so.6]" gives "libc.so.6". With no brackets both finds return npos, the arithmetic
		// wraps to substr(0, npos), and the whole line enters the set and fails the comparison.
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
		// An undefined symbol has no value or size: those extractions fail, the strings stay
		// empty, and the symbol is still kept.
		fields >> s.name >> s.type >> value >> s.size;
		all.push_back(s);
	}
	return all;
}

// What the C library defines, as the compiler links it: each file that its
// libc.so names (a linker script: libc.so.6, libc_nonshared.a, the dynamic
// loader), or that file itself.
std::set<std::string>
c_library_symbols()
{
	std::string libc = command_output(
	    std::string(SHADEPROC_CC) + " -print-file-name=libc.so");
	if (!libc.empty() && libc.back() == '\n')
		libc.pop_back();
	std::vector<std::string> files;
	std::string text = read_file(libc);
	// The octal escape ends after three digits; in a hexadecimal one, the E would be read as
	// another digit.
	if (text.rfind("\177ELF", 0) == 0) {
		files.push_back(libc);
	} else {
		std::regex path("/[^ ()\n]+");
		for (auto it = std::sregex_iterator(text.begin(), text.end(), path);
		     it != std::sregex_iterator(); ++it)
			files.push_back(it->str());
	}
	std::set<std::string> defined;
	for (const auto &file : files) {
		// Shared libraries are read through their dynamic table, which static archives lack.
		bool shared = file.find(".so") != std::string::npos;
		// Archive member headings end in a colon and are skipped. Version suffixes are cut,
		// "printf@@V" to "printf", because main.o refers to plain names.
		for (const auto &s : symbols(file,
			 shared ? "-D --defined-only" : "--defined-only 2>/dev/null"))
			if (!s.name.empty() && s.type != 'U' && s.name.back() != ':')
				defined.insert(s.name.substr(0, s.name.find('@')));
	}
	return defined;
}

TEST(ObjectModule, DefinesMainAloneAndNeedsOnlyTheCLibrary)
{
	std::vector<Symbol> all = symbols(bin("main.o"));
	ASSERT_FALSE(all.empty());
	std::set<std::string> global, undefined;
	for (const auto &s : all) {
		// U must be tested first, being upper case as well; w, v and u are lower case yet not
		// local.
		if (s.type == 'U')
			undefined.insert(s.name);
		else if (isupper(s.type) || s.type == 'w' || s.type == 'v' ||
		    s.type == 'u')
			global.insert(s.name + " " + s.type);
	}
	EXPECT_EQ(global, std::set<std::string>{"main T"});
	std::set<std::string> libc = c_library_symbols();
	// Without this stop, a failed read would blame main.o for every name it uses.
	ASSERT_TRUE(libc.count("printf") && libc.count("fork"))
	    << "the C library's symbols were not read";
	for (const auto &name : undefined)
		EXPECT_TRUE(libc.count(name))
		    << "main.o refers to " << name
		    << ", which the C library does not define";
}

TEST(ObjectModule, IsDriftreesOnlySource)
{
	// What the build links driftree from: main.o, and nothing else that
	// could hold another main.
	EXPECT_EQ(std::string(SHADEPROC_DRIFTREE_SOURCES), bin("main.o"));
}

TEST(ObjectModule, LinksWithThePlainCDriverIntoDriftree)
{
	TempDir dir;
	int status;
	command_output(std::string(SHADEPROC_CC) + " -o " + dir / "prog" + " " +
		bin("main.o"),
	    &status);
	// No extra libraries are named, so a reference outside the driver's defaults fails here,
	// before the run.
	ASSERT_EQ(describe(status), "exit 0");

	Result run = run_redirected(Launch(dir / "prog"));
	std::vector<std::string> lines = run.texts();
	EXPECT_EQ(lines, driftree_file(run.pid, lines)) << run.out;
	EXPECT_EQ(describe(run.status), "exit 0");
}

} // namespace
