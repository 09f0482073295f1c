#include "transcript.h"

#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

extern char **environ;

namespace shadeproc {

std::vector<std::string>
split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::string::size_type start = 0, nl;
	while ((nl = text.find('\n', start)) != std::string::npos) {
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	if (start < text.size())
		lines.push_back(text.substr(start));
	return lines;
}

namespace {

// The roff escapes the pages use, as the reader sees them.
std::string
unroff(const std::string &line, const std::string &where, std::string *error)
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
			if (error->empty())
				*error = where + ": unknown escape in " + line;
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
	std::string prefix =
	    where.substr(0, where.rfind(':')) + "_" + section + "_";
	t.name = prefix +
	    std::to_string(std::count_if(all.begin(), all.end(),
			       [&](const Transcript &o) {
				       return o.name.rfind(prefix, 0) == 0;
			       }) +
		1);
	t.any_order = note.find("any order") != std::string::npos;
	t.forks_refused = note.find("forks refused") != std::string::npos;
	t.times_vary = note.find("times vary") != std::string::npos;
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

// Markdown's indented blocks, or, with no indent, plain text's blocks; the
// note is an HTML comment before one.
std::vector<Transcript>
block_transcripts(
    const std::string &text, const std::string &file, const std::string &indent)
{
	std::vector<Transcript> all;
	std::vector<std::string> lines = split_lines(text);
	std::string note, section;
	auto in_block = [&](const std::string &line) {
		return indent.empty() ? !line.empty() && line.rfind("<!--", 0) != 0
				      : line.rfind(indent, 0) == 0;
	};
	for (size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].rfind("## ", 0) == 0)
			section = lines[i].substr(3);
		if (!in_block(lines[i])) {
			if (!lines[i].empty())
				note = lines[i].rfind("<!--", 0) == 0 ? lines[i]
								      : "";
			continue;
		}
		size_t first = i;
		std::vector<std::string> block;
		for (; i < lines.size() && in_block(lines[i]); ++i)
			block.push_back(lines[i].substr(indent.size()));
		add_transcript(all, file + ":" + std::to_string(first + 1),
		    section, note, block);
		note.clear();
		--i; // the line that ended the block may be a note
	}
	return all;
}

bool
is_page(const std::string &text, const std::string &file)
{
	static const std::regex page_name(".*\\.[1-8]");
	return std::regex_match(file, page_name) || text.rfind(".", 0) == 0 ||
	    text.rfind("'\\\"", 0) == 0;
}

} // namespace

std::vector<Block>
page_blocks(const std::string &text, const std::string &file, std::string *error)
{
	std::vector<Block> all;
	std::vector<std::string> lines = split_lines(text);
	std::string note, section;
	for (size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].rfind(".SH ", 0) == 0)
			section = lines[i].substr(4);
		if (lines[i].rfind(".\\\"", 0) == 0)
			note = unroff(lines[i].substr(3), file, error);
		if (lines[i] != ".EX")
			continue;
		Block b{file + ":" + std::to_string(i + 2), section, note, {}};
		for (++i; i < lines.size() && lines[i] != ".EE"; ++i)
			b.lines.push_back(unroff(lines[i], file, error));
		all.push_back(b);
		note.clear();
	}
	return all;
}

Reading
transcripts_of(const std::string &text, const std::string &file)
{
	Reading r;
	if (is_page(text, file)) {
		for (const auto &b : page_blocks(text, file, &r.error))
			add_transcript(
			    r.transcripts, b.where, b.section, b.note, b.lines);
	} else {
		r.transcripts = block_transcripts(
		    text, file, file.ends_with(".md") ? "    " : "");
	}
	if (!r.error.empty())
		r.transcripts.clear();
	return r;
}

Reading
read_transcripts(const std::string &path, const std::string &shown_as)
{
	std::string text;
	std::string name = path;
	if (path.ends_with(".gz")) {
		// gzip -dc, with the path as its standard input
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd == -1)
			return {{}, path + ": " + strerror(errno)};
		int saved = dup(0);
		dup2(fd, 0);
		close(fd);
		FILE *p = popen("gzip -dc", "r");
		dup2(saved, 0);
		close(saved);
		if (p == nullptr)
			return {{}, path + ": gzip: " + strerror(errno)};
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
			text.append(buf, n);
		if (pclose(p) != 0)
			return {{}, path + ": gzip could not read it"};
		name.resize(name.size() - 3);
	} else {
		std::ifstream in(path, std::ios::binary);
		if (!in)
			return {{}, path + ": " + strerror(errno)};
		std::ostringstream s;
		s << in.rdbuf();
		text = s.str();
	}
	if (!shown_as.empty())
		name = shown_as;
	Reading r = transcripts_of(text, name);
	if (r.error.empty() && r.transcripts.empty())
		r.error = name + ": no transcript in it (a line beginning \"$ \")";
	return r;
}

bool
Ids::match(const std::string &shown, const std::string &real)
{
	auto a = shown_to_real.emplace(shown, real).first;
	auto b = real_to_shown.emplace(real, shown).first;
	return a->second == real && b->second == shown;
}

namespace {

bool
is_id(const std::string &number)
{
	return number.size() == 4 && number.compare(0, 2, "47") == 0;
}

} // namespace

// Numbers that are ids may be of another width; a column of them stays
// right-aligned, so the spaces before one give or take what its width does.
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

bool
timeline_line_matches(const std::string &shown, const std::string &real, Ids &ids)
{
	static const std::regex time("^ *[0-9]+ ");
	std::string a = std::regex_replace(
	    shown, time, "", std::regex_constants::format_first_only);
	std::string b = std::regex_replace(
	    real, time, "", std::regex_constants::format_first_only);
	auto cut = [](std::string &s) {
		for (const char *end : {"\"...", "..."})
			if (s.ends_with(end)) {
				s.resize(s.size() - strlen(end));
				return true;
			}
		return false;
	};
	bool a_cut = cut(a), b_cut = cut(b);
	if (!a_cut && !b_cut)
		return line_matches(a, b, ids);
	// Texts and numbers in turn, each text compared whole but the last
	// of a cut line, which need only begin the other's.
	static const std::regex number("[0-9]+");
	auto pieces = [](const std::string &s) {
		std::vector<std::string> out;
		size_t at = 0;
		for (auto it = std::sregex_iterator(s.begin(), s.end(), number);
		     it != std::sregex_iterator(); ++it) {
			out.push_back(s.substr(at, it->position() - at));
			out.push_back(it->str());
			at = it->position() + it->length();
		}
		out.push_back(s.substr(at));
		return out;
	};
	std::vector<std::string> pa = pieces(a), pb = pieces(b);
	for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
		bool a_last = i + 1 == pa.size(), b_last = i + 1 == pb.size();
		if ((a_last && a_cut) || (b_last && b_cut)) {
			const std::string &shorter =
			    a_last && a_cut ? pa[i] : pb[i];
			const std::string &longer =
			    a_last && a_cut ? pb[i] : pa[i];
			return longer.rfind(shorter, 0) == 0;
		}
		bool same = i % 2 == 1 && is_id(pa[i]) ? ids.match(pa[i], pb[i])
						       : pa[i] == pb[i];
		if (!same || a_last || b_last)
			return same && a_last && b_last;
	}
	return false;
}

std::vector<Difference>
compare(const Transcript &t, const std::vector<std::vector<std::string>> &printed)
{
	std::vector<Difference> differences;
	auto line_matches =
	    t.times_vary ? timeline_line_matches : shadeproc::line_matches;
	Ids ids;
	for (size_t i = 0; i < t.steps.size(); ++i) {
		std::vector<std::string> shown = t.steps[i].output;
		std::vector<std::string> real;
		if (i < printed.size())
			real = printed[i];
		if (!t.may_add.empty() && real.size() == shown.size() + 1)
			shown.push_back(t.may_add);
		bool same = i < printed.size() && shown.size() == real.size();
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
		if (!same)
			differences.push_back({i, t.steps[i].output, real});
	}
	return differences;
}

std::vector<std::string>
diff_lines(const std::vector<std::string> &shown,
    const std::vector<std::string> &printed)
{
	// The longest common subsequence, lines read as a transcript reads
	// them: the ids made to agree line by line.
	const size_t n = shown.size(), m = printed.size();
	auto same = [&](size_t i, size_t j) {
		Ids ids;
		return line_matches(shown[i], printed[j], ids);
	};
	std::vector<std::vector<size_t>> lcs(n + 1, std::vector<size_t>(m + 1));
	for (size_t i = n; i-- > 0;)
		for (size_t j = m; j-- > 0;)
			lcs[i][j] = same(i, j)
			    ? lcs[i + 1][j + 1] + 1
			    : std::max(lcs[i + 1][j], lcs[i][j + 1]);
	std::vector<std::string> out;
	size_t i = 0, j = 0;
	while (i < n || j < m) {
		if (i < n && j < m && same(i, j)) {
			out.push_back(" " + shown[i++]);
			++j;
		} else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
			out.push_back("-" + shown[i++]);
		} else {
			out.push_back("+" + printed[j++]);
		}
	}
	return out;
}

double
now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool
write_once(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	bool ok = fd != -1 &&
	    write(fd, text.data(), text.size()) == ssize_t(text.size());
	if (fd != -1)
		close(fd);
	return ok;
}

namespace {

// Root of the machine itself, not of a user namespace: the initial user
// namespace maps every id onto itself.
bool
machine_root()
{
	std::ifstream map("/proc/self/uid_map");
	unsigned long first, lower, count;
	return geteuid() == 0 && map >> first >> lower >> count && first == 0 &&
	    lower == 0 && count == 4294967295UL;
}

// A line on the report pipe, from the sandbox to the caller.
void
report(int fd, const std::string &what)
{
	std::string line = what + "\n";
	(void)!write(fd, line.data(), line.size());
}

[[noreturn]] void
refuse(int fd, const std::string &what)
{
	report(fd, "R" + what + ": " + strerror(errno));
	_exit(126);
}

// Everything the shell needs, prepared before the fork.
struct Prepared {
	std::vector<std::string> env_strings;
	std::vector<char *> envp;
	std::vector<char *> argv;
	std::string directory;
	std::vector<std::pair<std::string, std::string>> links;
	std::vector<std::string> keep;

	Prepared(const Sandbox &sandbox, const std::vector<std::string> &env,
	    const std::string &prompt)
	{
		std::vector<std::string> added = env;
		added.push_back("PS1=" + prompt);
		added.push_back("HISTFILE=");
		auto name = [](const std::string &e) {
			return e.substr(0, e.find('='));
		};
		for (char **e = environ; *e != nullptr; ++e) {
			std::string s = *e;
			if (name(s) == "PROMPT_COMMAND" ||
			    std::any_of(added.begin(), added.end(),
				[&](const std::string &a) {
					return name(a) == name(s);
				}))
				continue;
			env_strings.push_back(s);
		}
		env_strings.insert(env_strings.end(), added.begin(), added.end());
		for (auto &e : env_strings)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		static const char *const args[] = {
		    "bash", "--norc", "--noprofile", "--noediting", "-i"};
		for (const char *a : args)
			argv.push_back(const_cast<char *>(a));
		argv.push_back(nullptr);
		directory = sandbox.directory;
		links = sandbox.links;
		keep = sandbox.keep;
		if (!sandbox.isolated && directory.empty())
			directory = ".";
	}
};

// In the shell's process: the terminal on 0, 1 and 2 as its controlling
// terminal, a session of its own, and bash.
[[noreturn]] void
exec_shell(Prepared &p, int tty, int fd)
{
	if (setsid() == -1)
		refuse(fd, "setsid");
	if (ioctl(tty, TIOCSCTTY, 0) == -1)
		refuse(fd, "the terminal");
	for (int i = 0; i < 3; ++i)
		if (dup2(tty, i) == -1)
			refuse(fd, "dup2");
	if (!p.directory.empty() && chdir(p.directory.c_str()) == -1)
		refuse(fd, p.directory);
	close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	for (int sig = 1; sig < NSIG; ++sig)
		signal(sig, SIG_DFL);
	execve("/bin/bash", p.argv.data(), p.envp.data());
	refuse(fd, "/bin/bash");
}

// In the sandbox's mount namespace: a private /tmp, and the directory to
// work in.
void
mount_tmp(Prepared &p, int fd)
{
	if (std::string why = mount_fresh_tmp(p.keep); !why.empty()) {
		report(fd, "R" + why);
		_exit(126);
	}
	if (p.directory.empty()) {
		p.directory = "/tmp/work";
		if (mkdir(p.directory.c_str(), 0755) == -1)
			refuse(fd, p.directory);
		for (const auto &[name, target] : p.links)
			if (symlink(target.c_str(),
				(p.directory + "/" + name).c_str()) == -1)
				refuse(fd, p.directory + "/" + name);
	}
}

// The sandbox's keeper, a child of the caller: it enters the namespaces,
// waits while the caller maps its ids, and starts the shell as PID 1 of
// the new PID namespace, which goes, with all it holds, when the shell or
// the keeper does.
[[noreturn]] void
keep_sandbox(Prepared &p, int tty, int fd, int go, pid_t caller,
    bool with_user_namespace)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != caller)
		_exit(126);
	int flags = CLONE_NEWNS | CLONE_NEWPID;
	if (unshare(flags | (with_user_namespace ? CLONE_NEWUSER : 0)) == -1)
		refuse(fd,
		    with_user_namespace ? "no user namespace" : "no PID namespace");
	report(fd, "U");
	char c;
	if (read(go, &c, 1) != 1 || c != '1')
		_exit(126); // the caller has said why
	close(go);
	// Becomes the root it was mapped to, were that another id outside.
	if (with_user_namespace) {
		setgroups(0, nullptr); // refused where setgroups is denied
		if (setresgid(0, 0, 0) == -1 || setresuid(0, 0, 0) == -1)
			refuse(fd, "no root in the user namespace");
	}
	mount_tmp(p, fd);
	pid_t shell = fork();
	if (shell == -1)
		refuse(fd, "fork");
	if (shell == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (mount("proc", "/proc", "proc",
			MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1)
			refuse(fd, "no /proc of its own");
		exec_shell(p, tty, fd);
	}
	close(fd);
	close(tty);
	int status;
	while (waitpid(shell, &status, 0) == -1 && errno == EINTR)
		;
	_exit(0);
}

// Maps the keeper's ids in its new user namespace: its root is the caller,
// or nobody for root of the machine when asked to be an ordinary user.
std::string
map_ids(pid_t keeper, bool as_ordinary_user)
{
	const std::string proc = "/proc/" + std::to_string(keeper);
	std::string uid = std::to_string(geteuid()),
		    gid = std::to_string(getegid());
	if (machine_root() && as_ordinary_user)
		uid = gid = "65534";
	else if (!write_once(proc + "/setgroups", "deny"))
		return std::string("cannot deny setgroups: ") + strerror(errno);
	if (!write_once(proc + "/uid_map", "0 " + uid + " 1") ||
	    !write_once(proc + "/gid_map", "0 " + gid + " 1"))
		return std::string("cannot map the ids: ") + strerror(errno);
	return "";
}

} // namespace

std::string
mount_fresh_tmp(const std::vector<std::string> &keep, const std::string &options)
{
	std::vector<std::pair<std::string, int>> kept;
	auto close_kept = [&] {
		for (const auto &k : kept)
			close(k.second);
	};
	for (const auto &dir : keep) {
		if (dir.rfind("/tmp/", 0) != 0)
			continue;
		int tree = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (tree == -1) {
			std::string why = "cannot keep " + dir +
			    " in sight: " + strerror(errno);
			close_kept();
			return why;
		}
		kept.emplace_back(dir, tree);
	}
	std::string why;
	const std::string opts =
	    "mode=1777" + (options.empty() ? "" : "," + options);
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
	    mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) ==
		-1)
		why = std::string("no private /tmp: ") + strerror(errno);
	for (const auto &[dir, tree] : kept) {
		std::error_code ec;
		std::filesystem::create_directories(dir, ec);
		std::string from = "/proc/self/fd/" + std::to_string(tree);
		if (why.empty() &&
		    mount(from.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC,
			nullptr) == -1)
			why = "cannot keep " + dir +
			    " in sight: " + strerror(errno);
	}
	close_kept();
	return why;
}

Pty
open_pty(bool echo)
{
	Pty t;
	t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	termios settings;
	if (t.master == -1 || grantpt(t.master) == -1 || unlockpt(t.master) == -1 ||
	    (t.other = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC)) ==
		-1 ||
	    tcgetattr(t.other, &settings) == -1) {
		t.error = std::string("no pseudo-terminal: ") + strerror(errno);
	} else if (!echo) {
		settings.c_lflag &= ~tcflag_t(ECHO);
		if (tcsetattr(t.other, TCSANOW, &settings) == -1)
			t.error = std::string("no terminal settings: ") +
			    strerror(errno);
	}
	if (!t.error.empty()) {
		for (int fd : {t.master, t.other})
			if (fd != -1)
				close(fd);
		t.master = t.other = -1;
	}
	return t;
}

namespace {

// Starts the shell on the terminal whose other end is tty, in its sandbox,
// with the report pipe's write end closed on exec: its process (the
// sandbox's keeper, or the shell itself), or -1 with why not.
pid_t
start_shell(Prepared &prepared, const Sandbox &sandbox, int master, int tty,
    const int reports[2], std::string *why)
{
	int go[2];
	if (pipe2(go, O_CLOEXEC) == -1) {
		*why = std::string("pipe: ") + strerror(errno);
		return -1;
	}
	// Root of the machine can do without a user namespace where the
	// system refuses one.
	bool with_user_namespace =
	    !machine_root() || (sandbox.as_ordinary_user && sandbox.isolated);
	const pid_t caller = getpid();
	pid_t child;
	for (;;) {
		child = fork();
		if (child == 0) {
			close(master);
			close(reports[0]);
			close(go[1]);
			if (!sandbox.isolated)
				exec_shell(prepared, tty, reports[1]);
			keep_sandbox(prepared, tty, reports[1], go[0], caller,
			    with_user_namespace);
		}
		if (child == -1) {
			*why = std::string("fork: ") + strerror(errno);
			break;
		}
		if (!sandbox.isolated)
			break;
		// The keeper says when it has its namespaces, or why not.
		std::string said;
		char c;
		while (read(reports[0], &c, 1) == 1 && c != '\n')
			said += c;
		if (said == "U")
			break;
		waitpid(child, nullptr, 0);
		child = -1;
		if (with_user_namespace && machine_root() && !said.empty()) {
			with_user_namespace = false;
			continue;
		}
		*why = said.empty() ? "the sandbox ended at once" : said.substr(1);
		break;
	}
	close(go[0]);
	if (child != -1 && sandbox.isolated) {
		*why = with_user_namespace
		    ? map_ids(child, sandbox.as_ordinary_user)
		    : "";
		(void)!write(go[1], why->empty() ? "1" : "0", 1);
		if (!why->empty()) {
			waitpid(child, nullptr, 0);
			child = -1;
		}
	}
	close(go[1]);
	return child;
}

// What came between one prompt and the next, in lines ("\r\n" made "\n"),
// for at most n prompts after the first; before the first, the shell
// said what it says on starting.
std::vector<std::vector<std::string>>
between_prompts(const std::string &raw, const std::string &prompt, size_t n)
{
	std::vector<std::string> parts;
	std::string::size_type from = 0, at;
	while ((at = raw.find(prompt, from)) != std::string::npos) {
		parts.push_back(raw.substr(from, at - from));
		from = at + prompt.size();
	}
	std::vector<std::vector<std::string>> printed;
	for (size_t i = 1; i < parts.size() && i <= n; ++i) {
		std::vector<std::string> out;
		for (auto &line : split_lines(parts[i])) {
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			out.push_back(line);
		}
		printed.push_back(out);
	}
	return printed;
}

} // namespace

Session
type_lines(const std::vector<std::string> &lines, const Pace &pace,
    const Sandbox &sandbox, const std::vector<std::string> &env,
    double step_timeout)
{
	Session s;
	// A prompt of its own line, which no program prints.
	const std::string prompt = "\036\n", shown_prompt = "\036\r\n";
	Prepared prepared(sandbox, env, prompt);

	Pty term = open_pty(false);
	if (!term.error.empty()) {
		s.error = term.error;
		return s;
	}
	const int master = term.master;
	int reports[2];
	pid_t child = -1;
	if (pipe2(reports, O_CLOEXEC) == -1) {
		s.error = std::string("pipe: ") + strerror(errno);
	} else {
		child = start_shell(
		    prepared, sandbox, master, term.other, reports, &s.error);
		close(reports[1]);
		if (child == -1)
			close(reports[0]);
	}
	close(term.other);
	if (child == -1) {
		close(master);
		return s;
	}

	fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
	std::vector<std::string> typed_lines = lines;
	typed_lines.push_back("exit");
	std::string to_type, said;
	size_t prompts = 0, typed = 0;
	double prompted_at = now(), typed_at = prompted_at;
	bool reported = false;
	std::string::size_type scanned = 0;
	for (;;) {
		// A line is due once the prompt before it has shown and the
		// pause has passed; pasted, all are due at the first prompt.
		// The shell's exit comes without a pause.
		std::optional<double> due;
		if (typed < typed_lines.size() &&
		    (pace.pasted ? prompts >= 1 : prompts > typed))
			due = pace.pasted || typed == lines.size()
			    ? now()
			    : prompted_at + pace.seconds;
		if (due && *due <= now()) {
			do
				to_type += typed_lines[typed++] + "\n";
			while (pace.pasted && typed < typed_lines.size());
			typed_at = now();
			continue;
		}
		// Otherwise it waits for a prompt, and after the last for the
		// shell's end.
		const bool ending = prompts > lines.size();
		double limit = std::max(typed_at, prompted_at) +
		    (ending ? 10 : step_timeout);
		if (due)
			limit = *due;
		else if (now() >= limit) {
			if (!ending)
				s.error = prompts == 0
				    ? "the shell showed no prompt"
				    : "no prompt came back within " +
					std::to_string(int(step_timeout)) +
					" s after \"" + lines[prompts - 1] + "\"";
			kill(child, SIGKILL); // the sandbox goes with its keeper
			break;
		}
		int ms = std::max(1, int((limit - now()) * 1000) + 1);
		short events = POLLIN | (to_type.empty() ? 0 : POLLOUT);
		pollfd pfd[2] = {{master, events, 0},
		    {reported ? -1 : reports[0], POLLIN, 0}};
		if (poll(pfd, 2, ms) <= 0)
			continue;
		if (pfd[0].revents & POLLOUT) {
			ssize_t n = write(master, to_type.data(), to_type.size());
			if (n > 0)
				to_type.erase(0, n);
		}
		if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
			char buf[4096];
			ssize_t n = read(master, buf, sizeof(buf));
			if (n <= 0 &&
			    (n == 0 || (errno != EAGAIN && errno != EINTR)))
				break; // EIO: nobody holds the terminal any more
			if (n > 0)
				s.raw.append(buf, n);
			std::string::size_type at;
			while ((at = s.raw.find(shown_prompt, scanned)) !=
			    std::string::npos) {
				scanned = at + shown_prompt.size();
				++prompts;
				prompted_at = now();
			}
		}
		if (pfd[1].revents != 0) {
			char buf[512];
			ssize_t n = read(reports[0], buf, sizeof(buf));
			if (n > 0)
				said.append(buf, n);
			else
				reported = true;
		}
	}
	int status;
	while (waitpid(child, &status, 0) == -1 && errno == EINTR)
		;
	char buf[512];
	ssize_t n;
	while ((n = read(reports[0], buf, sizeof(buf))) > 0)
		said.append(buf, n);
	close(reports[0]);
	close(master);
	// A refusal from the sandbox, as "R" and why, on a line of its own.
	std::string::size_type refusal =
	    said.rfind("R", 0) == 0 ? 0 : said.find("\nR");
	if (refusal != std::string::npos) {
		refusal += said[refusal] == '\n' ? 2 : 1;
		s.error = said.substr(refusal, said.find('\n', refusal) - refusal);
		return s;
	}
	s.started = true;
	s.printed = between_prompts(s.raw, shown_prompt, lines.size());
	if (s.error.empty() && s.printed.size() < lines.size())
		s.error = "the shell ended after " +
		    std::to_string(s.printed.size()) + " of " +
		    std::to_string(lines.size()) + " lines";
	return s;
}

std::vector<std::vector<std::vector<std::string>>>
printed_by_transcript(const std::vector<Transcript> &transcripts, const Session &run)
{
	std::vector<std::vector<std::vector<std::string>>> cut;
	size_t first = 0;
	for (const auto &t : transcripts) {
		auto &printed = cut.emplace_back();
		for (size_t i = first;
		     i < first + t.steps.size() && i < run.printed.size(); ++i)
			printed.push_back(run.printed[i]);
		first += t.steps.size();
	}
	return cut;
}

} // namespace shadeproc
