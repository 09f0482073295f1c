// What users and packagers get: the installed tree, the manual pages and
// the Debian package.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "running.h"

using namespace shadeproc;

namespace {

// Each program's page, and the way in.
std::vector<std::string>
page_files()
{
	std::vector<std::string> all;
	for (const char *p : programs)
		all.push_back(std::string(p) + ".1");
	all.push_back("shadeproc.7");
	return all;
}

class ManualPage : public testing::TestWithParam<std::string> {};

TEST_P(ManualPage, FormatsWithoutWarnings)
{
	SHADEPROC_REQUIRE(!on_path("groff").empty(), "groff is not installed");
	SHADEPROC_REQUIRE(!on_path("mandoc").empty(), "mandoc is not installed");
	std::string page =
	    std::string(SHADEPROC_SOURCE_DIR) + "/man/" + GetParam();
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

INSTANTIATE_TEST_SUITE_P(All, ManualPage, testing::ValuesIn(page_files()),
    [](const testing::TestParamInfo<std::string> &info) {
	    return info.param.substr(0, info.param.find('.'));
    });

bool
is_file(const std::string &path, mode_t exec = 0)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
	    (st.st_mode & exec) == exec;
}

TEST(Build, WithoutGoogleTestMakesTheProgramsAndSaysWhyTestsAreOff)
{
	const std::string why = "The tests are off: GoogleTest was not found. "
				"The programs build without it; to run the "
				"tests, install it (on Debian: apt-get install "
				"libgtest-dev) and configure again.";
	TempDir dir;
	int status;
	std::string configure = command_output(std::string(SHADEPROC_CMAKE) +
		" -S " + SHADEPROC_SOURCE_DIR + " -B " + dir.path() +
		" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_C_COMPILER=" +
		SHADEPROC_CC + " -DCMAKE_CXX_COMPILER=" + SHADEPROC_CXX + " 2>&1",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << configure;
	EXPECT_NE(configure.find("-- " + why + "\n"), std::string::npos)
	    << configure;
	std::string build = command_output(std::string(SHADEPROC_CMAKE) +
		" --build " + dir.path() + " -j 4 2>&1",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << build;
	for (const char *p : programs)
		EXPECT_TRUE(is_file(dir / "bin/" + p, S_IXUSR)) << p;

	std::string tests = command_output(std::string(SHADEPROC_CTEST) +
		" --test-dir " + dir.path() + " --output-on-failure 2>&1",
	    &status);
	EXPECT_NE(describe(status), "exit 0");
	EXPECT_NE(tests.find(why + "\n"), std::string::npos) << tests;
}

TEST(Install, PutsProgramsPagesReadmeAndTheObjectModuleInPlace)
{
	TempDir dir;
	int status;
	std::string out =
	    command_output(std::string(SHADEPROC_CMAKE) + " --install " +
		    SHADEPROC_BUILD_DIR + " --prefix " + dir.path() + " 2>&1",
		&status);
	ASSERT_EQ(describe(status), "exit 0") << out;

	for (const char *p : programs) {
		EXPECT_TRUE(is_file(dir / "bin/" + p, S_IXUSR)) << p;
		EXPECT_EQ(command_output(
			      "zcat " + dir / "share/man/man1/" + p + ".1.gz"),
		    read_file(std::string(SHADEPROC_SOURCE_DIR) + "/man/" + p + ".1"))
		    << p;
	}
	EXPECT_EQ(command_output("zcat " + dir / "share/man/man7/shadeproc.7.gz"),
	    read_file(std::string(SHADEPROC_SOURCE_DIR) + "/man/shadeproc.7"));
	for (const char *doc : {"README.md", "copyright", "changelog.gz"})
		EXPECT_TRUE(is_file(dir / "share/doc/shadeproc/" + doc)) << doc;
	EXPECT_TRUE(is_file(dir / "lib/shadeproc/main.o"));
	EXPECT_EQ(
	    read_file(dir / "lib/shadeproc/main.o"), read_file(bin("main.o")));
	// A learner's copy of the sources, and the variations to apply to it.
	std::string examples = dir / "share/doc/shadeproc/examples";
	EXPECT_EQ(read_file(examples + "/trees/lineage.cpp"),
	    read_file(std::string(SHADEPROC_SOURCE_DIR) + "/trees/lineage.cpp"));
	SHADEPROC_REQUIRE(!on_path("patch").empty(), "patch is not installed");
	std::string applied = command_output("cd " + examples +
		" && for d in variations/*.diff; do patch -p1 --dry-run "
		"--fuzz=0 -s < $d || echo $d; done 2>&1",
	    &status);
	EXPECT_EQ(applied, "");
}

TEST(DebianPackage, HoldsTheInstalledTreeWithDerivedDependencies)
{
	SHADEPROC_REQUIRE(
	    !on_path("dpkg-deb").empty() && !on_path("dpkg-shlibdeps").empty(),
	    "dpkg-dev is not installed");
	TempDir dir;
	int status;
	std::string out = command_output(std::string(SHADEPROC_CPACK) +
		" -G DEB --config " + SHADEPROC_BUILD_DIR +
		"/CPackConfig.cmake -B " + dir.path() + " 2>&1",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << out;
	std::string deb = command_output("ls " + dir.path() + "/*.deb");
	ASSERT_FALSE(deb.empty()) << out;
	deb.pop_back();

	std::string fields = command_output(
	    "dpkg-deb -f " + deb + " Package Maintainer Description");
	EXPECT_NE(fields.find("Package: shadeproc\n"), std::string::npos) << fields;
	EXPECT_NE(fields.find("Maintainer: shadeproc maintainers <"), std::string::npos)
	    << fields;
	std::string depends = command_output("dpkg-deb -f " + deb + " Depends");
	EXPECT_TRUE(std::regex_match(depends, std::regex("libc6 \\(>= [0-9.]+\\)\n")))
	    << depends;
	EXPECT_NE(
	    fields.find(
		"Description: small programs that demonstrate Unix processes\n "),
	    std::string::npos)
	    << fields;

	std::string contents = command_output("dpkg-deb -c " + deb);
	for (const char *p : programs) {
		EXPECT_NE(contents.find(std::string("./usr/bin/") + p + "\n"),
		    std::string::npos)
		    << p;
		EXPECT_NE(contents.find(std::string("./usr/share/man/man1/") +
			      p + ".1.gz\n"),
		    std::string::npos)
		    << p;
	}
	EXPECT_NE(contents.find("./usr/lib/shadeproc/main.o\n"), std::string::npos)
	    << contents;
	for (const char *file : {"man/man7/shadeproc.7.gz",
		 "doc/shadeproc/examples/trees/lineage.cpp",
		 "doc/shadeproc/examples/variations/lineage-zombie.diff"})
		EXPECT_NE(contents.find(std::string("./usr/share/") + file + "\n"),
		    std::string::npos)
		    << file;
	for (const char *doc : {"README.md", "copyright", "changelog.gz"})
		EXPECT_NE(contents.find(std::string("./usr/share/doc/shadeproc/") +
			      doc + "\n"),
		    std::string::npos)
		    << doc;

	// The object module in the package still links: it keeps main.
	std::string tree = dir / "tree";
	command_output("dpkg-deb -x " + deb + " " + tree, &status);
	ASSERT_EQ(describe(status), "exit 0");
	std::string linked = command_output(std::string(SHADEPROC_CC) + " -o " +
		dir / "prog" + " " + tree + "/usr/lib/shadeproc/main.o 2>&1",
	    &status);
	EXPECT_EQ(describe(status), "exit 0") << linked;

	// What a distribution checks: no error and no warning.
	SHADEPROC_REQUIRE(!on_path("lintian").empty(), "lintian is not installed");
	std::string report =
	    command_output("lintian " + deb + " 2>/dev/null", &status);
	EXPECT_EQ(report, "");
	EXPECT_EQ(describe(status), "exit 0") << report;
}

} // namespace
