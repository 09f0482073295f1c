#include "check.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "match.h"
#include "reader.h"
#include "session.h"

namespace shadeproc {

namespace {

const char *const me = "shadeproc check";

// Commands that bring no prompt back within this many seconds end the run.
const double step_timeout = 60;

// At most this many processes run in the sandbox at once: plenty for a
// transcript, and a fork bomb stops there.
const rlim_t process_limit = 256;

// stat follows symbolic links, so a link to a directory counts; a path that cannot be examined
// gives false.
bool
is_directory(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// F_OK asks for existence alone, so an unreadable page is found here and fails only when it is
// read. An empty path gives false, which find_page's last line relies on.
bool
exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

// The directory this program was run from: the install's bin/, or the
// build tree's.
std::string
own_directory()
{
	char path[PATH_MAX];
	// readlink adds no terminating null, so the string below takes its length from n.
	ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
	if (n <= 0)
		return "";
	std::string dir(path, n);
	return dir.substr(0, dir.rfind('/'));
}

// A manual page, by name (lineage, lineage.1): below a directory of
// $MANPATH, beside the programs in share/man, or in the build tree's doc/
// (beside bin/, or above a multi-config build's CONFIG/bin/), else where
// man(1) finds it.
std::string
find_page(const std::string &name)
{
	static const std::regex with_section("(.+)\\.([1-8])");
	std::smatch m;
	std::vector<std::string> files;
	if (std::regex_match(name, m, with_section))
		files.push_back(name);
	else
		for (char s = '1'; s <= '8'; ++s)
			files.push_back(name + "." + s);
	std::vector<std::string> dirs;
	const char *manpath = getenv("MANPATH");
	std::string entries = manpath != nullptr ? manpath : "";
	for (size_t at = 0; at <= entries.size();) {
		size_t colon = std::min(entries.find(':', at), entries.size());
		if (colon > at)
			dirs.push_back(entries.substr(at, colon - at));
		at = colon + 1;
	}
	const std::string own = own_directory();
	dirs.push_back(own + "/../share/man");
	for (const auto &file : files) {
		std::vector<std::string> paths;
		for (const auto &dir : dirs)
			for (const char *gz : {"", ".gz"})
				paths.push_back(dir + "/man" + file.back() +
				    "/" + file + gz);
		for (const char *up : {"/../doc/", "/../../doc/"})
			paths.push_back(own + up + file + ".gz");
		for (const auto &path : paths)
			if (exists(path))
				return path;
	}
	if (name.find('/') != std::string::npos)
		return "";
	int status;
	std::string path =
	    output_of({"man", "-w", "--", name}, -1, PATH_MAX, &status);
	path.resize(std::min(path.size(), path.find('\n')));
	return status == 0 && exists(path) ? path : "";
}

// What is to be checked: a file of the learner's, or a page.
struct Document {
	// For a page this first holds the name given to --page; check_command replaces it with the
	// path found.
	std::string path;
	bool page = false;
	Reading reading;
	std::string name; // as the report names it
};

// The line of the file on which step number n of t stands.
std::string
step_where(const Transcript &t, size_t n)
{
	// The last colon is the one before the line number, so a path with colons of its own stays
	// whole.
	size_t colon = t.where.rfind(':');
	long line = strtol(t.where.c_str() + colon + 1, nullptr, 10);
	// Each earlier step takes one line for its command and one for each entry of its output: from
	// "f:10", with 3 entries in step 0, step 1 stands at f:14.
	for (size_t i = 0; i < n; ++i)
		line += 1 + long(t.steps[i].output.size());
	return t.where.substr(0, colon) + ":" + std::to_string(line);
}

// Whether anyone may enter a directory, and each above it.
bool
open_to_anyone(std::string dir)
{
	for (; !dir.empty(); dir.resize(dir.rfind('/'))) {
		struct stat st;
		if (stat(dir.c_str(), &st) == -1 || (st.st_mode & S_IXOTH) == 0)
			return false;
	}
	return true;
}

// The directories that a document's commands may need, which the sandbox
// keeps in sight where they lie below /tmp, as it has a /tmp of its own:
// the current one and those on PATH, a build or scratch directory among
// them.  Typed by nobody, only those anyone may enter.  Each as it really
// lies: a directory on PATH reached through a link below /tmp (a scratch
// directory's build, linked to the build tree) is kept where the link
// leads, which the kept link then finds.
std::vector<std::string>
in_sight(const std::string &cwd, const std::string &path, bool by_nobody)
{
	std::vector<std::string> dirs;
	for (const auto &dir : split_lines(
		 cwd + "\n" + std::regex_replace(path, std::regex(":"), "\n"))) {
		char real[PATH_MAX];
		if (dir.rfind('/', 0) != 0 || !is_directory(dir) ||
		    realpath(dir.c_str(), real) == nullptr)
			continue;
		if ((!by_nobody || open_to_anyone(real)) &&
		    std::find(dirs.begin(), dirs.end(), real) == dirs.end())
			dirs.push_back(real);
	}
	return dirs;
}

// What a page's transcript needs of the build tree in the current
// directory that is not there, with what makes it; or "".
std::string
missing_from_build(const Transcript &t, const std::string &cwd)
{
	static const std::regex in_build(
	    "(^|[ ;|&(<>])(\\./)?build/([^ ;|&)<>'\"]+)");
	for (const auto &step : t.steps)
		for (auto it = std::sregex_iterator(
			 step.command.begin(), step.command.end(), in_build);
		     it != std::sregex_iterator(); ++it) {
			const std::string path = "build/" + (*it)[3].str();
			if (exists(cwd + "/" + path))
				continue;
			return path + ", which \"cmake --build build" +
			    (path.rfind("build/variations/", 0) == 0
				    ? " --target variations"
				    : "") +
			    "\" makes";
		}
	return "";
}

// A page's transcripts as its reader types them: in a directory of its
// own, with the build tree as build/ where there is one here, and this
// install's programs and object module.  One that needs what the build
// tree lacks is named and left out.
std::vector<Transcript>
page_transcripts(const Reading &page, const std::string &cwd, Sandbox &sandbox)
{
	const std::string build = cwd + "/build";
	if (is_directory(build))
		sandbox.links = {{"build", build}};
	const std::string dir = own_directory();
	std::string object;
	for (const std::string &d : {dir + "/../lib/shadeproc/", dir + "/"})
		if (object.empty() && exists(d + "main.o"))
			object = d;
	std::vector<Transcript> typed;
	for (Transcript t : page.transcripts) {
		if (!object.empty())
			for (auto &step : t.steps)
				step.command = std::regex_replace(step.command,
				    std::regex("/usr/lib/shadeproc/"), object);
		if (std::string missing = missing_from_build(t, cwd);
		    !missing.empty())
			printf("%s: not typed: it needs %s\n", t.where.c_str(),
			    missing.c_str());
		else
			typed.push_back(t);
	}
	return typed;
}

// Why a step's output says nothing of its prediction: a command it names
// was not found, as bash says or a status of 127 tells, where the step
// does not show that; or "".
std::string
not_found(const Step &step, const Typed &typed)
{
	static const std::regex said(
	    "bash: (line [0-9]+: )?(.+): "
	    "(command not found|No such file or directory)");
	static const std::regex word("[^ \t;|&()<>]+");
	auto shown = [&](const std::string &line) {
		return std::find(step.output.begin(), step.output.end(), line) !=
		    step.output.end();
	};
	for (const auto &line : typed.printed) {
		std::smatch m;
		if (!std::regex_match(line, m, said) || shown(line))
			continue;
		for (auto it = std::sregex_iterator(
			 step.command.begin(), step.command.end(), word);
		     it != std::sregex_iterator(); ++it)
			if (it->str() == m[2].str())
				return m[2].str() + ": " + m[3].str();
	}
	if (typed.status == 127 &&
	    std::none_of(step.output.begin(), step.output.end(),
		[](const std::string &line) {
			return line.find("not found") != std::string::npos;
		}))
		return "\"" + step.command +
		    "\" exited 127, as for a command not found";
	return "";
}

// The suite's programs, whose pages hold the exercises and their answers.
const char *const programs[] = {
    "driftree", "lineage", "nightkeep", "pipeduet", "reapnote", "waitchain"};

// A command with each run of blanks made one space, as copies of it that
// were typed differently compare.
std::string
one_space(const std::string &command)
{
	return std::regex_replace(command, std::regex("[ \t]+"), " ");
}

// What the suite's pages show: where each command that an answer shows
// stands ("lineage(1), ANSWERS, 2"), and every line the commands print,
// whose ids tell where a run's are.
struct Pages {
	std::map<std::string, std::string> answers;
	std::vector<std::string> lines;
};

Pages
read_pages()
{
	Pages pages;
	for (const char *program : programs) {
		const std::string path = find_page(std::string(program) + ".1");
		if (path.empty())
			continue;
		for (const auto &t : read_transcripts(path).transcripts)
			for (const auto &step : t.steps) {
				pages.lines.insert(pages.lines.end(),
				    step.output.begin(), step.output.end());
				if (t.section == "ANSWERS")
					pages.answers.emplace(
					    one_space(step.command),
					    std::string(program) + "(1), ANSWERS" +
						(t.answer.empty()
							? ""
							: ", " + t.answer));
			}
	}
	return pages;
}

// How many commands printed what was expected, or something else.
std::string
summary(const std::string &name, size_t commands, size_t differing)
{
	if (commands == 1)
		return name + ": 1 command, which printed " +
		    (differing == 0 ? "what was expected" : "something else");
	if (differing == 0)
		return name + ": " + std::to_string(commands) +
		    " commands, each printed what was expected";
	return name + ": " + std::to_string(differing) + " of " +
	    std::to_string(commands) + " commands printed something else";
}

// On a terminal, the command being typed, in place, as "[3/13] where: $
// command", cut to the terminal's width; "" clears it.
void
show_progress(const std::string &text)
{
	winsize ws;
	size_t width =
	    ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col : 80;
	std::string shown;
	size_t columns = 0;
	for (char c : text) {
		bool starts_character = (c & 0xc0) != 0x80;
		if (starts_character && ++columns >= width)
			break;
		shown += c;
	}
	fprintf(stderr, "\r%s\033[K", shown.c_str());
}

// Types one document top to bottom in one shell and reports each command
// whose output differs; gives 0, 1 or 2 as check does.
int
check_document(const Document &doc, const Pace &pace, bool sandboxed)
{
	Sandbox sandbox;
	sandbox.limits.processes = process_limit;
	std::vector<std::string> env = {"LC_ALL=C"};
	std::vector<Transcript> transcripts;
	char cwd[PATH_MAX];
	if (getcwd(cwd, sizeof(cwd)) == nullptr) {
		fprintf(stderr, "%s: the current directory: %s\n", me,
		    strerror(errno));
		return 2;
	}
	const char *path = getenv("PATH");
	std::string search = path != nullptr ? path : "";
	if (doc.page) {
		transcripts = page_transcripts(doc.reading, cwd, sandbox);
		search = own_directory() + (path != nullptr ? ":" + search : "");
	} else {
		sandbox.directory = cwd;
		transcripts = doc.reading.transcripts;
	}
	for (const auto &dir :
	    in_sight(cwd, search, sandbox.as_ordinary_user && machine_root()))
		sandbox.keep.emplace_back(dir);
	env.push_back("PATH=" + search);

	// Each line typed, and the step it is.
	std::vector<std::string> lines;
	std::vector<std::pair<const Transcript *, size_t>> steps;
	for (const auto &t : transcripts)
		for (size_t i = 0; i < t.steps.size(); ++i) {
			lines.push_back(t.steps[i].command);
			steps.emplace_back(&t, i);
		}
	std::function<void(size_t)> typing;
	if (isatty(2))
		typing = [&](size_t n) {
			show_progress("[" + std::to_string(n + 1) + "/" +
			    std::to_string(lines.size()) + "] " +
			    step_where(*steps[n].first, steps[n].second) +
			    ": $ " + lines[n]);
		};
	Session run = type_lines(lines, pace, sandboxed ? &sandbox : nullptr,
	    env, step_timeout, typing);
	if (typing)
		show_progress("");
	if (!run.started) {
		fprintf(stderr, "%s: cannot run %s: %s\n", me, doc.name.c_str(),
		    run.error.c_str());
		if (sandboxed)
			fprintf(stderr,
			    "%s: --no-sandbox runs the commands without one: "
			    "on this machine's /tmp, beside your own "
			    "processes\n",
			    me);
		return 2;
	}

	const auto cut = typed_by_transcript(transcripts, run);
	size_t differing = 0, missing = 0;
	// A learner's file is read with what the pages show.
	const Pages pages = doc.page ? Pages{} : read_pages();
	for (size_t n = 0; n < transcripts.size(); ++n) {
		const Transcript &t = transcripts[n];
		for (const auto &d : compare(t, cut[n], pages.lines)) {
			const Step &step = t.steps[d.step];
			const std::string where = step_where(t, d.step);
			if (std::string why = not_found(step, cut[n][d.step]);
			    !why.empty()) {
				fflush(stdout);
				fprintf(stderr,
				    "%s: %s: %s; what it printed was not "
				    "checked\n",
				    me, where.c_str(), why.c_str());
				++missing;
				continue;
			}
			++differing;
			printf("%s: $ %s\n--- expected\n+++ printed\n",
			    where.c_str(), step.command.c_str());
			for (const auto &line : diff_lines(t, d))
				printf("%s\n", line.c_str());
			if (auto a = pages.answers.find(one_space(step.command));
			    a != pages.answers.end())
				printf("See %s.\n", a->second.c_str());
		}
	}
	if (run.typed.size() < lines.size()) {
		const auto &[t, i] = steps[run.typed.size()];
		const size_t after = lines.size() - run.typed.size() - 1;
		printf("%s: $ %s\n%s", step_where(*t, i).c_str(),
		    lines[run.typed.size()].c_str(),
		    run.ended ? "the shell ended there" : run.error.c_str());
		if (after == 1)
			printf("; the command after it was not typed");
		else if (after > 1)
			printf("; the %zu commands after it were not typed", after);
		printf("\n");
	}
	const size_t compared = run.typed.size() - missing;
	if (compared > 0)
		printf("%s\n", summary(doc.name, compared, differing).c_str());
	if (missing > 0)
		return 2;
	return differing == 0 && run.typed.size() == lines.size() ? 0 : 1;
}

// fmt must hold exactly one %s, since what is passed each time; a fixed message goes in as what,
// with "%s" as fmt. The 2 returned is the exit status, for callers to pass on.
int
usage_error(const char *fmt, const char *what)
{
	fprintf(stderr, "%s: ", me);
	fprintf(stderr, fmt, what);
	fprintf(stderr, "\n");
	check_usage(stderr);
	return 2;
}

} // namespace

void
check_usage(FILE *to)
{
	fprintf(to,
	    "Usage: shadeproc check [--pace SECONDS] [--no-sandbox] FILE...\n"
	    "       shadeproc check [--pace SECONDS] [--no-sandbox] --page "
	    "NAME\n"
	    "Types each command of a transcript (lines beginning \"$ \", "
	    "with what\n"
	    "each prints below it) into bash, SECONDS after each prompt "
	    "(2; 0: at\n"
	    "once), in a sandbox with a /tmp of its own, and shows where "
	    "what came\n"
	    "differs. Exit status: 0 all as expected, 1 some differed, 2 "
	    "could not run\n"
	    "or a command was not found.\n");
}

int
check_command(int argc, char **argv)
{
	Pace pace;
	bool sandboxed = true;
	std::vector<Document> docs;
	static const option options[] = {{"help", no_argument, nullptr, 'h'},
	    {"no-sandbox", no_argument, nullptr, 'n'},
	    {"pace", required_argument, nullptr, 'p'},
	    {"page", required_argument, nullptr, 'P'}, {}};
	// "-": files and pages in the order given; ":": errors are ours.
	opterr = 0;
	for (int c; (c = getopt_long(argc, argv, "-:h", options, nullptr)) != -1;) {
		switch (c) {
		case 'h':
			check_usage(stdout);
			return 0;
		case 'n':
			sandboxed = false;
			break;
		case 'P':
			docs.push_back({optarg, true, {}, {}});
			break;
		case 1:
			docs.push_back({optarg, false, {}, {}});
			break;
		case 'p': {
			char *end;
			errno = 0;
			double seconds = strtod(optarg, &end);
			if (*optarg == '\0' || *end != '\0' || errno != 0 ||
			    !isfinite(seconds) || seconds < 0 || seconds > 60)
				return usage_error(
				    "--pace takes seconds from 0 to 60, not '%s'",
				    optarg);
			pace.seconds = seconds;
			break;
		}
		case ':':
			return usage_error("%s needs a value", argv[optind - 1]);
		default: {
			std::string arg = optopt != 0
			    ? std::string("-") + char(optopt)
			    : argv[optind - 1];
			return usage_error("no option '%s'", arg.c_str());
		}
		}
	}
	for (int i = optind; i < argc; ++i) // after "--"
		docs.push_back({argv[i], false, {}, {}});
	if (docs.empty())
		return usage_error("%s", "no FILE and no --page");

	// Every document is read before anything runs.
	for (auto &doc : docs) {
		if (doc.page) {
			std::string path = find_page(doc.path);
			if (path.empty()) {
				fprintf(stderr, "%s: no manual page %s\n", me,
				    doc.path.c_str());
				return 2;
			}
			doc.path = path;
			// The page's own name: lineage.1
			doc.name = path.substr(path.rfind('/') + 1);
			if (doc.name.ends_with(".gz"))
				doc.name.resize(doc.name.size() - 3);
		}
		doc.reading = read_transcripts(doc.path, doc.name);
		if (doc.name.empty())
			doc.name = doc.path;
		if (!doc.reading.error.empty()) {
			fprintf(stderr, "%s: %s\n", me, doc.reading.error.c_str());
			return 2;
		}
	}
	if (!sandboxed)
		fprintf(stderr,
		    "%s: warning: no sandbox: the commands run here, as you, on "
		    "this machine's /tmp and beside your own processes\n",
		    me);
	fflush(stdout);
	int status = 0;
	for (auto &doc : docs) {
		int s = check_document(doc, pace, sandboxed);
		fflush(stdout);
		if (s == 2)
			return 2;
		status = std::max(status, s);
	}
	return status;
}

} // namespace shadeproc
