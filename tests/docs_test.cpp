// What the README and the manual pages show is what the programs do: every
// transcript they show is run again, in the setting it shows, and compared
// line by line, with the ids the text writes as 4711, 4712, ... standing for
// whatever ids the run had.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failures.h"
#include "isolation.h"
#include "running.h"

using namespace shadeproc;

namespace {

// One command typed at the prompt and what it printed.
struct Step {
	std::string command;
	std::vector<std::string> output;
};

// A block of text that begins with "$ ", with what its source says of it
// in a comment just before it.
struct Transcript {
	std::string where; // file:line
	std::string name;  // file, section and count, for the test's name
	std::vector<Step> steps;
	bool any_order = false; // the lines of each step may come in any order
	bool forks_refused = false; // the program's first fork is refused
	// A line a step may print besides those shown, where the run decides.
	std::string may_add;
};

void
PrintTo(const Transcript &t, std::ostream *os)
{
	*os << t.where;
}

// The roff escapes the pages use, as the reader sees them.
std::string
unroff(const std::string &line, const std::string &where)
{
	static const std::map<std::string, std::string> escapes = {{"\\-", "-"},
	    {"\\(aq", "'"}, {"\\(ga", "`"}, {"\\e", "\\"}, {"\\&", ""},
	    {"\\['e]", "é"}, {"\\[`e]", "è"}, {"\\[,c]", "ç"}, {"\\[`a]", "à"},
	    {"\\(dq", "\""}, {"\\(ti", "~"}, {"\\(ha", "^"}};
	std::string out;
	for (size_t i = 0; i < line.size();) {
		if (line[i] != '\\') {
			out += line[i++];
			continue;
		}
		auto e = std::find_if(
		    escapes.begin(), escapes.end(), [&](const auto &kv) {
			    return line.compare(i, kv.first.size(), kv.first) == 0;
		    });
		if (e == escapes.end()) {
			ADD_FAILURE() << where << ": unknown escape in " << line;
			return out;
		}
		out += e->second;
		i += e->first.size();
	}
	return out;
}

// Turns the lines of a block into steps, if it is a transcript.  Its name
// is its file's, its section's and its count there, so that a recipe added
// elsewhere renames nothing.
void
add_transcript(std::vector<Transcript> &all, const std::string &where,
    const std::string &section, const std::string &note,
    const std::vector<std::string> &block)
{
	if (block.empty() || block[0].rfind("$ ", 0) != 0)
		return;
	// A variation's commands, whose output its answer shows and runs.
	if (note.find("commands: ") != std::string::npos)
		return;
	Transcript t;
	t.where = where;
	std::string prefix = where.substr(0, where.find(':')) + "_" + section + "_";
	t.name = prefix +
	    std::to_string(std::count_if(all.begin(), all.end(),
			       [&](const Transcript &o) {
				       return o.name.rfind(prefix, 0) == 0;
			       }) +
		1);
	t.any_order = note.find("any order") != std::string::npos;
	t.forks_refused = note.find("forks refused") != std::string::npos;
	const std::string may = "may also print: ";
	if (auto at = note.find(may); at != std::string::npos) {
		t.may_add = note.substr(at + may.size());
		if (t.may_add.ends_with(" -->"))
			t.may_add.resize(t.may_add.size() - 4);
	}
	for (const auto &line : block) {
		if (line.rfind("$ ", 0) == 0)
			t.steps.push_back({line.substr(2), {}});
		else
			t.steps.back().output.push_back(line);
	}
	all.push_back(t);
}

const std::string source_dir = SHADEPROC_SOURCE_DIR;

// The README's indented blocks; the note is an HTML comment before one.
std::vector<Transcript>
readme_transcripts()
{
	std::vector<Transcript> all;
	std::vector<std::string> lines =
	    split_lines(read_file(source_dir + "/README.md"));
	std::string note, section;
	for (size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].rfind("## ", 0) == 0)
			section = lines[i].substr(3);
		if (lines[i].rfind("    ", 0) != 0) {
			if (!lines[i].empty())
				note = lines[i].rfind("<!--", 0) == 0 ? lines[i]
								      : "";
			continue;
		}
		size_t first = i;
		std::vector<std::string> block;
		for (; i < lines.size() && lines[i].rfind("    ", 0) == 0; ++i)
			block.push_back(lines[i].substr(4));
		add_transcript(all, "README.md:" + std::to_string(first + 1),
		    section, note, block);
		note.clear();
	}
	return all;
}

// An .EX block of a page, as the reader sees it, with the comment line
// before it, its note, and where it is.
struct Block {
	std::string where; // file:line of its first line
	std::string section;
	std::string note;
	std::vector<std::string> lines;
};

std::vector<Block>
page_blocks(const std::string &page)
{
	std::vector<Block> all;
	std::vector<std::string> lines =
	    split_lines(read_file(source_dir + "/" + page));
	std::string note, section;
	for (size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].rfind(".SH ", 0) == 0)
			section = lines[i].substr(4);
		if (lines[i].rfind(".\\\"", 0) == 0)
			note = unroff(lines[i].substr(3), page);
		if (lines[i] != ".EX")
			continue;
		Block b{page + ":" + std::to_string(i + 2), section, note, {}};
		for (++i; i < lines.size() && lines[i] != ".EE"; ++i)
			b.lines.push_back(unroff(lines[i], page));
		all.push_back(b);
		note.clear();
	}
	return all;
}

std::vector<Transcript>
all_transcripts()
{
	std::vector<Transcript> all = readme_transcripts();
	for (const auto &page : manual_pages())
		for (const auto &b : page_blocks(std::string("man/") + page))
			add_transcript(all, b.where, b.section, b.note, b.lines);
	return all;
}

// The ids a text shows stand for the run's own, one for one.
struct Ids {
	std::map<std::string, std::string> shown_to_real, real_to_shown;

	bool match(const std::string &shown, const std::string &real)
	{
		auto a = shown_to_real.emplace(shown, real).first;
		auto b = real_to_shown.emplace(real, shown).first;
		return a->second == real && b->second == shown;
	}
};

bool
is_id(const std::string &number)
{
	return number.size() == 4 && number.compare(0, 2, "47") == 0;
}

// Whether a real line reads as the shown one.  Numbers that are ids may be
// of another width; a column of them stays right-aligned, so the spaces
// before one give or take what its width does.
bool
line_matches(const std::string &shown, const std::string &real, Ids &ids)
{
	static const std::regex number("[0-9]+");
	auto split = [](const std::string &s, std::vector<std::string> &texts,
			 std::vector<std::string> &numbers) {
		auto it = std::sregex_iterator(s.begin(), s.end(), number);
		size_t at = 0;
		for (; it != std::sregex_iterator(); ++it) {
			texts.push_back(s.substr(at, it->position() - at));
			numbers.push_back(it->str());
			at = it->position() + it->length();
		}
		texts.push_back(s.substr(at));
	};
	std::vector<std::string> st, sn, rt, rn;
	split(shown, st, sn);
	split(real, rt, rn);
	if (sn.size() != rn.size())
		return false;
	for (size_t i = 0; i < sn.size(); ++i) {
		std::string a = st[i], b = rt[i];
		if (is_id(sn[i])) {
			if (!ids.match(sn[i], rn[i]))
				return false;
			// In a right-aligned column the padding before an id
			// gives or takes what its width does.
			auto padding = [](const std::string &text) {
				size_t last = text.find_last_not_of(' ');
				return last == std::string::npos
				    ? text.size()
				    : text.size() - last - 1;
			};
			size_t pa = padding(a), pb = padding(b);
			if (pa >= 2) {
				long want = long(pa) + long(sn[i].size()) -
				    long(rn[i].size());
				if (long(pb) != std::max(1L, want))
					return false;
				a.resize(a.size() - pa);
				b.resize(b.size() - pb);
			}
		} else if (sn[i] != rn[i]) {
			return false;
		}
		if (a != b)
			return false;
	}
	return st.back() == rt.back();
}

class Transcripts : public InPrivateTmp<testing::TestWithParam<Transcript>> {};

// Each step is typed, as a person types it, at an interactive shell that
// is PID 1 of a PID namespace of its own: once its prompt is back, after a
// pause of two seconds, so that a recipe which only works at a machine's
// speed fails here.  The ids are small, what the programs leave behind is
// adopted by that shell, as by init, and all of it ends with the shell.
TEST_P(Transcripts, ShowWhatTheProgramsDo)
{
	const Transcript &t = GetParam();
	const std::string unshare = on_path("unshare");
	SHADEPROC_REQUIRE(!unshare.empty(), "unshare (util-linux) is missing");
	// The tools a transcript shows beside the programs.
	for (const char *tool : {"strace", "pstree", "stdbuf", "pgrep", "pkill"})
		for (const auto &step : t.steps)
			if (std::regex_search(step.command,
				std::regex(std::string("(^|[ ;|&($])") + tool + " ")))
				SHADEPROC_REQUIRE(!on_path(tool).empty(),
				    std::string(tool) + " is not installed");
	for (const auto &step : t.steps)
		if (step.command.find("build/variations/") != std::string::npos)
			SHADEPROC_REQUIRE(SHADEPROC_VARIATIONS_BUILT,
			    "patch was not found when the build was configured: "
			    "the variations are not built");
	TempDir dir;
	ASSERT_EQ(symlink(SHADEPROC_BUILD_DIR, (dir / "build").c_str()), 0);
	// A prompt of its own line, which no program prints.
	const std::string prompt = "\036";
	Launch l(unshare);
	l.args = {"--pid", "--fork", "--mount-proc", "/bin/bash", "--norc",
	    "--noprofile", "--noediting", "-i"};
	l.typed = Launch::Typing();
	l.typed->prompt = prompt + "\r\n";
	for (const auto &step : t.steps)
		// The installed object module is the build's.
		l.typed->lines.push_back(std::regex_replace(step.command,
		    std::regex("/usr/lib/shadeproc/"),
		    std::string(SHADEPROC_BIN_DIR) + "/"));
	l.typed->lines.push_back("exit");
	// The programs on PATH live outside /tmp, as installed ones do, so
	// that a transcript may mount a /tmp of its own and still find them.
	TempDir installed("/var/tmp");
	for (const char *p : programs)
		std::filesystem::copy_file(bin(p), installed / p);
	l.env = {"PATH=" + installed.path() + ":" + getenv("PATH"), "LC_ALL=C",
	    "PS1=" + prompt + "\n", "HISTFILE="};
	Fd cwd(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	l.cwd_fd = cwd.get();
	if (t.forks_refused) {
		// unshare, the shell, and the subshell that becomes the program.
		auto limited = limit_forks(l, 3);
		SHADEPROC_REQUIRE(limited, limited.why());
	}
	const double pauses = 0.5 + 2.0 * double(t.steps.size());
	Result run = run_on_pty(l, 60 + pauses);

	// What each step printed, between the prompts; after the last, the
	// shell's own "exit".
	std::vector<std::vector<std::string>> printed;
	for (const auto &line : run.texts()) {
		if (line == prompt)
			printed.emplace_back();
		else if (!printed.empty())
			printed.back().push_back(line);
	}
	ASSERT_EQ(printed.size(), t.steps.size() + 1) << run.out;
	Ids ids;
	for (size_t i = 0; i < t.steps.size(); ++i) {
		std::vector<std::string> shown = t.steps[i].output,
					 real = printed[i];
		if (!t.may_add.empty() && real.size() == shown.size() + 1)
			shown.push_back(t.may_add);
		bool same = shown.size() == real.size();
		if (same && t.any_order) {
			// Each shown line pairs with a real one.
			std::vector<bool> used(real.size());
			for (const auto &s : shown) {
				size_t j = 0;
				for (; j < real.size(); ++j) {
					Ids trial = ids;
					if (!used[j] &&
					    line_matches(s, real[j], trial)) {
						ids = trial;
						used[j] = true;
						break;
					}
				}
				same = same && j < real.size();
			}
		} else {
			for (size_t j = 0; same && j < shown.size(); ++j)
				same = line_matches(shown[j], real[j], ids);
		}
		EXPECT_TRUE(same) << "$ " << t.steps[i].command << "\nshown:\n"
				  << testing::PrintToString(shown) << "\nprinted:\n"
				  << testing::PrintToString(real);
	}
}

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
		for (const auto &b : page_blocks(std::string("man/") + page)) {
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
