// The course that the lab target builds, looked at as a reader does: each
// HTML file opened in a real browser from disk, each PDF page rendered, and
// what the worksheets and keys are made of.
#include <sys/stat.h>

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#if SHADEPROC_HAVE_PNG
#include <png.h>
#endif

#include "isolation.h"
#include "match.h"
#include "reader.h"
#include "running.h"
#include "session.h"

using namespace shadeproc;

namespace {

const std::string lab_dir = SHADEPROC_LAB_DIR;
const std::string source_dir = SHADEPROC_SOURCE_DIR;
// The pages as the build composes them, with their parts.
const std::string man_dir = SHADEPROC_MAN_DIR;
constexpr int lab_count = SHADEPROC_LAB_COUNT;

#define REQUIRE_LAB()                                                          \
	SHADEPROC_REQUIRE(SHADEPROC_LAB_BUILT,                                 \
	    "mandoc, groff or groff's PDF output (gropdf, package groff) was " \
	    "not found when the build was configured: the course is not "      \
	    "built")

// A document of the course: where the build puts it, below lab_dir, and
// the roff it is made from.
struct Document {
	std::string path;
	std::string source;
};

void
PrintTo(const Document &d, std::ostream *os)
{
	*os << d.path;
}

std::vector<Document>
documents(const std::string &extension)
{
	std::vector<Document> all;
	if (extension == ".html") {
		for (const auto &page : manual_pages())
			for (const char *dir : {"site", "key"})
				all.push_back(
				    {std::string(dir) + "/" + page + ".html",
					lab_dir + "/src/" + dir + "/" + page});
		all.push_back({"site/index.html", lab_dir + "/src/index.7"});
		all.push_back({"key/index.html", lab_dir + "/src/keys.7"});
	}
	for (int n = 1; n <= lab_count; ++n) {
		std::string lab = "lab" + std::to_string(n);
		all.push_back({"site/" + lab + "-worksheet" + extension,
		    lab_dir + "/src/" + lab + "-worksheet.7"});
		all.push_back({"key/" + lab + "-key" + extension,
		    lab_dir + "/src/" + lab + "-key.7"});
	}
	return all;
}

std::string
quoted(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

// The text a reader sees of an HTML document: no tags, no style, entities
// decoded, every run of white space one space.
std::string
visible_text(const std::string &html)
{
	std::string text = std::regex_replace(
	    html, std::regex("<style[^>]*>[^<]*</style>|<[^>]*>"), " ");
	for (auto [entity, c] :
	    std::initializer_list<std::pair<const char *, const char *>>{
		{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"},
		{"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}})
		text = std::regex_replace(text, std::regex(entity), c);
	return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The headings of a roff document, as the reader sees them: those whose
// escapes are only these.
std::vector<std::string>
headings(const std::string &source)
{
	std::vector<std::string> out;
	for (auto line : split_lines(read_file(source))) {
		if (line.rfind(".SH ", 0) != 0 && line.rfind(".SS ", 0) != 0)
			continue;
		line = line.substr(4);
		for (auto [escape, c] :
		    std::initializer_list<std::pair<const char *, const char *>>{
			{"\\\\-", "-"}, {"\\\\\\(aq", "'"}, {"\"", ""}})
			line = std::regex_replace(line, std::regex(escape), c);
		if (line.find('\\') == std::string::npos)
			out.push_back(line);
	}
	return out;
}

// The share of a PNG's pixels that are dark, or why it cannot be read.
Possible<double>
dark_share(const std::string &path)
{
#if SHADEPROC_HAVE_PNG
	png_image image = {};
	image.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&image, path.c_str()))
		return Refusal{"cannot read " + path + ": " + image.message};
	image.format = PNG_FORMAT_GRAY;
	std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
	if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
		return Refusal{"cannot decode " + path + ": " + image.message};
	return double(std::count_if(pixels.begin(), pixels.end(),
		   [](png_byte p) { return p < 128; })) /
	    double(pixels.size());
#else
	(void)path;
	return Refusal{"libpng (package libpng-dev) was not found when the "
		       "build was configured: the screenshot cannot be read"};
#endif
}

// Headless Chromium, with a home and a profile of its own, which an
// ordinary user can write.  Its sandbox needs what root and a test's
// namespaces refuse it; it guards against pages from the web, and these are
// the build's own.  Gives the document as Chromium left it, with its
// scripts run.
std::string
chromium(const TempDir &home, const std::string &url, const std::string &flags)
{
	const std::string program = on_path("chromium");
	int status;
	std::string dom = command_output("HOME=" + quoted(home.path()) +
		" timeout 60 " + program +
		" --headless --no-sandbox --disable-gpu --hide-scrollbars"
		" --no-first-run --user-data-dir=" +
		quoted(home / "profile") + " --window-size=1000,1400 " + flags +
		" --dump-dom " + quoted(url) + " 2>" + quoted(home / "log"),
	    &status);
	EXPECT_EQ(describe(status), "exit 0") << read_file(home / "log");
	return dom;
}

#define REQUIRE_CHROMIUM() \
	SHADEPROC_REQUIRE(!on_path("chromium").empty(), "chromium is not installed")

// A document as a reader meets it in Chromium, in a window 1000 pixels
// wide: what selecting each example and copying it gives (the innerText of
// each <pre>), and how wide the document is laid out.  Read by a page of
// the test's own that holds the document in a frame.
struct Framed {
	std::vector<std::string> examples;
	int width = 0;
};

Framed
framed(const TempDir &home, const std::string &file)
{
	const std::string frame = home / "frame.html";
	write_file(frame,
	    "<!DOCTYPE html><html><body style=\"margin: 0\">"
	    "<iframe id=\"f\" src=" +
		quoted("file://" + file) +
		" width=\"1000\" height=\"1400\"></iframe><pre id=\"read\">"
		"</pre><script>document.getElementById('f').onload = "
		"function () { var d = this.contentDocument, out = "
		"d.documentElement.scrollWidth + '\\n'; for (const pre of "
		"d.querySelectorAll('pre')) out += "
		"encodeURIComponent(pre.innerText) + '\\n'; "
		"document.getElementById('read').textContent = out; };"
		"</script></body></html>");
	std::string dom = chromium(home, "file://" + frame,
	    "--allow-file-access-from-files --virtual-time-budget=10000");
	std::smatch m;
	Framed read;
	if (!std::regex_search(dom, m,
		std::regex("<pre id=\"read\">([0-9]+)\n([^<]*)</pre>"))) {
		ADD_FAILURE() << "the frame did not load: " << dom;
		return read;
	}
	read.width = std::stoi(m[1]);
	for (const auto &line : split_lines(m[2])) {
		std::string text;
		for (size_t i = 0; i < line.size(); ++i)
			if (line[i] == '%' && i + 2 < line.size()) {
				text += char(std::stoi(
				    line.substr(i + 1, 2), nullptr, 16));
				i += 2;
			} else {
				text += line[i];
			}
		read.examples.push_back(text);
	}
	return read;
}

class Html : public testing::TestWithParam<Document> {};

// Opened from disk in headless Chromium, each document renders as a page
// that is not blank, holds its headings, and links only to what is there:
// a file of the build, at an anchor it has.  The site's files never link
// into the keys, which a teacher may leave off.  Each leads back to its
// index, and to every page of the course it names.
TEST_P(Html, OpensInABrowserWithItsTextAndNoBrokenLink)
{
	REQUIRE_LAB();
	REQUIRE_CHROMIUM();
	const std::string file = lab_dir + "/" + GetParam().path;
	ASSERT_TRUE(std::filesystem::exists(file)) << file;

	TempDir home;
	const std::string shot = home / "shot.png";
	std::string dom =
	    chromium(home, "file://" + file, "--screenshot=" + quoted(shot));
	ASSERT_FALSE(HasFailure());

	auto dark = dark_share(shot);
	SHADEPROC_REQUIRE(dark, dark.why());
	EXPECT_GT(*dark, 0.002) << "the screenshot is blank";
	EXPECT_LT(*dark, 0.5) << "the screenshot is mostly dark";

	std::string text = visible_text(dom);
	for (const auto &heading : headings(GetParam().source))
		EXPECT_NE(text.find(heading), std::string::npos)
		    << "no \"" << heading << "\" in the text";

	const std::filesystem::path dir =
	    std::filesystem::path(file).parent_path();
	const std::string site = lab_dir + "/site/";
	static const std::regex reference("(href|src)=\"([^\"]*)\"");
	std::set<std::string> targets;
	int links = 0;
	for (auto it = std::sregex_iterator(dom.begin(), dom.end(), reference);
	     it != std::sregex_iterator(); ++it, ++links) {
		std::string target = (*it)[2], anchor;
		targets.insert(target);
		SCOPED_TRACE(target);
		ASSERT_EQ(target.find("://"), std::string::npos)
		    << "a link away from the disk";
		if (auto hash = target.find('#'); hash != std::string::npos) {
			anchor = target.substr(hash + 1);
			target.resize(hash);
		}
		std::string resolved = target.empty()
		    ? file
		    : (dir / target).lexically_normal().string();
		ASSERT_TRUE(std::filesystem::is_regular_file(resolved)) << "broken";
		if (file.rfind(site, 0) == 0) {
			EXPECT_EQ(resolved.rfind(site, 0), 0u)
			    << "the site reaches out of its directory";
		}
		if (!anchor.empty()) {
			EXPECT_NE(read_file(resolved).find("id=\"" + anchor + "\""),
			    std::string::npos)
			    << "no anchor " << anchor;
		}
	}
	EXPECT_GT(links, 0);

	const std::string self = std::filesystem::path(file).filename();
	if (self != "index.html") {
		EXPECT_TRUE(targets.count("index.html")) << "no way back";
	}
	static const std::regex named("^\\.BR ([a-z0-9]+) \\(([1-8])\\)");
	const std::vector<std::string> all = manual_pages();
	std::set<std::string> pages(all.begin(), all.end());
	for (const auto &line : split_lines(read_file(GetParam().source))) {
		std::smatch m;
		std::string page;
		if (std::regex_search(line, m, named) &&
		    pages.count(page = m[1].str() + "." + m[2].str()) &&
		    page + ".html" != self) {
			EXPECT_TRUE(targets.count(page + ".html"))
			    << "names " << page << " with no link to it";
		}
	}
}

// Each example, copied from Chromium, is the example's text as the roff
// source gives it, line for line: no empty line where the source breaks a
// command with a backslash, none between the lines of a diff.  And nothing
// makes the reader scroll sideways.
TEST_P(Html, EachExampleCopiesAsItsTextAndNothingScrollsSideways)
{
	REQUIRE_LAB();
	REQUIRE_CHROMIUM();
	const std::string file = lab_dir + "/" + GetParam().path;
	ASSERT_TRUE(std::filesystem::exists(file)) << file;
	std::string error;
	std::vector<Block> blocks =
	    page_blocks(read_file(GetParam().source), GetParam().source, &error);
	ASSERT_EQ(error, "");

	TempDir home;
	Framed read = framed(home, file);
	ASSERT_FALSE(HasFailure());
	EXPECT_LE(read.width, 1000);
	ASSERT_EQ(read.examples.size(), blocks.size());
	for (size_t i = 0; i < blocks.size(); ++i) {
		std::string text;
		for (const auto &line : blocks[i].lines)
			text += line + "\n";
		EXPECT_EQ(read.examples[i], text) << blocks[i].where;
	}
}

// A case named after its file's path, made of the characters a name may hold.
std::string
document_name(const testing::TestParamInfo<Document> &info)
{
	std::string name = info.param.path;
	for (char &c : name)
		if (!isalnum((unsigned char)c))
			c = '_';
	return name;
}

INSTANTIATE_TEST_SUITE_P(
    Course, Html, testing::ValuesIn(documents(".html")), document_name);

class Pdf : public testing::TestWithParam<Document> {};

// Each page, rendered as a grey image, has ink between its header and its
// footer, and the file carries every font it uses, so that any printer
// prints what was checked.
TEST_P(Pdf, NoPageIsBlankAndItsFontsAreInIt)
{
	REQUIRE_LAB();
	SHADEPROC_REQUIRE(!on_path("pdftoppm").empty(),
	    "pdftoppm (package poppler-utils) is not installed");
	SHADEPROC_REQUIRE(SHADEPROC_LAB_EMBEDDED,
	    "groff could not embed fonts when the build was configured "
	    "(package libgs10-common): the PDFs leave them out");
	const std::string file = lab_dir + "/" + GetParam().path;
	ASSERT_TRUE(std::filesystem::exists(file)) << file;
	int status;
	std::string fonts =
	    command_output("pdffonts " + quoted(file) + " 2>&1", &status);
	ASSERT_EQ(describe(status), "exit 0") << fonts;
	std::vector<std::string> rows = split_lines(fonts);
	ASSERT_GT(rows.size(), 2u) << fonts;
	// Read from the end: emb, sub, uni, then the object's two numbers.
	for (size_t i = 2; i < rows.size(); ++i) {
		std::vector<std::string> columns;
		std::istringstream row(rows[i]);
		for (std::string column; row >> column;)
			columns.push_back(column);
		ASSERT_GE(columns.size(), 6u) << rows[i];
		EXPECT_EQ(columns[columns.size() - 5], "yes")
		    << "not embedded: " << rows[i];
	}

	TempDir dir;
	std::string err = command_output("pdftoppm -gray -r 30 " +
		quoted(file) + " " + quoted(dir / "page") + " 2>&1",
	    &status);
	ASSERT_EQ(describe(status), "exit 0") << err;

	std::vector<std::string> pages;
	for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
		pages.push_back(entry.path());
	std::sort(pages.begin(), pages.end());
	ASSERT_FALSE(pages.empty());
	for (const auto &page : pages) {
		SCOPED_TRACE(page);
		// A binary graymap: "P5", width, height, maximum, one space,
		// then a byte for each pixel.
		std::string pgm = read_file(page);
		std::smatch m;
		ASSERT_TRUE(std::regex_search(pgm, m,
		    std::regex("^P5\\s+([0-9]+)\\s+([0-9]+)\\s+255\\s")));
		size_t width = std::stoul(m[1]), height = std::stoul(m[2]);
		const unsigned char *pixels =
		    (const unsigned char *)pgm.data() + m.length(0);
		ASSERT_EQ(pgm.size() - m.length(0), width * height);
		size_t ink = 0;
		for (size_t row = height / 10; row < height * 9 / 10; ++row)
			for (size_t col = 0; col < width; ++col)
				ink += pixels[row * width + col] < 160;
		EXPECT_GT(ink, 50u) << "blank between header and footer";
	}
}

INSTANTIATE_TEST_SUITE_P(
    Course, Pdf, testing::ValuesIn(documents(".pdf")), document_name);

// What the pages tell only in their ANSWERS: the lines of text and of
// example output that appear nowhere else on the page.
std::set<std::string>
answer_lines()
{
	std::set<std::string> out;
	for (const auto &page : manual_pages()) {
		std::vector<std::string> lines =
		    split_lines(read_file(man_dir + "/" + page));
		std::map<std::string, int> elsewhere;
		std::set<std::string> answers;
		bool in_answers = false;
		for (const auto &line : lines) {
			if (line.rfind(".SH ", 0) == 0)
				in_answers = line == ".SH ANSWERS";
			bool text = line.size() >= 20 && line[0] != '.' &&
			    line.rfind("$ ", 0) != 0;
			if (in_answers && text)
				answers.insert(line);
			else if (!in_answers)
				++elsewhere[line];
		}
		for (const auto &line : answers)
			if (!elsewhere.count(line))
				out.insert(line);
	}
	return out;
}

// What the students get asks and gives the commands, and holds nothing of
// the answers: not the worksheets, not the pages of the site.
TEST(Site, HoldsNoAnswerText)
{
	REQUIRE_LAB();
	std::set<std::string> answers = answer_lines();
	ASSERT_GT(answers.size(), 100u);
	std::vector<std::string> sources;
	for (const auto &page : manual_pages())
		sources.push_back(lab_dir + "/src/site/" + page);
	for (int n = 1; n <= lab_count; ++n)
		sources.push_back(
		    lab_dir + "/src/lab" + std::to_string(n) + "-worksheet.7");
	for (const auto &source : sources) {
		SCOPED_TRACE(source);
		std::vector<std::string> lines = split_lines(read_file(source));
		ASSERT_FALSE(lines.empty());
		for (const auto &line : lines)
			EXPECT_EQ(answers.count(line), 0u) << line;
	}
}

// The index leads to each page and to each worksheet, as a page and as a
// PDF, and to no key.
TEST(Site, IndexLeadsToEveryPageAndWorksheetAndNoKey)
{
	REQUIRE_LAB();
	std::string index = read_file(lab_dir + "/site/index.html");
	ASSERT_FALSE(index.empty());
	std::vector<std::string> targets;
	for (const auto &page : manual_pages())
		targets.push_back(page + ".html");
	for (int n = 1; n <= lab_count; ++n)
		for (const char *ext : {".html", ".pdf"})
			targets.push_back(
			    "lab" + std::to_string(n) + "-worksheet" + ext);
	for (const auto &target : targets)
		EXPECT_NE(index.find("href=\"" + target + "\""), std::string::npos)
		    << target;
	EXPECT_EQ(index.find("key"), std::string::npos);
}

// Each lab fits its minutes by the build's measure of what it asks: each
// step takes no more than its budget, the budgets make the lab, and the
// late cuts leave room for a class a tenth slower than the measure.
TEST(Labs, FitTheirMinutes)
{
	REQUIRE_LAB();
	for (int n = 1; n <= lab_count; ++n) {
		std::string file =
		    lab_dir + "/src/lab" + std::to_string(n) + "-minutes.txt";
		SCOPED_TRACE(file);
		std::vector<std::string> lines = split_lines(read_file(file));
		ASSERT_FALSE(lines.empty());
		double minutes = 0, late = 0, budgets = 0, measured = 0;
		ASSERT_EQ(
		    sscanf(lines[0].c_str(), "lab %lf late %lf", &minutes, &late),
		    2);
		for (size_t i = 1; i < lines.size(); ++i) {
			double budget, measure;
			char title[64];
			ASSERT_EQ(sscanf(lines[i].c_str(), "step %lf %lf %63[^\n]",
				      &budget, &measure, title),
			    3)
			    << lines[i];
			EXPECT_LE(measure, budget) << title;
			budgets += budget;
			measured += measure;
		}
		EXPECT_EQ(budgets, minutes);
		EXPECT_GE(late, measured / 10);
	}
}

// What a worksheet and a key hold of each question, as the plans ask:
// the homework marked as such and nothing else, no command on the
// worksheet for a question whose key keeps them off it, each variation's
// commands once, and no diff repeated in the key.
TEST(Labs, ShowEachQuestionAsPlanned)
{
	REQUIRE_LAB();
	// A block as a reader sees it, with the lines that a folded command
	// continues on joined again.
	auto joined = [](const Block &b) {
		std::string text;
		for (const auto &line : b.lines)
			text += line + "\n";
		return std::regex_replace(text, std::regex(" \\\\\n    "), " ");
	};
	auto blocks = [&](const std::string &file) {
		std::string error;
		std::vector<std::string> out;
		for (const auto &b : page_blocks(read_file(file), file, &error))
			out.push_back(joined(b));
		EXPECT_EQ(error, "");
		return out;
	};
	auto count = [](const std::vector<std::string> &all,
			 const std::string &text) {
		return std::count(all.begin(), all.end(), text);
	};

	// The pages' diffs and variations' commands, and the commands of
	// the exercises whose key keeps them off the worksheet.
	std::map<std::string, std::string> diffs, commands;
	std::vector<std::string> withheld;
	std::string key = read_file(source_dir + "/lab/key.roff");
	std::smatch m;
	for (auto at = key.cbegin(); std::regex_search(at, key.cend(), m,
		 std::regex("\\.\\\\\" key: ([a-z]+) ([0-9]+)\n"
			    "\\.\\\\\" worksheet: no commands\n"));
	     at = m[0].second) {
		std::string page = man_dir + "/" + m[1].str() + ".1";
		std::vector<std::string> lines = split_lines(read_file(page));
		auto from = std::find(lines.begin(), lines.end(), ".SH ANSWERS");
		from = std::find(from, lines.end(), ".IP " + m[2].str() + ". 4");
		ASSERT_NE(from, lines.end()) << m[0];
		auto to = std::find_if(from + 1, lines.end(), [](const auto &l) {
			return l.rfind(".IP ", 0) == 0 || l.rfind(".S", 0) == 0;
		});
		std::string text;
		for (auto line = from; line != to; ++line)
			text += *line + "\n";
		std::string error;
		for (const auto &b : page_blocks(text, page, &error))
			for (const auto &line : b.lines)
				if (line.rfind("$ ", 0) == 0)
					withheld.push_back(line);
		ASSERT_EQ(error, "");
	}
	ASSERT_FALSE(withheld.empty());
	for (const auto &page : manual_pages()) {
		std::string error, file = man_dir + "/" + page;
		for (const auto &b : page_blocks(read_file(file), file, &error)) {
			for (auto [note, into] : {std::pair{"variation: ", &diffs},
				 {"commands: ", &commands}})
				if (auto at = b.note.find(note);
				    at != std::string::npos)
					(*into)[b.note.substr(at + strlen(note))] =
					    joined(b);
		}
	}
	ASSERT_FALSE(diffs.empty());

	for (int n = 1; n <= lab_count; ++n) {
		std::string lab = "lab" + std::to_string(n);
		SCOPED_TRACE(lab);
		std::string sheet = lab_dir + "/src/" + lab + "-worksheet.7";
		std::string text = read_file(sheet);
		std::vector<std::string> on_sheet = blocks(sheet),
					 in_key = blocks(
					     lab_dir + "/src/" + lab + "-key.7");

		size_t planned = 0;
		std::string plan = read_file(source_dir + "/lab/" + lab + ".roff");
		for (const auto &line : split_lines(plan))
			if (line.rfind(".\\\" homework: ", 0) == 0)
				planned +=
				    std::count(line.begin(), line.end(), ',') + 1;
		std::regex marked(
		    "^\\.SS \".* \\(homework\\)\"$", std::regex::multiline);
		EXPECT_EQ(std::distance(std::sregex_iterator(
					    text.begin(), text.end(), marked),
			      std::sregex_iterator()),
		    long(planned));

		for (const auto &line : withheld)
			for (const auto &b : on_sheet)
				EXPECT_EQ(b.find(line), std::string::npos) << line;
		for (const auto &[name, diff] : diffs) {
			if (count(on_sheet, diff) == 0)
				continue;
			EXPECT_EQ(count(on_sheet, diff), 1) << name;
			EXPECT_EQ(count(on_sheet, commands[name]), 1) << name;
			EXPECT_EQ(count(in_key, diff), 0) << name;
		}
	}
}

// A lab typed by a student from its worksheet, in order, in one bash: the
// worksheet as Chromium lets it be copied, or as the PDF's text gives it.
struct Copy {
	int lab;
	bool pdf;
};

void
PrintTo(const Copy &c, std::ostream *os)
{
	*os << "lab" << c.lab << (c.pdf ? " from the PDF" : " from the browser");
}

// The commands of a text as a student copies them: each "$ " line, without
// its prompt, with the lines that its backslashes continue it on.
std::vector<std::string>
commands_in(const std::string &text)
{
	std::vector<std::string> out;
	bool continued = false;
	for (const auto &line : split_lines(text)) {
		size_t at = line.find_first_not_of(' ');
		if (continued)
			out.back().append("\n").append(
			    line, std::min(at, line.size()));
		else if (at != std::string::npos && line.compare(at, 2, "$ ") == 0)
			out.push_back(line.substr(at + 2));
		else
			continue;
		continued = line.ends_with("\\");
	}
	return out;
}

// A command as the pages write it: on one line.
std::string
unfolded(const std::string &command)
{
	return std::regex_replace(command, std::regex(" \\\\\n *"), " ");
}

// A line that types text into a file, as a student's editor would.
std::string
writing(const std::string &file, const std::vector<std::string> &lines)
{
	std::string command = "printf '%s\\n'";
	for (const auto &line : lines)
		command.append(" ").append(quoted(line));
	return command + " > " + file;
}

class Copied : public InPrivateTmp<testing::TestWithParam<Copy>> {};

// Every command of the worksheet, copied and typed in its order into one
// interactive bash in the sandbox of the docs test, with nothing on PATH
// but what the worksheet's first step puts there.  Each prints what the
// transcript of a page (or of the worksheet's first step) with the same
// commands shows; a prediction to check is written first as its answer's
// transcript, which shadeproc check then passes.
TEST_P(Copied, EachCommandTypedInOrderPrintsWhatThePagesShow)
{
	REQUIRE_LAB();
	const Copy &copy = GetParam();
	const std::string file = lab_dir + "/site/lab" + std::to_string(copy.lab) +
	    "-worksheet" + (copy.pdf ? ".pdf" : ".html");
	std::vector<std::string> commands;
	if (copy.pdf) {
		SHADEPROC_REQUIRE(!on_path("pdftotext").empty(),
		    "pdftotext (package poppler-utils) is not installed");
		int status;
		std::string text = command_output(
		    "pdftotext -layout " + quoted(file) + " -", &status);
		ASSERT_EQ(describe(status), "exit 0");
		commands = commands_in(text);
	} else {
		REQUIRE_CHROMIUM();
		TempDir home;
		Framed read = framed(home, file);
		ASSERT_FALSE(HasFailure());
		for (const auto &example : read.examples)
			for (const auto &c : commands_in(example))
				commands.push_back(c);
	}
	ASSERT_GT(commands.size(), 20u);
	SHADEPROC_REQUIRE(SHADEPROC_VARIATIONS_BUILT,
	    "patch was not found when the build was configured: the "
	    "variations are not built");
	// Each as the worksheet's source writes it.
	std::string error,
	    source =
		lab_dir + "/src/lab" + std::to_string(copy.lab) + "-worksheet.7";
	std::set<std::string> written;
	for (const auto &b : page_blocks(read_file(source), source, &error))
		for (const auto &c : commands_in([&] {
			     std::string text;
			     for (const auto &line : b.lines)
				     text += line + "\n";
			     return text;
		     }()))
			written.insert(unfolded(c));
	ASSERT_EQ(error, "");
	for (const auto &c : commands)
		EXPECT_TRUE(written.count(unfolded(c)))
		    << "copied otherwise than written: " << c;
	for (const char *tool : {"strace", "pstree", "pgrep"})
		SHADEPROC_REQUIRE(!on_path(tool).empty(),
		    std::string(tool) + " is not installed");

	// What the pages and the first step show, each transcript whole.
	std::vector<Transcript> shown;
	std::vector<std::string> documents = {source_dir + "/lab/start.roff"};
	for (const auto &page : manual_pages())
		documents.push_back(man_dir + "/" + page);
	for (const auto &document : documents) {
		Reading r = transcripts_of(read_file(document), document);
		ASSERT_EQ(r.error, "");
		shown.insert(
		    shown.end(), r.transcripts.begin(), r.transcripts.end());
	}
	// The transcript whose steps are the commands from k on, the longest.
	auto whose = [&](size_t k) -> const Transcript * {
		const Transcript *best = nullptr;
		for (const auto &t : shown) {
			size_t n = t.steps.size();
			bool all = k + n <= commands.size();
			for (size_t i = 0; all && i < n; ++i)
				all = unfolded(commands[k + i]) ==
				    t.steps[i].command;
			if (all && (best == nullptr || n > best->steps.size()))
				best = &t;
		}
		return best;
	};

	std::vector<std::string> lines;
	std::vector<std::pair<const Transcript *, size_t>> compared; // at
	std::vector<size_t> checks; // the lines that run shadeproc check
	for (size_t k = 0; k < commands.size();) {
		std::smatch m;
		std::string command = unfolded(commands[k]);
		if (std::regex_match(command, m,
			std::regex("shadeproc check ([a-z0-9.-]+)"))) {
			// The commands before it are the prediction's.
			ASSERT_FALSE(compared.empty()) << command;
			std::vector<std::string> text;
			for (const auto &step : compared.back().first->steps) {
				text.push_back("$ " + step.command);
				text.insert(text.end(), step.output.begin(),
				    step.output.end());
			}
			lines.push_back(writing(m[1], text));
			checks.push_back(lines.size());
			lines.push_back(commands[k++]);
			continue;
		}
		const Transcript *t = whose(k);
		size_t n = t == nullptr ? 1 : t->steps.size();
		if (t != nullptr)
			compared.emplace_back(t, lines.size());
		for (size_t i = 0; i < n; ++i)
			lines.push_back(commands[k + i]);
		k += n;
	}
	ASSERT_FALSE(compared.empty());

	Sandbox sandbox;
	sandbox.as_ordinary_user = true;
	sandbox.links = {{"build", SHADEPROC_BUILD_DIR}};
	sandbox.keep = {SHADEPROC_BUILD_DIR, source_dir};
	Session run =
	    type_lines(lines, Pace{0.2, false}, &sandbox, {"LC_ALL=C", "PS2="});
	ASSERT_TRUE(run.started) << run.error;
	EXPECT_EQ(run.error, "") << run.raw;
	ASSERT_EQ(run.typed.size(), lines.size()) << run.raw;
	for (size_t i = 0; i < lines.size(); ++i)
		for (const auto &line : run.typed[i].printed)
			EXPECT_EQ(line.find("command not found"), std::string::npos)
			    << lines[i];
	for (size_t at : checks)
		EXPECT_EQ(run.typed[at].status, 0)
		    << lines[at] << " did not pass:\n"
		    << testing::PrintToString(run.typed[at].printed);
	for (const auto &[t, at] : compared) {
		std::vector<shadeproc::Typed> typed(run.typed.begin() + at,
		    run.typed.begin() + at + t->steps.size());
		for (const auto &d : compare(*t, typed)) {
			std::string diff;
			for (const auto &line : diff_lines(*t, d))
				diff += line + "\n";
			ADD_FAILURE() << t->where << ": $ "
				      << t->steps[d.step].command << "\n"
				      << diff;
		}
	}
}

std::vector<Copy>
copies()
{
	std::vector<Copy> all;
	for (bool pdf : {false, true})
		for (int n = 1; n <= lab_count; ++n)
			all.push_back({n, pdf});
	return all;
}

INSTANTIATE_TEST_SUITE_P(Course, Copied, testing::ValuesIn(copies()),
    [](const testing::TestParamInfo<Copy> &info) {
	    return "lab" + std::to_string(info.param.lab) +
		(info.param.pdf ? "_from_the_pdf" : "_from_the_browser");
    });

// The sheets are made again from a copy of the composed pages and the labs
// in which a page, a lab's plan and the key disagree: the build refuses,
// and says which question.
struct Insert {
	const char *file; // in the copy
	std::string text; // put before the first line that is before
	std::string before;
};

struct Disagreement {
	const char *what;
	std::vector<Insert> inserts;
	const char *complaint; // what lab-sheets then says
};

void
PrintTo(const Disagreement &d, std::ostream *os)
{
	*os << d.what;
}

class Sheets : public testing::TestWithParam<Disagreement> {};

TEST_P(Sheets, RefuseWhenPagePlanAndKeyDisagree)
{
	const Disagreement &d = GetParam();
	TempDir copy;
	std::filesystem::copy(man_dir, copy / "man");
	std::filesystem::copy(source_dir + "/lab", copy / "lab");
	for (const auto &insert : d.inserts) {
		std::string file = copy / insert.file, text = read_file(file);
		size_t at = text.find("\n" + insert.before + "\n");
		ASSERT_NE(at, std::string::npos) << insert.before;
		text.insert(at + 1, insert.text);
		write_file(file, text);
	}
	int status;
	std::string said = command_output(std::string(SHADEPROC_LAB_SHEETS) +
		" " + quoted(copy.path()) + " " + quoted(copy / "man") + " " +
		quoted(copy.path()) + " " + SHADEPROC_LAB_ARGUMENTS + " 2>&1",
	    &status);
	EXPECT_EQ(describe(status), "exit 1");
	EXPECT_NE(said.find(d.complaint), std::string::npos) << said;
}

const Insert fourth_exercise = {
    "man/waitchain.1", ".IP 4. 4\nA fourth question?\n", ".SH VARIATIONS"};
const Insert fourth_answer = {
    "man/waitchain.1", ".IP 4. 4\nIts answer.\n", ".SS Variations"};

INSTANTIATE_TEST_SUITE_P(Course, Sheets,
    testing::Values(Disagreement{.what = "an exercise without an answer",
			.inserts = {fourth_exercise},
			.complaint = "waitchain.1: 4 exercises, 3 answers"},
	Disagreement{.what = "an exercise that no lab plans",
	    .inserts = {fourth_exercise, fourth_answer},
	    .complaint = "lab1: the plan leaves out waitchain 4"},
	Disagreement{.what = "an exercise that the key says nothing of",
	    .inserts = {fourth_exercise, fourth_answer,
		{"lab/lab1.roff", ".\\\" optional: waitchain 4\n",
		    ".\\\" step: 21 driftree"}},
	    .complaint = "lab/key.roff: no entry for waitchain 4"},
	Disagreement{.what = "a key entry for no question",
	    .inserts = {{"lab/key.roff", ".\\\" key: waitchain 9\n.TP\nWrong\nWhy.\n",
		".\\\" key: waitchain 1"}},
	    .complaint = "lab/key.roff: waitchain 9 is no question of a lab"},
	Disagreement{.what = "a question planned twice",
	    .inserts = {{"lab/lab2.roff", ".\\\" optional: lineage 3\n",
		".\\\" step: 5 Discussion"}},
	    .complaint = "lab2: lineage 3 planned twice"},
	Disagreement{.what = "a late cut that is not asked",
	    .inserts = {{"lab/lab1.roff", ".\\\" late: waitchain 1\n",
		".\\\" step: 21 driftree"}},
	    .complaint = "lab1: waitchain 1 is left out when late but not asked"}),
    [](const testing::TestParamInfo<Disagreement> &info) {
	    return std::to_string(info.index);
    });

} // namespace
