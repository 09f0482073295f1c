// What is built and installed: programs that need libc alone, and the object
// module main.o that driftree is linked from.
#include <elf.h>
#include <sys/wait.h>

#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "running.h"

using namespace shadeproc;

namespace {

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
		bool shared = file.find(".so") != std::string::npos;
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
		if (s.type == 'U')
			undefined.insert(s.name);
		else if (isupper(s.type) || s.type == 'w' || s.type == 'v' ||
		    s.type == 'u')
			global.insert(s.name + " " + s.type);
	}
	EXPECT_EQ(global, std::set<std::string>{"main T"});
	std::set<std::string> libc = c_library_symbols();
	ASSERT_TRUE(libc.count("printf") && libc.count("fork"))
	    << "the C library's symbols were not read";
	for (const auto &name : undefined)
		EXPECT_TRUE(libc.count(name))
		    << "main.o refers to " << name
		    << ", which the C library does not define";
}

// The bytes of a function and where the linker is still to write in them
// (relocations, empty in an object and filled in an executable).
struct Code {
	std::string bytes;
	std::vector<std::pair<size_t, size_t>> holes; // offset, length
};

// main's code in an ELF file, relocatable or linked, read from its symbol
// table.
std::optional<Code>
main_code(const std::string &file)
{
	std::string elf = read_file(file);
	auto at = [&](size_t off, size_t len) -> const char * {
		return off + len <= elf.size() ? elf.data() + off : nullptr;
	};
	auto eh = reinterpret_cast<const Elf64_Ehdr *>(at(0, sizeof(Elf64_Ehdr)));
	if (!eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
	    eh->e_ident[EI_CLASS] != ELFCLASS64)
		return std::nullopt;
	auto sh = reinterpret_cast<const Elf64_Shdr *>(
	    at(eh->e_shoff, eh->e_shnum * sizeof(Elf64_Shdr)));
	if (!sh)
		return std::nullopt;
	for (unsigned i = 0; i < eh->e_shnum; i++) {
		if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum)
			continue;
		auto syms = reinterpret_cast<const Elf64_Sym *>(
		    at(sh[i].sh_offset, sh[i].sh_size));
		const char *names =
		    at(sh[sh[i].sh_link].sh_offset, sh[sh[i].sh_link].sh_size);
		if (!syms || !names)
			return std::nullopt;
		for (size_t j = 0; j < sh[i].sh_size / sizeof(Elf64_Sym); j++) {
			const Elf64_Sym &s = syms[j];
			if (s.st_name >= sh[sh[i].sh_link].sh_size ||
			    strcmp(names + s.st_name, "main") != 0 ||
			    s.st_shndx == SHN_UNDEF || s.st_shndx >= eh->e_shnum)
				continue;
			const Elf64_Shdr &text = sh[s.st_shndx];
			// In an object a symbol's value is its offset in its
			// section; linked, it is an address.
			size_t offset = eh->e_type == ET_REL
			    ? s.st_value
			    : s.st_value - text.sh_addr;
			const char *code = at(text.sh_offset + offset, s.st_size);
			if (!code)
				return std::nullopt;
			Code c{std::string(code, s.st_size), {}};
			for (unsigned k = 0; k < eh->e_shnum; k++) {
				if (sh[k].sh_type != SHT_RELA ||
				    sh[k].sh_info != s.st_shndx)
					continue;
				auto rela = reinterpret_cast<const Elf64_Rela *>(
				    at(sh[k].sh_offset, sh[k].sh_size));
				for (size_t r = 0; rela &&
				     r < sh[k].sh_size / sizeof(Elf64_Rela);
				     r++) {
					size_t where = rela[r].r_offset;
					size_t len = ELF64_R_TYPE(rela[r].r_info) ==
						R_X86_64_64
					    ? 8
					    : 4;
					if (where >= offset &&
					    where < offset + s.st_size)
						c.holes.push_back(
						    {where - offset, len});
				}
			}
			return c;
		}
	}
	return std::nullopt;
}

TEST(ObjectModule, IsTheCodeDriftreeRuns)
{
	auto object = main_code(bin("main.o"));
	auto linked = main_code(bin("driftree"));
	ASSERT_TRUE(object) << "no main in main.o";
	ASSERT_TRUE(linked) << "no main in driftree";
	ASSERT_FALSE(object->holes.empty()) << "main.o's main calls nothing";
	// Byte for byte, but for what the linker filled in.
	std::string expected = object->bytes, got = linked->bytes;
	if (got.size() == expected.size())
		for (const auto &[offset, len] : object->holes)
			for (size_t i = offset;
			     i < offset + len && i < got.size(); i++)
				expected[i] = got[i] = 0;
	EXPECT_EQ(got.size(), expected.size());
	EXPECT_TRUE(got == expected) << "driftree's main is not main.o's code";
}

TEST(ObjectModule, LinksWithThePlainCDriverIntoDriftree)
{
	TempDir dir;
	int status;
	command_output(std::string(SHADEPROC_CC) + " -o " + dir / "prog" + " " +
		bin("main.o"),
	    &status);
	ASSERT_EQ(describe(status), "exit 0");

	Result run = run_redirected(Launch(dir / "prog"));
	std::vector<std::string> lines = run.texts();
	EXPECT_EQ(lines, driftree_file(run.pid, lines)) << run.out;
	EXPECT_EQ(describe(run.status), "exit 0");
}

} // namespace
