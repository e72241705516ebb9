// What the end-to-end suite's files share: running the tool as a process
// (an emulator's command line before it, where there is one), the files of
// a case, loop devices, and the fixture of every case, a fresh directory.
// main_test.cpp holds these and the table of where each case runs; the
// cases are in main_test_*.cpp, by behaviour. See tests/README.md.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "reference.hpp"
#include "texts.hpp"

namespace end_to_end {

namespace fs = std::filesystem;

// The command line that runs the tool: main_test's own arguments.
extern std::vector<std::string> tool_command;

struct run_result {
    int status; // the exit status, or 1000 + the signal that ended the run
    std::string out;
    std::string err;      // what came on standard error, where that was not a terminal
    bool on_terminal;     // whether its standard error was a terminal
    std::string terminal; // what that terminal showed ("\n" as "\r\n")
    std::string file;     // the argument that the tool takes for its file's name, if any
};

// Where a run's standard error goes: as the place says (MARKPATCH_STDERR:
// "terminal" for a pseudo-terminal, else a pipe), to a file, to a pipe, or
// to a pseudo-terminal.
enum class error_to { place, file, pipe, terminal };

using environment = std::vector<std::pair<std::string, std::string>>;

// Standard descriptors that a run starts without, as a bit each.
constexpr unsigned stdin_bit = 1U << STDIN_FILENO;
constexpr unsigned stdout_bit = 1U << STDOUT_FILENO;
constexpr unsigned stderr_bit = 1U << STDERR_FILENO;

struct run_options {
    environment env{};          // added to the tool's environment
    int input = -1;             // its standard input; /dev/null if -1
    int output = -1;            // its standard output, if not -1; then run_result::out stays empty
    int error_output = -1;      // its standard error, if not -1; then run_result::err stays empty
    bool output_unread = false; // its standard output is a pipe that nobody reads
    // Unless 0, a run still going then is killed: no run hangs the suite.
    unsigned limit_seconds = 300;
    unsigned closed = 0;        // the standard descriptors it starts without
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t stack_limit = RLIM_INFINITY; // RLIM_INFINITY: as the suite has it
    rlim_t descriptor_limit = RLIM_INFINITY; // unless infinite, it starts with only 0, 1 and 2 open
    bool without_lease = false; // as root without CAP_LEASE, so that no lease on another's file tells of writers
    bool without_sys = false;   // in a mount namespace of its own where /sys is an empty tmpfs (as root)
    error_to errors = error_to::place; // unless error_output is given
    bool output_to_terminal = false;   // standard output the same terminal as standard error, where that is one;
                                       // then run_result::out stays empty, and run_result::terminal has both
};

// A run of the tool that has started and not yet been waited for.
struct started_run {
    pid_t pid;
    FILE *out; // what it writes on standard output, so far
    FILE *err;
    int errors = -1;          // where its standard error is read: a pseudo-terminal's master, or a pipe
    bool on_terminal = false; // whether that is a terminal
    const char *killed_in = nullptr; // the call that the suite killed it in
    std::string file;                // the argument that the tool takes for its file's name, if any
};

// Starts the tool with `args` in directory `cwd`. A run that outlives its
// limit ends with status 1000 + SIGALRM: where a fault would make the tool
// block, its test fails instead of hanging the suite.
started_run start_tool(const std::vector<std::string> &args, const fs::path &cwd, const run_options &options = {});
// Waits for a run to end.
run_result finish_tool(const started_run &run);
run_result run_tool(const std::vector<std::string> &args, const fs::path &cwd, const run_options &options = {});
// The arguments of a run in either mode.
std::vector<std::string> mode_args(bool reverse, const fs::path &file);

std::string read_file(const fs::path &path);
// What a stream holds, from its start.
std::string slurp(FILE *file);
// The first `size` bytes of `path`, or fewer where it ends before.
std::string read_file_head(const fs::path &path, std::size_t size);
void write_file(const fs::path &path, const std::string &content);
// How two files differ, for a message that does not print them whole.
std::string difference(const std::string &before, const std::string &after);

// Where the run's standard error was a terminal, the terminal showed, but
// for its progress line, what `told` matches (an extended regular
// expression, of the meaning rather than the words), or nothing where
// `told` is empty; and any progress line shown was cleared before the end.
// Where it was not a terminal, nothing came on standard error.
void expect_told(const run_result &run, const std::string &told);
// The run printed "no file" alone, with status 1; where its standard error
// was a terminal, that showed one line, "markpatch: NAME: " with the name as
// given and a reason that `why` matches.
void expect_not_opened(const run_result &run, const std::string &why);
// The run printed "no file" alone, with status 1; where its standard error
// was a terminal, that showed the usage line with the version.
void expect_usage(const run_result &run);
// What a terminal showed, with the progress lines and their clearing taken
// out.
std::string without_progress(const std::string &shown);
// Where MARKPATCH_STOP_AT names `point`, the suite stops there with
// SIGTERM, as a person or a test runner may stop it in mid-case
// (stopped_suite.sh): at a point, not at a time, which a fast case passes.
void stop_point(const char *point);
// Whether `text` holds a match of the extended regular expression `pattern`.
bool matches(const std::string &text, const std::string &pattern);
// Generous for an emulator, short against a hang.
constexpr unsigned blocking_limit_seconds = 20;

// A loop device over `backing`, read-only if asked, or "" with the reason in
// `why`; and detaching one, until it has let its file go.
std::string attach_loop(const fs::path &backing, bool read_only, std::string &why);
bool detach_loop(const std::string &device);

// Tells the suite's janitor (main_test.cpp) of a case's directory, made
// ('+') or removed ('-').
void tell_janitor(char sign, const fs::path &dir);

// A fresh directory for each test, removed afterwards, and what a case set
// up beside it undone, also where it failed half-way.
class tool_test : public testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/markpatch-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = fs::canonical(pattern);
        tell_janitor('+', dir);
    }
    void TearDown() override
    {
        for (auto step = undo.rbegin(); step != undo.rend(); ++step)
            (*step)();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        tell_janitor('-', dir);
    }

    // Runs `step` at the case's end, the last one given first.
    void at_end(std::function<void()> step) { undo.push_back(std::move(step)); }

    // Mounts a file system of `type` from `source` on `at`, unmounted at the end.
    bool mount_here(const char *source, const fs::path &at, const char *type, const std::string &options = "")
    {
        fs::create_directories(at);
        if (mount(source, at.c_str(), type, 0, options.c_str()) != 0)
            return false;
        at_end([at] { umount2(at.c_str(), MNT_DETACH); });
        return true;
    }

    fs::path dir;

private:
    std::vector<std::function<void()>> undo;
};


} // namespace end_to_end
