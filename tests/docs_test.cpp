// What the README and the manual pages show is what the programs do: every
// transcript they show is run again, in the setting it shows, and compared
// line by line, with the ids the text writes as 4711, 4712, ... standing for
// whatever ids the run had.
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isolation.h"
#include "match.h"
#include "reader.h"
#include "running.h"
#include "session.h"

namespace shadeproc {

void
PrintTo(const Transcript &t, std::ostream *os)
{
	*os << t.where;
}

} // namespace shadeproc

using namespace shadeproc;

namespace {

const std::string source_dir = SHADEPROC_SOURCE_DIR;

// A document, named as the source tree names it: the README, or a page as
// the build composes it from man/ and its parts.
std::string
document(const std::string &file)
{
	if (file.rfind("man/", 0) == 0)
		return read_file(SHADEPROC_MAN_DIR + file.substr(3));
	return read_file(source_dir + "/" + file);
}

// A document, read as the tool reads it.
std::vector<Transcript>
transcripts_in(const std::string &file)
{
	Reading r = transcripts_of(document(file), file);
	EXPECT_EQ(r.error, "");
	return r.transcripts;
}

std::vector<Transcript>
all_transcripts()
{
	std::vector<Transcript> all = transcripts_in("README.md");
	for (const auto &page : manual_pages())
		for (auto &t : transcripts_in("man/" + page))
			all.push_back(t);
	return all;
}

std::vector<Block>
blocks_of(const std::string &page)
{
	std::string error;
	auto blocks = page_blocks(document(page), page, &error);
	EXPECT_EQ(error, "");
	return blocks;
}

// The tools a transcript shows beside the programs, and the variations.
void
require_what_it_runs(const std::vector<Step> &steps)
{
	for (const char *tool : {"strace", "pstree", "stdbuf", "pgrep", "pkill"})
		for (const auto &step : steps)
			if (std::regex_search(step.command,
				std::regex(std::string("(^|[ ;|&($])") + tool + " ")))
				SHADEPROC_REQUIRE(!on_path(tool).empty(),
				    std::string(tool) + " is not installed");
	for (const auto &step : steps)
		if (step.command.find("shadeproc timeline") != std::string::npos)
			SHADEPROC_REQUIRE(!on_path("strace").empty(),
			    "strace is not installed: shadeproc timeline needs it");
	for (const auto &step : steps)
		if (step.command.find("build/variations/") != std::string::npos)
			SHADEPROC_REQUIRE(SHADEPROC_VARIATIONS_BUILT,
			    "patch was not found when the build was configured: "
			    "the variations are not built");
}

// Typed as a reader of the pages types them: in a directory of its own in
// a private /tmp, with the build tree as build/ and the installed object
// module at the build's, as an ordinary user (limits bind), in a shell
// that is PID 1 of its namespace, so that the ids are small and what the
// programs leave behind is adopted by it, as by init.
Session
type_as_reader(const std::vector<Step> &steps, const Pace &pace)
{
	std::vector<std::string> lines;
	for (const auto &step : steps)
		lines.push_back(std::regex_replace(step.command,
		    std::regex("/usr/lib/shadeproc/"),
		    std::string(SHADEPROC_BIN_DIR) + "/"));
	Sandbox sandbox;
	sandbox.as_ordinary_user = true;
	sandbox.links = {{"build", SHADEPROC_BUILD_DIR}};
	sandbox.keep = {SHADEPROC_BUILD_DIR, source_dir};
	Installed installed;
	return type_lines(lines, pace, &sandbox,
	    {"PATH=" + installed.dir() + ":" + getenv("PATH"), "LC_ALL=C"});
}

// What differs, as the tool shows it.
std::string
describe(const Transcript &t, const std::vector<Difference> &differences)
{
	std::string out;
	for (const auto &d : differences) {
		out += "$ " + t.steps[d.step].command + "\n";
		for (const auto &line : diff_lines(t, d))
			out += line + "\n";
	}
	return out;
}

class Transcripts : public InPrivateTmp<testing::TestWithParam<Transcript>> {};

// Each step is typed, as a person types it, at an interactive shell of its
// own: once its prompt is back, after a pause of two seconds, so that a
// recipe which only works at a machine's speed fails here.
TEST_P(Transcripts, ShowWhatTheProgramsDo)
{
	const Transcript &t = GetParam();
	require_what_it_runs(t.steps);
	Session run = type_as_reader(t.steps, Pace{});
	ASSERT_TRUE(run.started) << run.error;
	EXPECT_EQ(run.error, "") << run.raw;
	auto differences = compare(t, run.typed);
	EXPECT_TRUE(differences.empty()) << describe(t, differences);
}

// A document typed top to bottom at one pace, as a learner types it.
struct Typing {
	std::string file;
	Pace pace;
};

void
PrintTo(const Typing &t, std::ostream *os)
{
	*os << t.file;
}

class TypedInOrder : public InPrivateTmp<testing::TestWithParam<Typing>> {};

// Every transcript of the document, in its order, in one shell and one
// sandbox: what the earlier ones leave (files, the lock, processes) is
// there for the later ones.  Each still reads its own ids.
TEST_P(TypedInOrder, EachTranscriptShowsWhatTheProgramsDo)
{
	const auto transcripts = transcripts_in(GetParam().file);
	std::vector<Step> steps;
	for (const auto &t : transcripts)
		steps.insert(steps.end(), t.steps.begin(), t.steps.end());
	require_what_it_runs(steps);
	Session run = type_as_reader(steps, GetParam().pace);
	ASSERT_TRUE(run.started) << run.error;
	EXPECT_EQ(run.error, "") << run.raw;
	const auto cut = typed_by_transcript(transcripts, run);
	for (size_t n = 0; n < transcripts.size(); ++n) {
		const Transcript &t = transcripts[n];
		auto differences = compare(t, cut[n]);
		EXPECT_TRUE(differences.empty()) << t.where << ":\n"
						 << describe(t, differences);
	}
}

// Each document at a person's pace, at a fast one, and pasted whole; the
// longest first, so that they do not end the run alone.
std::vector<Typing>
typings()
{
	std::vector<std::string> files = {"README.md"};
	for (const auto &page : manual_pages())
		files.push_back("man/" + page);
	auto steps = [](const std::string &file) {
		size_t n = 0;
		for (const auto &t : transcripts_in(file))
			n += t.steps.size();
		return n;
	};
	// Ties by name, so that the order is the same in every run.
	std::sort(files.begin(), files.end(), [&](const auto &a, const auto &b) {
		return std::pair(steps(b), a) < std::pair(steps(a), b);
	});
	std::vector<Typing> all;
	for (const Pace &pace : {Pace{2, false}, Pace{0.2, false}, Pace{0, true}})
		for (const auto &file : files)
			all.push_back({file, pace});
	return all;
}

INSTANTIATE_TEST_SUITE_P(Docs, TypedInOrder, testing::ValuesIn(typings()),
    [](const testing::TestParamInfo<Typing> &info) {
	    const Pace &pace = info.param.pace;
	    std::string name = info.param.file +
		(pace.pasted		    ? "_pasted"
			: pace.seconds >= 1 ? "_at_2_s"
					    : "_at_0_2_s");
	    for (char &c : name)
		    if (!isalnum((unsigned char)c))
			    c = '_';
	    return name;
    });

// What a note says after "key: ", up to a ";", or "".
std::string
note_value(const std::string &note, const std::string &key)
{
	auto at = note.find(key + ": ");
	if (at == std::string::npos)
		return "";
	std::string value = note.substr(at + key.size() + 2);
	return value.substr(0, value.find(';'));
}

// Each variation in the tree is shown on its program's page as it stands,
// byte for byte, with the commands that its answer then runs.
TEST(Variations, PagesShowEachDiffAsItStandsWithItsCommands)
{
	std::map<std::string, Block> diffs, commands, answers;
	std::map<std::string, std::string> shown_on;
	for (const auto &page : manual_pages())
		for (const auto &b : blocks_of("man/" + page)) {
			for (auto [key, blocks] : {std::pair{"variation", &diffs},
				 {"commands", &commands}, {"answer", &answers}}) {
				std::string name = note_value(b.note, key);
				if (name.empty())
					continue;
				EXPECT_TRUE(blocks->emplace(name, b).second)
				    << b.where << ": " << key << " " << name
				    << " shown twice";
				if (std::string(key) == "variation")
					shown_on[name] = page;
			}
		}

	std::vector<std::string> in_tree;
	for (const auto &entry :
	    std::filesystem::directory_iterator(source_dir + "/variations"))
		if (entry.path().extension() == ".diff")
			in_tree.push_back(entry.path().stem());
	ASSERT_FALSE(in_tree.empty());
	for (const auto &name : in_tree) {
		SCOPED_TRACE(name);
		const std::string program = name.substr(0, name.find('-'));
		ASSERT_TRUE(diffs.count(name)) << "no page shows it";
		EXPECT_EQ(shown_on[name], program + ".1");
		std::string shown;
		for (const auto &line : diffs[name].lines)
			shown += line + "\n";
		EXPECT_EQ(shown, read_file(source_dir + "/variations/" + name + ".diff"))
		    << diffs[name].where;

		ASSERT_TRUE(commands.count(name)) << "no commands shown";
		ASSERT_TRUE(answers.count(name)) << "no answer shown";
		std::vector<std::string> typed;
		for (const auto &line : answers[name].lines)
			if (line.rfind("$ ", 0) == 0)
				typed.push_back(line);
		EXPECT_EQ(commands[name].lines, typed)
		    << commands[name].where << " and " << answers[name].where;
		EXPECT_EQ(answers[name].section, "ANSWERS") << answers[name].where;
	}
	for (const auto &[name, block] : diffs)
		EXPECT_NE(std::find(in_tree.begin(), in_tree.end(), name),
		    in_tree.end())
		    << block.where << ": " << name << " is not in variations/";
}

INSTANTIATE_TEST_SUITE_P(Docs, Transcripts, testing::ValuesIn(all_transcripts()),
    [](const testing::TestParamInfo<Transcript> &info) {
	    std::string name = info.param.name;
	    for (char &c : name)
		    if (!isalnum((unsigned char)c))
			    c = '_';
	    return name;
    });

} // namespace
