// shadeproc check: a learner's transcript typed in a sandbox, and what it
// says of it.
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isolation.h"
#include "match.h"
#include "reader.h"
#include "running.h"

using namespace shadeproc;

namespace {

struct Check {
	const char *name;
	std::vector<std::string> args; // after "check --pace 0.2"
	const char *file;	       // pred.txt's text, if any
	// A page of its own, found as lineage(1) before the suite's.
	const char *page = nullptr;
	bool on_terminal = false; // else output goes to a file
	// PATH reaches the build directory through a link in the current
	// one, as a scratch directory's build may.
	bool linked_build = false;
	int status;
	// Standard output, whole: on a terminal, with standard error.
	const char *out;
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
    {.name = "ABuildThroughALink",
	.args = {"pred.txt"},
	.file = "$ waitchain > /dev/null; echo $?\n0\n",
	.linked_build = true,
	.status = 0,
	.out = "pred.txt: 1 command, which printed what was expected\n",
	.err = ""},
    // /proc prints a tab after "Pid:", which this reads as spaces; the
    // shell's first child is 2.
    {.name = "ACopyOfAPage",
	.args = {"pred.txt"},
	.file = "$ grep ^Pid: /proc/self/status\n"
		"Pid:    4711\n",
	.status = 0,
	.out = "pred.txt: 1 command, which printed what was expected\n",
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
    {.name = "ADifferenceWhereItStands",
	.args = {"pred.txt"},
	.file = "$ echo un\n"
		"un\n"
		"$ echo deux\n"
		"trois\n",
	.status = 1,
	.out = "pred.txt:3: $ echo deux\n"
	       "--- expected\n"
	       "+++ printed\n"
	       "-trois\n"
	       "+deux\n"
	       "pred.txt: 1 of 2 commands printed something else\n",
	.err = ""},
    // The run's ids are shown as the learner numbered them: the child
    // is 4711, so the parent, made before it, is 4710.
    {.name = "IdsAloneDiffer",
	.args = {"pred.txt"},
	.file = "$ lineage | head -n 3\n"
		"Processus Enfant\n"
		"PID Enfant 4711\n"
		"PID Parent 4711\n",
	.status = 1,
	.out = "pred.txt:1: $ lineage | head -n 3\n"
	       "--- expected\n"
	       "+++ printed\n"
	       " Processus Enfant\n"
	       " PID Enfant 4711\n"
	       "-PID Parent 4711\n"
	       "+PID Parent 4710\n"
	       "pred.txt: 1 command, which printed something else\n",
	.err = ""},
    // What follows is never typed, so never compared.
    {.name = "TheShellEnds",
	.args = {"pred.txt"},
	.file = "$ echo un\n"
		"un\n"
		"$ exec true\n"
		"$ echo deux\n"
		"trois\n",
	.status = 1,
	.out = "pred.txt:3: $ exec true\n"
	       "the shell ended there; the command after it was not typed\n"
	       "pred.txt: 1 command, which printed what was expected\n",
	.err = ""},
    {.name = "CommandsNotFound",
	.args = {"pred.txt"},
	.file = "$ nowhere | head -n 1\n"
		"un\n"
		"$ env PATH=/nowhere nowhere\n"
		"$ echo un\n"
		"un\n",
	.status = 2,
	.out = "pred.txt: 1 command, which printed what was expected\n",
	.err = "shadeproc check: pred.txt:1: nowhere: command not found; "
	       "what it printed was not checked\n"
	       "shadeproc check: pred.txt:3: \"env PATH=/nowhere nowhere\" "
	       "exited 127, as for a command not found; what it printed was "
	       "not checked\n"},
    // A prediction for an exercise of a page points to its answer.
    {.name = "AnAnswerOfAPage",
	.args = {"pred.txt"},
	.file = "$ echo 14\n"
		"17\n",
	.page = ".TH LINEAGE 1\n"
		".SH ANSWERS\n"
		".IP 1. 4\n"
		"Fourteen.\n"
		".EX\n"
		"$ echo 14\n"
		"14\n"
		".EE\n",
	.status = 1,
	.out = "pred.txt:1: $ echo 14\n"
	       "--- expected\n"
	       "+++ printed\n"
	       "-17\n"
	       "+14\n"
	       "See lineage(1), ANSWERS, 1.\n"
	       "pred.txt: 1 command, which printed something else\n",
	.err = ""},
    // A line the file does not show has its ids found where a page
    // shows a line of its form: the run's 3 is the second process made.
    {.name = "IdsNamedWhereThePagesShowThem",
	.args = {"pred.txt"},
	.file = "$ lineage > /tmp/out.txt; sed -n 2p /tmp/out.txt\n"
		"Processus Enfant\n",
	.status = 1,
	.out = "pred.txt:1: $ lineage > /tmp/out.txt; sed -n 2p /tmp/out.txt\n"
	       "--- expected\n"
	       "+++ printed\n"
	       "-Processus Enfant\n"
	       "+PID Enfant 4712\n"
	       "pred.txt: 1 command, which printed something else\n",
	.err = ""},
    {.name = "ProgressOnATerminal",
	.args = {"pred.txt"},
	.file = "$ echo un\n"
		"un\n"
		"$ true\n",
	.on_terminal = true,
	.status = 0,
	.out = "\r[1/2] pred.txt:1: $ echo un\033[K"
	       "\r[2/2] pred.txt:3: $ true\033[K"
	       "\r\033[K"
	       "pred.txt: 2 commands, each printed what was expected\n",
	.err = ""},
    // A carriage return and an erase, as a command that shows its
    // progress in place writes them: what the terminal then shows.
    {.name = "WhatATerminalShows",
	.args = {"pred.txt"},
	.file = "$ printf 'un\\rdeux\\rt\\033[K\\n'\n"
		"t\n",
	.status = 0,
	.out = "pred.txt: 1 command, which printed what was expected\n",
	.err = ""},
    // As an editor of another system writes it.
    {.name = "LinesEndingInCRLF",
	.args = {"pred.txt"},
	.file = "$ echo un\r\nun\r\n",
	.status = 0,
	.out = "pred.txt: 1 command, which printed what was expected\n",
	.err = ""},
    {.name = "WithoutASandbox",
	.args = {"--no-sandbox", "pred.txt"},
	.file = "$ echo $$ > /dev/null; echo un\n"
		"un\n",
	.status = 0,
	.out = "pred.txt: 1 command, which printed what was expected\n",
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
    {.name = "ADirectory",
	.args = {"man"},
	.file = nullptr,
	.status = 2,
	.out = "",
	.err = "shadeproc check: man: is a directory\n"},
    // Read whole, it would take every byte the machine has.
    {.name = "NotARegularFile",
	.args = {"/dev/zero"},
	.file = nullptr,
	.status = 2,
	.out = "",
	.err = "shadeproc check: /dev/zero: not a regular file\n"},
    // A file of /proc that a read never ends, as regular as any other.
    {.name = "LongerThanATranscript",
	.args = {"/proc/self/pagemap"},
	.file = nullptr,
	.status = 2,
	.out = "",
	.err = "shadeproc check: /proc/self/pagemap: longer than 1 MiB, which "
	       "no transcript is\n"},
    // Sixty seconds, the most: what follows is read, and has no command.
    {.name = "APaceOfAMinute",
	.args = {"--pace=60", "pred.txt"},
	.file = "un\n",
	.status = 2,
	.out = "",
	.err = "shadeproc check: pred.txt: no transcript in it"},
    {.name = "APaceOfMoreThanAMinute",
	.args = {"--pace", "60.5", "pred.txt"},
	.file = "un\n",
	.status = 2,
	.out = "",
	.err = "shadeproc check: --pace takes seconds from 0 to 60, not "
	       "'60.5'\nUsage: "},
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
	.out = "shadeproc.7: 1 command, which printed what was expected\n",
	.err = ""},
    // Typed where the build tree has no variations, as after the
    // README's quick start, a page's recipe that needs one is left out.
    {.name = "APageWithoutItsVariations",
	.args = {"--page", "lineage"},
	.file = nullptr,
	.page = ".TH LINEAGE 1\n"
		".SH EXAMPLES\n"
		".EX\n"
		"$ echo un\n"
		"un\n"
		".EE\n"
		".EX\n"
		"$ ./build/variations/lineage\\-exec > out.txt\n"
		".EE\n",
	.status = 0,
	.out = "lineage.1:8: not typed: it needs "
	       "build/variations/lineage-exec, which \"cmake --build build "
	       "--target variations\" makes\n"
	       "lineage.1: 1 command, which printed what was expected\n",
	.err = ""},
    // Root's power is not a page's to use, even when root types it.
    {.name = "APageTypedAsAnyone",
	.args = {"--page", "lineage"},
	.file = nullptr,
	.page = ".TH LINEAGE 1\n"
		".SH EXAMPLES\n"
		".EX\n"
		"$ cat /etc/shadow > /dev/null 2>&1; echo $?\n"
		"1\n"
		".EE\n",
	.status = 0,
	.out = "lineage.1: 1 command, which printed what was expected\n",
	.err = ""},
    {.name = "NoSuchPage",
	.args = {"--page", "absent"},
	.file = nullptr,
	.status = 2,
	.out = "",
	.err = "shadeproc check: no manual page absent\n"},
};

void
PrintTo(const Check &c, std::ostream *os)
{
	*os << c.name;
}

class CheckCommand : public InPrivateTmp<testing::TestWithParam<Check>> {};

TEST_P(CheckCommand, SaysWhereTheRunDiffers)
{
	const Check &c = GetParam();
	TempDir dir;
	// As root, the sandbox's shell is nobody, who must be let in.
	chmod(dir.path().c_str(), 0755);
	if (c.file != nullptr)
		write_file(dir / "pred.txt", c.file);
	// A page is typed with the tool's own directory on PATH: that of a copy
	// outside /tmp, so that a page's recipe that mounts a /tmp of its own
	// finds the programs wherever the build tree lies.
	Installed installed;
	Launch l(installed.dir() + "/shadeproc");
	l.args = {"check", "--pace", "0.2"};
	l.args.insert(l.args.end(), c.args.begin(), c.args.end());
	// The pages as installed, compressed, whatever the build's layout.
	std::filesystem::create_directories(dir / "man/man1");
	std::filesystem::create_directories(dir / "man/man7");
	std::vector<std::string> pages = {"man7/shadeproc.7"};
	for (const char *p : programs)
		pages.push_back(std::string("man1/") + p + ".1");
	for (const auto &page : pages)
		command_output("gzip -9n < " SHADEPROC_SOURCE_TREE "/man/" +
		    page.substr(5) + " > " + dir / ("man/" + page) + ".gz");
	if (c.page != nullptr)
		write_file(dir / "man/man1/lineage.1", c.page);
	// The programs in a build directory of their own below /tmp, which
	// the sandbox keeps in sight.
	TempDir build;
	chmod(build.path().c_str(), 0755);
	for (const char *p : programs)
		std::filesystem::copy_file(bin(p), build / p);
	std::string on_path = build.path();
	if (c.linked_build) {
		std::filesystem::create_directory_symlink(
		    build.path(), dir / "build");
		on_path = dir / "build";
	}
	l.env = {
	    "PATH=" + on_path + ":" + getenv("PATH"), "MANPATH=" + dir / "man"};
	Fd cwd(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	l.cwd_fd = cwd.get();
	Result run = c.on_terminal ? run_on_pty(l, 60) : run_redirected(l, 60);

	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err.substr(0, std::string(c.err).size()), c.err) << run.err;
	EXPECT_EQ(describe(run.status), "exit " + std::to_string(c.status));
	// The sandbox's /tmp is its own.
	EXPECT_FALSE(std::filesystem::exists("/tmp/mine"));
}

INSTANTIATE_TEST_SUITE_P(Checks, CheckCommand, testing::ValuesIn(checks), by_name);

// How a transcript reads against what each of its steps printed, as the
// docs test and check compare them.
struct Rule {
	const char *name;
	const char *text; // the transcript, with its note
	std::vector<std::vector<std::string>> printed; // by step
	// The run's ids are given out in order from first up to last (a PID
	// namespace of its own), or 0: in no known order.
	long first, last;
	const char *diff; // each step that differs, its command and its diff
};

const Rule rules[] = {
    {.name = "IdsStandForTheRunsOwn",
	.text = "$ lineage | head -n 3\n"
		"Processus Enfant\nPID Enfant 4712\nPID Parent 4711\n",
	.printed = {{"Processus Enfant", "PID Enfant 3", "PID Parent 2"}},
	.first = 2,
	.last = 5,
	.diff = ""},
    // The diff holds the ids as the comparison did, and names the run's
    // in the text's numbering: the parent came before the child.
    {.name = "OneIdForOneProcessInTheDiffToo",
	.text = "$ lineage | head -n 3\n"
		"Processus Enfant\nPID Enfant 4711\nPID Parent 4711\n",
	.printed = {{"Processus Enfant", "PID Enfant 3", "PID Parent 2"}},
	.first = 2,
	.last = 5,
	.diff = "$ lineage | head -n 3\n"
		" Processus Enfant\n"
		" PID Enfant 4711\n"
		"-PID Parent 4711\n"
		"+PID Parent 4710\n"},
    {.name = "OneProcessForOneId",
	.text = "$ echo 5000 5000\n4711 4712\n",
	.printed = {{"5000 5000"}},
	.first = 0,
	.last = 0,
	.diff = "$ echo 5000 5000\n-4711 4712\n+4711 4711\n"},
    {.name = "FiveDigitsAreNoId",
	.text = "$ echo 47999\n47123\n",
	.printed = {{"47999"}},
	.first = 0,
	.last = 0,
	.diff = "$ echo 47999\n-47123\n+47999\n"},
    {.name = "OneForOneThroughTheTranscript",
	.text = "$ echo 5\n4711\n$ echo 6\n4711\n",
	.printed = {{"5"}, {"6"}},
	.first = 0,
	.last = 0,
	.diff = "$ echo 6\n-4711\n+4712\n"},
    // The grandchild's id given to the child, and the child's to the
    // grandchild: in a PID namespace of its own the run shows which.
    {.name = "InTheOrderTheProcessesAreMade",
	.text = "$ lineage | grep PID | head -n 2\n"
		"PID Enfant 4711\nPID Parent 4712\n",
	.printed = {{"PID Enfant 3", "PID Parent 2"}},
	.first = 2,
	.last = 4,
	.diff = "$ lineage | grep PID | head -n 2\n"
		" PID Enfant 4711\n"
		"-PID Parent 4712\n"
		"+PID Parent 4710\n"},
    {.name = "InNoKnownOrderOneForOneAlone",
	.text = "$ lineage | grep PID | head -n 2\n"
		"PID Enfant 4711\nPID Parent 4712\n",
	.printed = {{"PID Enfant 3", "PID Parent 2"}},
	.first = 0,
	.last = 0,
	.diff = ""},
    {.name = "NeverCountsAProcessNotMade",
	.text = "$ sh -c 'echo $$'\n4713\n",
	.printed = {{"3"}},
	.first = 2,
	.last = 3,
	.diff = "$ sh -c 'echo $$'\n-4713\n+4712\n"},
    {.name = "MayLeaveProcessesOut",
	.text = "$ strace -f -o /dev/null sh -c 'echo $$; (echo $BASHPID)'\n"
		"4711\n4712\n",
	.printed = {{"5", "9"}},
	.first = 2,
	.last = 9,
	.diff = ""},
    {.name = "NoIdBeyondTheLastGivenOut",
	.text = "$ echo 5000\n4711\n",
	.printed = {{"5000"}},
	.first = 2,
	.last = 9,
	.diff = "$ echo 5000\n-4711\n+5000\n"},
    {.name = "ARightAlignedColumnOfIds",
	.text = "$ ps -o pid,comm -p 5,123\n"
		"    PID COMMAND\n   4711 lineage\n   4712 lineage\n",
	.printed = {{"    PID COMMAND", "      5 lineage", "    123 lineage"}},
	.first = 2,
	.last = 200,
	.diff = ""},
    // /proc prints tabs, which a page shows as spaces.
    {.name = "ATabReadsAsAnyBlanks",
	.text = "$ grep -e Pid -e SigIgn /proc/$!/status\n"
		"SigIgn: 0000000000000000\nPid:    4711\n",
	.printed = {{"SigIgn:\t0000000000000000", "Pid:\t5"}},
	.first = 2,
	.last = 5,
	.diff = ""},
    {.name = "SpacesAloneCountAsTheyStand",
	.text = "$ echo 'a b'\na  b\n",
	.printed = {{"a b"}},
	.first = 0,
	.last = 0,
	.diff = "$ echo 'a b'\n-a  b\n+a b\n"},
    {.name = "AnyOrder",
	.text = "<!-- any order -->\n$ x\ndeux\nun\n",
	.printed = {{"un", "deux"}},
	.first = 0,
	.last = 0,
	.diff = ""},
    {.name = "AnyOrderUsesEachLineOnce",
	.text = "<!-- any order -->\n$ x\nx\nx\n",
	.printed = {{"x", "y"}},
	.first = 0,
	.last = 0,
	.diff = "$ x\n x\n-x\n+y\n"},
    {.name = "AnyOrderOneIdForOneProcess",
	.text = "<!-- any order -->\n$ x\na 4711\nb 4711\n",
	.printed = {{"b 6", "a 5"}},
	.first = 0,
	.last = 0,
	.diff = "$ x\n a 4711\n-b 4711\n+b 4712\n"},
    // Read greedily, the first line would take the younger twin.
    {.name = "AnyOrderFindsThePairingTheOrderAllows",
	.text = "<!-- any order -->\n$ reapnote-twins\n"
		"Enfant 4712\nEnfant 4713\n",
	.printed = {{"Enfant 6", "Enfant 5"}},
	.first = 2,
	.last = 6,
	.diff = ""},
    {.name = "MayAlsoPrintWithItsNote",
	.text = "<!-- may also print: tard -->\n$ x\nun\n",
	.printed = {{"un", "tard"}},
	.first = 0,
	.last = 0,
	.diff = ""},
    {.name = "MayAlsoPrintOnlyWithItsNote",
	.text = "$ x\nun\n",
	.printed = {{"un", ""}},
	.first = 0,
	.last = 0,
	.diff = "$ x\n un\n+\n"},
};

void
PrintTo(const Rule &r, std::ostream *os)
{
	*os << r.name;
}

class MatchingRules : public testing::TestWithParam<Rule> {};

TEST_P(MatchingRules, TellWhatDiffers)
{
	const Rule &r = GetParam();
	Reading reading = transcripts_of(r.text, "rule.txt");
	ASSERT_EQ(reading.transcripts.size(), 1U) << reading.error;
	const Transcript &t = reading.transcripts[0];
	std::vector<Typed> typed;
	for (const auto &lines : r.printed)
		typed.push_back(
		    {.printed = lines, .first_pid = r.first, .last_pid = r.last});
	std::string diff;
	for (const auto &d : compare(t, typed)) {
		diff += "$ " + t.steps[d.step].command + "\n";
		for (const auto &line : diff_lines(t, d))
			diff += line + "\n";
	}
	EXPECT_EQ(diff, r.diff);
}

INSTANTIATE_TEST_SUITE_P(
    Matching, MatchingRules, testing::ValuesIn(rules), by_name);

} // namespace
