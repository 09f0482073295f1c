// shadeproc check: a learner's transcript typed in a sandbox, and what it
// says of it.
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isolation.h"
#include "running.h"

using namespace shadeproc;

namespace {

struct Check {
	const char *name;
	std::vector<std::string> args; // after "check --pace 0.2"
	const char *file;	       // pred.txt's text, if any
	int status;
	const char *out; // standard output, whole
	const char *err; // what standard error begins with
};

const Check checks[] = {
    // The ids written 4711, 4712, ... stand for the run's; the shell is
    // PID 1 of the sandbox.
    {.name = "AMatchingPrediction",
	.args = {"pred.txt"},
	.file = "What waitchain prints, as I predict it:\n"
		"\n"
		"$ echo $$\n"
		"1\n"
		"$ waitchain\n"
		"Exemple d'utilisation de la fonction fork() avec wait()\n"
		"PID 4712: Je suis le processus enfant, l'ID de mon parent est "
		"4711.\n"
		"PID 4713: Je suis le processus petit enfant, l'ID de mon "
		"parent est 4712.\n"
		"PID 4711: Je suis le processus parent, l'ID de mon enfant est "
		"4712.\n"
		"\n"
		"$ touch /tmp/mine; ls /tmp/mine\n"
		"/tmp/mine\n"
		"\n"
		"<!-- any order -->\n"
		"$ ( (sleep 0.5; echo deux) & echo un; wait )\n"
		"deux\n"
		"un\n",
	.status = 0,
	.out = "pred.txt: 4 commands, each printed what was expected\n",
	.err = ""},
    {.name = "AWrongPrediction",
	.args = {"pred.txt"},
	.file = "$ echo un; echo deux\n"
		"un\n"
		"trois\n"
		"$ true\n",
	.status = 1,
	.out = "pred.txt:1: $ echo un; echo deux\n"
	       "--- expected\n"
	       "+++ printed\n"
	       " un\n"
	       "-trois\n"
	       "+deux\n"
	       "pred.txt: 1 of 2 commands printed something else\n",
	.err = ""},
    {.name = "WithoutASandbox",
	.args = {"--no-sandbox", "pred.txt"},
	.file = "$ echo $$ > /dev/null; echo un\n"
		"un\n",
	.status = 0,
	.out = "pred.txt: 1 command, each printed what was expected\n",
	.err = "shadeproc check: warning: no sandbox: "},
    {.name = "AFileWithoutCommands",
	.args = {"pred.txt"},
	.file = "un\ndeux\n",
	.status = 2,
	.out = "",
	.err = "shadeproc check: pred.txt: no transcript in it"},
    {.name = "NoSuchFile",
	.args = {"absent.txt"},
	.file = nullptr,
	.status = 2,
	.out = "",
	.err = "shadeproc check: absent.txt: No such file or directory\n"},
    {.name = "NoFile",
	.args = {},
	.file = nullptr,
	.status = 2,
	.out = "",
	.err = "shadeproc check: no FILE and no --page\nUsage: "},
    // The page's own transcript starts a daemon in a sandbox of its own.
    // Named with its section: plain shadeproc is shadeproc(1), as for man.
    {.name = "APage",
	.args = {"--page", "shadeproc.7"},
	.file = nullptr,
	.status = 0,
	.out = "shadeproc.7: 1 command, each printed what was expected\n",
	.err = ""},
    {.name = "NoSuchPage",
	.args = {"--page", "absent"},
	.file = nullptr,
	.status = 2,
	.out = "",
	.err = "shadeproc check: no manual page absent\n"},
};

class CheckCommand : public InPrivateTmp<testing::TestWithParam<Check>> {};

TEST_P(CheckCommand, SaysWhereTheRunDiffers)
{
	const Check &c = GetParam();
	TempDir dir;
	// As root, the sandbox's shell is nobody, who must be let in.
	chmod(dir.path().c_str(), 0755);
	if (c.file != nullptr)
		write_file(dir / "pred.txt", c.file);
	Launch l(bin("shadeproc"));
	l.args = {"check", "--pace", "0.2"};
	l.args.insert(l.args.end(), c.args.begin(), c.args.end());
	// The pages as installed, compressed, whatever the build's layout.
	std::filesystem::create_directories(dir / "man/man7");
	command_output("gzip -9n < " SHADEPROC_SOURCE_TREE "/man/shadeproc.7 > " +
	    dir / "man/man7/shadeproc.7.gz");
	l.env = {std::string("PATH=") + SHADEPROC_BIN_DIR + ":" + getenv("PATH"),
	    "MANPATH=" + dir / "man"};
	Fd cwd(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	l.cwd_fd = cwd.get();
	Result run = run_redirected(l, 60);

	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err.substr(0, std::string(c.err).size()), c.err) << run.err;
	EXPECT_EQ(describe(run.status), "exit " + std::to_string(c.status));
	// The sandbox's /tmp is its own.
	EXPECT_FALSE(std::filesystem::exists("/tmp/mine"));
}

INSTANTIATE_TEST_SUITE_P(Checks, CheckCommand, testing::ValuesIn(checks), by_name);

} // namespace
