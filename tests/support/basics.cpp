/*
 * Wraps descriptors, temporary directories, files and shell commands for the tests. Fd and Pipe
 * close what they hold, and TempDir deletes its tree when it goes. Failures in the Pipe and
 * TempDir constructors throw, while the file and command helpers give back an empty string
 * instead. on_path builds on command_output.
 */
#include "basics.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace shadeproc {

bool
in_ci()
{
	const char *ci = getenv("CI");
	return ci != nullptr && strcmp(ci, "true") == 0;
}

Fd &
Fd::operator=(Fd &&o) noexcept
{
	if (this != &o)
		reset(o.release());
	return *this;
}

int
Fd::release()
{
	int fd = fd_;
	fd_ = -1;
	return fd;
}

void
Fd::reset(int fd)
{
	// The number already held must not be passed in: it would be closed and then kept.
	if (fd_ >= 0)
		close(fd_);
	fd_ = fd;
}

Pipe::Pipe()
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		throw std::runtime_error("pipe: " + std::string(strerror(errno)));
	read.reset(fds[0]);
	write.reset(fds[1]);
}

TempDir::TempDir(const std::string &below)
{
	const char *tmpdir = getenv("TMPDIR");
	std::string templ = (!below.empty()  ? below
				    : tmpdir ? std::string(tmpdir)
					     : std::string("/tmp")) +
	    "/shadeproc-test-XXXXXX";
	// mkdtemp fills in the X's in place, so templ holds the real name afterwards.
	if (mkdtemp(templ.data()) == nullptr)
		throw std::runtime_error(
		    "mkdtemp: " + std::string(strerror(errno)));
	path_ = templ;
}

TempDir::~TempDir()
{
	// With an error code, a failed removal does not throw out of the destructor.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

std::string
command_output(const std::string &command, int *status)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	int st = pclose(p);
	if (status != nullptr)
		*status = st;
	return out;
}

std::string
on_path(const std::string &tool)
{
	std::string path = command_output("command -v " + tool);
	if (!path.empty() && path.back() == '\n')
		path.pop_back();
	// For a builtin such as cd the shell prints just "cd", which counts as not found.
	return path.rfind('/', 0) == 0 ? path : "";
}

std::string
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void
write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool
poll_until(const std::function<bool()> &pred, double timeout)
{
	double deadline = now() + timeout;
	while (!pred()) {
		// Checked after pred, so pred runs once even with a timeout of 0.
		if (now() >= deadline)
			return false;
		usleep(5000);
	}
	return true;
}

} // namespace shadeproc
