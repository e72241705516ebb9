// End-to-end cases: the process that the tool is started as (limits, closed
// descriptors, output nobody reads) changes nothing of the outcome.

#include "main_test.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace end_to_end;

namespace {

// The process environment: resource limits, and standard output a closed
// pipe: what the process is given, not the file. The patch and the status
// must not change with them, and the file must hold one text or the other,
// whole.
struct environment_case {
    const char *name;
    run_options options;
    std::string content;
    std::string out; // checked unless standard output goes to the closed pipe
    int status;
    int64_t patched_at; // -1: the file stays as it was
    const char *told = ""; // on standard error, where that is a terminal
};

std::ostream &operator<<(std::ostream &os, const environment_case &c) { return os << c.name; }

class environment_test : public tool_test, public testing::WithParamInterface<environment_case> {};

TEST_P(environment_test, leaves_the_outcome_alone)
{
    const environment_case &c = GetParam();
    const fs::path file = dir / "file.bin";
    write_file(file, c.content);
    // A time long past, which any write would move: a write cut short and
    // undone leaves the bytes as they were, but not this.
    const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0) << strerror(errno);
    run_options options = c.options;
    options.limit_seconds = blocking_limit_seconds;

    const run_result run = run_tool({file}, dir, options);

    EXPECT_EQ(run.status, c.status);
    if (!c.options.output_unread) {
        EXPECT_EQ(run.out, c.out);
    }
    expect_told(run, c.told);
    const std::string expected = c.patched_at < 0 ? c.content : patched(c.content, c.patched_at, word_run);
    EXPECT_TRUE(read_file(file) == expected) << difference(expected, read_file(file));
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec == long_ago[1].tv_sec, c.patched_at < 0) << "written to, or patched unwritten";
}

// Every block ends in a head of the text, for more lines than a pipe holds.
std::string many_heads(bool with_text)
{
    return blocks_ending_in_heads(hex_digit, 4096) + (with_text ? hex_digit : "") + zeros(100);
}

constexpr rlim_t kib = 1024;
// The file-size limit of these cases binds the emulator too, which writes
// the log of a run's calls (qemu -strace, a few KiB) from the tool's process:
// far above that, so that no log is cut.
constexpr rlim_t size_limit = 1024 * kib;
constexpr auto at_limit = static_cast<std::size_t>(size_limit);

INSTANTIATE_TEST_SUITE_P(
    process_environment, environment_test,
    testing::Values(
        // A write that the file-size limit would cut is never started.
        environment_case{"file_size_limit_inside_text", {.file_size_limit = size_limit},
                         zeros(at_limit - 8) + hex_digit + zeros(6120), progress(8) + found(at_limit - 8), 255, -1,
                         "not patched.*file-size limit.*hold the old text"},
        // The limit binds only bytes past it.
        environment_case{"file_size_limit_at_text_end", {.file_size_limit = size_limit},
                         zeros(at_limit - 32) + hex_digit + zeros(6120), found(at_limit - 32), 0,
                         static_cast<int64_t>(at_limit) - 32},
        environment_case{"file_size_limit_past_text", {.file_size_limit = size_limit},
                         zeros(at_limit - 48) + hex_digit + zeros(6160), found(at_limit - 48), 0,
                         static_cast<int64_t>(at_limit) - 48},
        // No stack limit reaches the read buffer.
        environment_case{"small_stack", {.stack_limit = 256 * kib}, zeros(300) + hex_digit + zeros(300), found(300), 0,
                         300},
        // Nobody reads the output: the lines are lost, the patch is not.
        environment_case{"output_to_closed_pipe", {.output_unread = true}, many_heads(true), "", 0,
                         static_cast<int64_t>(many_heads(false).size()) - 100},
        environment_case{"output_to_closed_pipe_nothing_found", {.output_unread = true}, many_heads(false), "", 0, -1,
                         "no [^\r\n]* in its [0-9]+ bytes"}),
    [](const testing::TestParamInfo<environment_case> &p) { return std::string(p.param.name); });

// Standard output appended to a log that is already past the file-size
// limit: the lines cannot be written, and the run goes on rather than end
// at the first of them, before the file is touched.
TEST_F(tool_test, output_past_file_size_limit)
{
    const fs::path log = dir / "run.log";
    const std::string logged(at_limit + 4 * kib, 'l');
    write_file(log, logged);
    const fs::path file = dir / "file.bin";
    const std::string content = zeros(300) + hex_digit + zeros(300);
    write_file(file, content);
    const int output = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(output, 0);

    const run_result run = run_tool({file}, dir, {.output = output, .file_size_limit = size_limit});
    close(output);

    EXPECT_EQ(run.status, 0);
    expect_told(run, "");
    EXPECT_TRUE(read_file(log) == logged);
    EXPECT_TRUE(read_file(file) == patched(content, 300, word_run));
}

TEST_F(tool_test, small_stack_without_file)
{
    expect_not_opened(run_tool({dir / "missing"}, dir, {.stack_limit = 256 * kib}), "[Nn]o such file");
}

// ---------------------------------------------------------------------------
// Standard descriptors closed when the tool starts, as a service or a
// daemon's child may start it. A file opened then would take the lowest
// closed one, and the tool's output lines would go into it. Every block of
// these files ends in a head of the text, so that there are more lines than
// a stream buffers.

struct closed_case {
    unsigned closed;
    bool occurrence;
    bool reverse;
};

std::ostream &operator<<(std::ostream &os, const closed_case &c)
{
    os << (c.closed & stdin_bit ? "stdin_" : "") << (c.closed & stdout_bit ? "stdout_" : "")
       << (c.closed & stderr_bit ? "stderr_" : "") << "closed" << (c.occurrence ? "_found" : "_none")
       << (c.reverse ? "_reverse" : "_forward");
    return os;
}

std::vector<closed_case> closed_cases()
{
    std::vector<closed_case> cases;
    for (unsigned closed = 1; closed <= (stdin_bit | stdout_bit | stderr_bit); ++closed) {
        for (const bool occurrence : {true, false}) {
            for (const bool reverse : {false, true})
                cases.push_back({closed, occurrence, reverse});
        }
    }
    return cases;
}

class closed_descriptor_test : public tool_test, public testing::WithParamInterface<closed_case> {};

TEST_P(closed_descriptor_test, output_never_reaches_the_file)
{
    const closed_case &c = GetParam();
    const std::string &text = c.reverse ? word_run : hex_digit;
    const std::string content = blocks_ending_in_heads(text, 512) + (c.occurrence ? text : "") + zeros(100);
    const fs::path file = dir / "file.bin";
    write_file(file, content);
    const expected_run expected = reference_run(content, c.reverse);

    const run_result run = run_tool(mode_args(c.reverse, file), dir, {.closed = c.closed});

    EXPECT_EQ(run.status, 0);
    const std::string after = read_file(file);
    EXPECT_TRUE(after == expected.content) << "expected " << difference(content, expected.content) << ", got "
                                           << difference(content, after);
    if ((c.closed & stdout_bit) == 0) {
        EXPECT_EQ(run.out, expected.out);
    }
    // Where standard error was closed, the tool gave it /dev/null: no
    // terminal, and nothing told.
    expect_told(run, c.occurrence || (c.closed & stderr_bit) != 0 ? "" : "no [^\r\n]* in its [0-9]+ bytes");
}

INSTANTIATE_TEST_SUITE_P(descriptors, closed_descriptor_test, testing::ValuesIn(closed_cases()),
                         [](const testing::TestParamInfo<closed_case> &p) { return testing::PrintToString(p.param); });

} // namespace
