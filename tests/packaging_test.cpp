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

// Where an installed tree holds a page: share/man/man1/lineage.1.gz.
std::string
installed_page(const std::string &page)
{
	return "share/man/man" + page.substr(page.rfind('.') + 1) + "/" + page +
	    ".gz";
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

INSTANTIATE_TEST_SUITE_P(All, ManualPage, testing::ValuesIn(manual_pages()),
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

// The C and C++ compilers of the build under test, for a build of its own.
std::string
compilers()
{
	return std::string(" -DCMAKE_C_COMPILER=") + SHADEPROC_CC +
	    " -DCMAKE_CXX_COMPILER=" + SHADEPROC_CXX;
}

// Runs a shell command in dir; its output with its standard error, and its
// wait status in status.
std::string
run_in(const std::string &dir, const std::string &command, int *status)
{
	return command_output("cd '" + dir + "' && " + command + " 2>&1", status);
}

// What an install under a prefix holds, from the build whose bin dir is
// build_bin.
void
expect_installed_tree(const std::string &prefix, const std::string &build_bin)
{
	for (const char *p : programs)
		EXPECT_TRUE(is_file(prefix + "/bin/" + p, S_IXUSR)) << p;
	for (const auto &page : manual_pages())
		EXPECT_EQ(
		    command_output("zcat " + prefix + "/" + installed_page(page)),
		    read_file(std::string(SHADEPROC_SOURCE_DIR) + "/man/" + page))
		    << page;
	const std::string doc = prefix + "/share/doc/shadeproc/";
	for (const char *file : {"README.md", "LICENSE", "changelog.gz"})
		EXPECT_TRUE(is_file(doc + file)) << file;
	EXPECT_EQ(read_file(doc + "LICENSE"),
	    read_file(std::string(SHADEPROC_SOURCE_DIR) + "/LICENSE"));
	// The Debian package's form of the licence is the package's alone.
	EXPECT_FALSE(is_file(doc + "copyright"));
	EXPECT_TRUE(is_file(prefix + "/lib/shadeproc/main.o"));
	EXPECT_EQ(read_file(prefix + "/lib/shadeproc/main.o"),
	    read_file(build_bin + "/main.o"));
}

TEST(Install, PutsProgramsPagesReadmeAndTheObjectModuleInPlace)
{
	TempDir dir;
	int status;
	std::string out = command_output(std::string(SHADEPROC_CMAKE) +
		" --install " + SHADEPROC_PROJECT_DIR + " --config " +
		SHADEPROC_CONFIG + " --prefix " + dir.path() + " 2>&1",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << out;
	expect_installed_tree(dir.path(), SHADEPROC_BIN_DIR);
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

// The README's path, typed as written in a scratch directory: the quick
// start builds the programs alone, installing under a prefix follows, and
// so does the package, which builds what it holds and no test.
TEST(Readme, QuickStartThenInstallThenPackage)
{
	SHADEPROC_REQUIRE(
	    !on_path("dpkg-shlibdeps").empty(), "dpkg-dev is not installed");
	TempDir scratch;
	const std::string cmake = SHADEPROC_CMAKE;
	int status;
	std::string out = run_in(scratch.path(),
	    cmake + " -S " + SHADEPROC_SOURCE_DIR + " -B build" + compilers() +
		" && " + cmake + " --build build --target programs",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << out;

	out = run_in(scratch.path(),
	    cmake + " --install build --prefix " + scratch / "prefix", &status);
	ASSERT_EQ(describe(status), "exit 0") << out;
	expect_installed_tree(scratch / "prefix", scratch / "build/bin");

	out = run_in(scratch.path(),
	    std::string(SHADEPROC_CPACK) +
		" --config build/CPackConfig.cmake -B build",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << out;
	EXPECT_NE(command_output("ls " + scratch / "build/shadeproc_1.0.0_*.deb"), "")
	    << out;
	// Not one test was compiled: no object of the tests' support either.
	EXPECT_EQ(command_output("find " + scratch / "build" +
		      " -name '*_test' -o -name 'libshadeproc_support.a'"),
	    "");
}

// The package as a distribution builds it: with dpkg-buildflags and every
// hardening feature it knows.
TEST(DebianPackage, HoldsTheInstalledTreeHardenedWithDerivedDependencies)
{
	SHADEPROC_REQUIRE(!on_path("dpkg-deb").empty() &&
		!on_path("dpkg-shlibdeps").empty() &&
		!on_path("dpkg-buildflags").empty(),
	    "dpkg-dev is not installed");
	TempDir dir;
	int status;
	auto flags = [](const char *which) {
		std::string f = command_output(
		    std::string("DEB_BUILD_MAINT_OPTIONS=hardening=+all "
				"dpkg-buildflags --get ") +
		    which);
		return f.substr(0, f.find('\n'));
	};
	const std::string cppflags = flags("CPPFLAGS");
	std::string out = run_in(dir.path(),
	    std::string(SHADEPROC_CMAKE) + " -S " + SHADEPROC_SOURCE_DIR +
		" -B build -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" +
		compilers() + " '-DCMAKE_C_FLAGS=" + cppflags + " " +
		flags("CFLAGS") + "' '-DCMAKE_CXX_FLAGS=" + cppflags + " " +
		flags("CXXFLAGS") +
		"' '-DCMAKE_EXE_LINKER_FLAGS=" + flags("LDFLAGS") + "'",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << out;
	out = run_in(dir.path(),
	    std::string(SHADEPROC_CPACK) +
		" -G DEB --config build/CPackConfig.cmake -B " + dir / "out",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << out;
	std::string deb = command_output("ls " + dir / "out/*.deb");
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
	for (const char *p : programs)
		EXPECT_NE(contents.find(std::string("./usr/bin/") + p + "\n"),
		    std::string::npos)
		    << p;
	for (const auto &page : manual_pages())
		EXPECT_NE(contents.find("./usr/" + installed_page(page) + "\n"),
		    std::string::npos)
		    << page;
	EXPECT_NE(contents.find("./usr/lib/shadeproc/main.o\n"), std::string::npos)
	    << contents;
	for (const char *file : {"doc/shadeproc/examples/trees/lineage.cpp",
		 "doc/shadeproc/examples/variations/lineage-zombie.diff"})
		EXPECT_NE(contents.find(std::string("./usr/share/") + file + "\n"),
		    std::string::npos)
		    << file;
	for (const char *doc : {"README.md", "copyright", "changelog.gz"})
		EXPECT_NE(contents.find(std::string("./usr/share/doc/shadeproc/") +
			      doc + "\n"),
		    std::string::npos)
		    << doc;
	EXPECT_EQ(contents.find("/LICENSE"), std::string::npos) << contents;

	// The object module in the package still links: it keeps main.
	std::string tree = dir / "tree";
	command_output("dpkg-deb -x " + deb + " " + tree, &status);
	ASSERT_EQ(describe(status), "exit 0");
	std::string linked = command_output(std::string(SHADEPROC_CC) + " -o " +
		dir / "prog" + " " + tree + "/usr/lib/shadeproc/main.o 2>&1",
	    &status);
	EXPECT_EQ(describe(status), "exit 0") << linked;

	// Position-independent, stack-protected, fortified, read-only
	// relocations, immediate binding: each program, each feature that
	// dpkg-buildflags asks for here (control-flow protection is not one).
	// -fstack-protector-strong guards only a function that has a local
	// array or a local whose address is taken: a program with none has no
	// canary to find, though every compile had the flag.
	SHADEPROC_REQUIRE(!on_path("hardening-check").empty(),
	    "hardening-check (package devscripts) is not installed");
	std::string compiles = read_file(dir / "build/compile_commands.json");
	size_t commands = 0, protected_commands = 0;
	for (const auto &line : split_lines(compiles))
		if (line.find("\"command\":") != std::string::npos) {
			commands++;
			protected_commands +=
			    line.find(" -fstack-protector-strong ") !=
				std::string::npos &&
			    line.find("-fno-stack-protector") == std::string::npos;
		}
	EXPECT_GT(commands, 0u) << compiles;
	EXPECT_EQ(protected_commands, commands) << compiles;
	for (const char *p : programs) {
		std::string report = command_output("hardening-check "
						    "--nocfprotection "
						    "--nostackprotector " +
			tree + "/usr/bin/" + p + " 2>&1",
		    &status);
		EXPECT_EQ(describe(status), "exit 0") << report;
		for (const char *feature : {"Position Independent Executable: yes",
			 "Fortify Source functions: yes",
			 "Read-only relocations: yes", "Immediate binding: yes"})
			EXPECT_NE(report.find(feature), std::string::npos)
			    << p << ": " << report;
		EXPECT_TRUE(std::regex_search(report,
		    std::regex("Stack protected: (yes|no, not found!)")))
		    << p << ": " << report;
	}

	// What a distribution checks: no error and no warning.  Its files
	// stay in the test's own directory.
	SHADEPROC_REQUIRE(!on_path("lintian").empty(), "lintian is not installed");
	const std::string lintian_tmp = dir / "lintian-tmp";
	ASSERT_EQ(mkdir(lintian_tmp.c_str(), 0700), 0);
	std::string report = command_output(
	    "TMPDIR=" + lintian_tmp + " lintian " + deb + " 2>/dev/null", &status);
	EXPECT_EQ(report, "");
	EXPECT_EQ(describe(status), "exit 0") << report;
}

// Included by another project with add_subdirectory, it takes none of that
// project's names, cache, package or tests.
TEST(Subproject, LeavesItsParentItsOwnNamesCachePackageAndTests)
{
	TempDir dir;
	write_file(dir / "CMakeLists.txt",
	    std::string("cmake_minimum_required(VERSION 3.25)\n"
			"project(parent VERSION 9.8.7 LANGUAGES C CXX)\n"
			"enable_testing()\n"
			"add_custom_target(documents ALL)\n"
			"add_custom_target(programs)\n"
			"add_custom_target(compress)\n"
			"set(GZIP parent-gzip)\n"
			"add_subdirectory(") +
		SHADEPROC_SOURCE_DIR +
		" shadeproc)\n"
		"add_test(NAME parent_test COMMAND true)\n"
		"set(CPACK_PACKAGE_NAME parent)\n"
		"include(CPack)\n");
	int status;
	std::string out = run_in(dir.path(),
	    std::string(SHADEPROC_CMAKE) + " -S . -B build" + compilers(),
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << out;
	out = run_in(dir.path(),
	    std::string(SHADEPROC_CMAKE) + " --build build", &status);
	ASSERT_EQ(describe(status), "exit 0") << out;
	for (const char *p : programs)
		EXPECT_TRUE(is_file(dir / "build/shadeproc/bin/" + p, S_IXUSR))
		    << p;

	std::string cache = read_file(dir / "build/CMakeCache.txt");
	EXPECT_NE(cache.find("\nCMAKE_BUILD_TYPE:STRING=\n"), std::string::npos)
	    << "the parent's build type was set";
	std::string config = read_file(dir / "build/CPackConfig.cmake");
	EXPECT_NE(config.find("set(CPACK_PACKAGE_NAME \"parent\")"),
	    std::string::npos);
	EXPECT_NE(config.find("set(CPACK_PACKAGE_VERSION \"9.8.7\")"),
	    std::string::npos);
	// Nothing of this project's package settings (its files are the
	// parent's to package: CPACK_COMPONENTS_ALL names their components).
	for (const char *ours : {"demonstrate Unix processes",
		 "shadeproc maintainers", "CPackOptions.cmake"})
		EXPECT_EQ(config.find(ours), std::string::npos) << ours;

	out = run_in(dir.path(),
	    std::string(SHADEPROC_CTEST) + " --test-dir build -N", &status);
	EXPECT_NE(out.find("Test #1: parent_test\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Total Tests: 1\n"), std::string::npos) << out;
}

} // namespace
