// End-to-end cases: what the file's layout and the command line make the tool
// print and patch, also past 2 and 4 GiB, and random files against the
// reference.

#include "main_test.hpp"

#include <fcntl.h>
#include <sys/mount.h>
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

// ---------------------------------------------------------------------------
// Files whose layout decides the outcome.

struct file_case {
    std::string name;
    bool reverse;
    std::string content;
    std::string out;
    int64_t patched_at; // -1: the file stays as it was
};

std::ostream &operator<<(std::ostream &os, const file_case &c) { return os << c.name; }

// What a terminal on standard error shows of a run over `content`: nothing
// where it found an occurrence; else that it found none, in how many bytes.
std::string told_of(const std::string &content, bool found_one)
{
    return found_one ? "" : "no [^\r\n]* in its " + std::to_string(content.size()) + " bytes";
}

std::vector<file_case> file_cases()
{
    const std::string &hex = hex_digit;
    std::vector<file_case> cases{
        {"empty", false, "", "", -1},
        {"only_nul_bytes", false, zeros(600), "", -1},
        {"text_at_start", false, hex + zeros(100), found(0), 0},
        {"text_ends_first_block", false, zeros(224) + hex + zeros(50), found(224), 224},
        {"text_starts_second_block", false, zeros(256) + hex + zeros(10), found(256), 256},
        {"last_block_one_byte_completes", false, zeros(225) + hex, progress(31) + found(225), 225},
        {"last_block_too_short", false, zeros(240) + head(hex, 30), progress(16), -1},
        {"last_block_too_short_reverse", true, zeros(240) + head(word_run, 30), progress(16) + progress(9), -1},
        {"pending_dropped_then_whole", false, zeros(252) + head(hex, 4) + zeros(40) + hex + zeros(8),
         progress(4) + found(296), 296},
        {"pending_lives_one_block", false,
         zeros(252) + head(hex, 4) + zeros(256) + tail_from(hex, 4) + zeros(50), progress(4), -1},
        // The pending 24 bytes end in the first character, where the
        // occurrence that the next block completes begins.
        {"occurrence_begins_inside_pending", false, zeros(232) + head(hex, 23) + hex + zeros(100),
         progress(24) + found(255), 255},
        {"occurrence_begins_inside_broken_candidate", false, zeros(10) + head(hex, 23) + hex + zeros(100),
         found(33), 33},
        {"first_of_two", false, zeros(10) + hex + zeros(58) + hex + zeros(20), found(10), 10},
        {"other_texts_only_forward", false, zeros(100) + word_run + zeros(300), "", -1},
        {"other_texts_only_reverse", true, zeros(100) + hex + zeros(300), "", -1},
        {"reverse_text_at_start", true, word_run + zeros(10), found(0), 0},
        {"nul_free_file", false, std::string(1000, 'x') + hex + std::string(100, '7'), progress(24) + found(1000), 1000},
        // Across the tool's reads of 256 KiB: the head ends one read, the
        // rest begins the next.
        {"straddles_two_reads", false, zeros(262144 - 10) + hex + zeros(100), progress(10) + found(262134), 262134},
    };
    // Hundreds of blocks that end in prefixes of every length: the lines come
    // out whole and in order, before the result line and at the file's end.
    const std::string prefixes = blocks_ending_in_heads(hex, 300);
    std::string lines;
    for (int block = 0; block < 300; ++block)
        lines += progress(block % 31 + 1);
    cases.push_back({"many_progress_lines", false, prefixes + zeros(8), lines, -1});
    cases.push_back({"many_progress_lines_then_found", false, prefixes + zeros(8) + hex,
                     lines + found(static_cast<int64_t>(prefixes.size()) + 8), static_cast<int64_t>(prefixes.size()) + 8});
    for (int k = 1; k <= 31; ++k) {
        cases.push_back({"straddle_" + std::to_string(k), false, zeros(256 - static_cast<std::size_t>(k)) + hex + zeros(300),
                         progress(k) + found(256 - k), 256 - k});
    }
    for (int k : {1, 7, 31}) {
        cases.push_back({"straddle_reverse_" + std::to_string(k), true,
                         zeros(512 - static_cast<std::size_t>(k)) + word_run + zeros(5), progress(k) + found(512 - k),
                         512 - k});
    }
    return cases;
}

class layout_test : public tool_test, public testing::WithParamInterface<file_case> {};

TEST_P(layout_test, prints_and_patches_as_expected)
{
    const file_case &c = GetParam();
    const fs::path file = dir / "file.bin";
    write_file(file, c.content);

    const run_result run = run_tool(mode_args(c.reverse, file), dir);

    EXPECT_EQ(run.out, c.out);
    expect_told(run, told_of(c.content, c.patched_at >= 0));
    EXPECT_EQ(run.status, 0);
    const std::string expected =
        c.patched_at < 0 ? c.content : patched(c.content, c.patched_at, c.reverse ? hex_digit : word_run);
    EXPECT_EQ(read_file(file), expected);
}

INSTANTIATE_TEST_SUITE_P(files, layout_test, testing::ValuesIn(file_cases()),
                         [](const testing::TestParamInfo<file_case> &p) { return p.param.name; });

// ---------------------------------------------------------------------------

TEST_F(tool_test, reverse_run_undoes_forward_run)
{
    for (std::size_t at : {250, 300}) {
        SCOPED_TRACE(at);
        const std::string original = zeros(at) + hex_digit + zeros(600 - at - 32);
        const fs::path file = dir / "file.bin";
        write_file(file, original);
        const std::string expected_out = (at == 250 ? progress(6) : "") + found(static_cast<int64_t>(at));

        const run_result forward = run_tool({file}, dir);
        EXPECT_EQ(forward.out, expected_out);
        expect_told(forward, "");
        EXPECT_EQ(forward.status, 0);
        EXPECT_EQ(read_file(file), patched(original, static_cast<int64_t>(at), word_run));

        const run_result reverse = run_tool({"-r", file}, dir);
        EXPECT_EQ(reverse.out, expected_out);
        EXPECT_EQ(reverse.status, 0);
        EXPECT_EQ(read_file(file), original);
    }
}

TEST_F(tool_test, each_run_patches_the_next_occurrence)
{
    const std::string original = zeros(10) + hex_digit + zeros(58) + hex_digit + zeros(20);
    const fs::path file = dir / "file.bin";
    write_file(file, original);

    EXPECT_EQ(run_tool({file}, dir).out, found(10));
    const run_result second = run_tool({file}, dir);
    EXPECT_EQ(second.out, found(100));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(read_file(file), patched(patched(original, 10, word_run), 100, word_run));

    const run_result third = run_tool({file}, dir);
    EXPECT_EQ(third.out, "");
    expect_told(third, told_of(original, false));
    EXPECT_EQ(third.status, 0);
}

// ---------------------------------------------------------------------------
// The command line: which argument names the file, and in which mode.

struct argument_case {
    const char *name;
    std::vector<std::string> args; // run in the test's directory
    const char *file;              // created there before the run, or null
    std::string out;
    int status;
    const std::string *written; // what the file's head becomes, or null
    const char *told;           // on standard error, where that is a terminal: a pattern, "" for nothing, or
                                // "usage" for the usage line
};

std::ostream &operator<<(std::ostream &os, const argument_case &c) { return os << c.name; }

class argument_test : public tool_test, public testing::WithParamInterface<argument_case> {};

TEST_P(argument_test, picks_mode_and_file)
{
    const argument_case &c = GetParam();
    // Both texts, so that either mode has something to patch.
    const std::string original = hex_digit + word_run;
    if (c.file != nullptr)
        write_file(dir / c.file, original);

    const run_result run = run_tool(c.args, dir);

    EXPECT_EQ(run.out, c.out);
    if (std::string_view(c.told) == "usage")
        expect_usage(run);
    else if (c.out == "no file\n")
        expect_not_opened(run, c.told);
    else
        expect_told(run, c.told);
    EXPECT_EQ(run.status, c.status);
    if (c.file != nullptr) {
        const std::string expected =
            c.written == nullptr ? original
                                 : patched(original, c.written == &word_run ? 0 : 32, *c.written);
        EXPECT_EQ(read_file(dir / c.file), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    args, argument_test,
    testing::Values(
        argument_case{"forward", {"f"}, "f", found(0), 0, &word_run, ""},
        argument_case{"reverse", {"-r", "f"}, "f", found(32), 0, &hex_digit, ""},
        // The names after the file's are left alone, and a terminal is told so.
        argument_case{"forward_extra_arguments_ignored", {"f", "-r", "g"}, "f", found(0), 0, &word_run,
                      "^markpatch: f: only [^\r\n]*2 [^\r\n]*\r\n$"},
        argument_case{"reverse_extra_arguments_ignored", {"-r", "f", "g"}, "f", found(32), 0, &hex_digit,
                      "^markpatch: f: only [^\r\n]*1 [^\r\n]*\r\n$"},
        // A refused file is told of by its refusal alone.
        argument_case{"missing_file_with_extra_arguments", {"m", "g"}, nullptr, "no file\n", 1, nullptr, "[Nn]o such file"},
        argument_case{"help_with_extra_arguments", {"--help", "g"}, nullptr, "no file\n", 1, nullptr, "usage"},
        argument_case{"upper_case_r_is_a_file_name", {"-R"}, "-R", found(0), 0, &word_run, ""},
        argument_case{"longer_option_is_a_file_name", {"-rf"}, "-rf", found(0), 0, &word_run, ""},
        argument_case{"no_arguments", {}, nullptr, "no file\n", 1, nullptr, "usage"},
        argument_case{"reverse_without_file", {"-r"}, "-r", "no file\n", 1, nullptr, "usage"},
        argument_case{"empty_file_name", {""}, nullptr, "no file\n", 1, nullptr, "[Nn]o such file"},
        // What a person tries first, where no file has that name.
        argument_case{"help", {"--help"}, nullptr, "no file\n", 1, nullptr, "usage"},
        argument_case{"short_help", {"-h"}, nullptr, "no file\n", 1, nullptr, "usage"},
        argument_case{"version", {"--version"}, nullptr, "no file\n", 1, nullptr, "usage"},
        argument_case{"short_version", {"-V"}, nullptr, "no file\n", 1, nullptr, "usage"},
        argument_case{"reverse_help", {"-r", "--help"}, nullptr, "no file\n", 1, nullptr, "usage"},
        // A file of that name is patched.
        argument_case{"file_named_help", {"--help"}, "--help", found(0), 0, &word_run, ""},
        argument_case{"file_named_short_version", {"-V"}, "-V", found(0), 0, &word_run, ""}),
    [](const testing::TestParamInfo<argument_case> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Offsets past what 32 bits hold.

constexpr int64_t gib = int64_t{1} << 30;

class large_file_test : public tool_test, public testing::WithParamInterface<int64_t> {};

// Sparse files whose text straddles a block boundary past 2 GiB, where a
// signed 32-bit offset turns negative, and past 4 GiB, where any 32-bit
// offset wraps.
INSTANTIATE_TEST_SUITE_P(offsets, large_file_test, testing::Values(2 * gib + 256 * 2 - 5, 4 * gib + 256 * 3 - 5),
                         [](const testing::TestParamInfo<int64_t> &p) {
                             return std::string(p.param < 4 * gib ? "past_2_gib" : "past_4_gib");
                         });

TEST_P(large_file_test, patches_at_the_right_offset)
{
    const int64_t at = GetParam();
    const int64_t size = at + 1000;
    // In a tmpfs of the case's own where the run may mount one: there a hole
    // reads as zeros at once, where a disk file system such as ext4 fills
    // the page cache with them, seconds of kernel time a GiB. The tool's
    // offsets are the same on either.
    const fs::path mount_point = dir / "sparse";
    fs::create_directory(mount_point);
    const bool mounted = mount("markpatch-test", mount_point.c_str(), "tmpfs", 0, "size=1m") == 0;
    const fs::path file = (mounted ? mount_point : dir) / "sparse.bin";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    const bool made = fd >= 0 && ftruncate(fd, size) == 0
                      && pwrite(fd, hex_digit.data(), hex_digit.size(), at) == static_cast<ssize_t>(hex_digit.size());
    if (fd >= 0)
        close(fd);

    const run_result run = made ? run_tool({file}, dir) : run_result{};

    struct stat after {};
    std::string around(96, 'x');
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read_back = fd >= 0 && fstat(fd, &after) == 0
                           && pread(fd, around.data(), around.size(), at - 32) == static_cast<ssize_t>(around.size());
    if (fd >= 0)
        close(fd);
    if (mounted) {
        EXPECT_EQ(umount2(mount_point.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
    ASSERT_TRUE(made && read_back) << file << ": " << strerror(errno);
    EXPECT_EQ(run.out, progress(5) + found(at));
    expect_told(run, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after.st_size, size);
    EXPECT_EQ(around, zeros(32) + word_run + zeros(32));
}

// ---------------------------------------------------------------------------
// Random files against a reference: the leftmost occurrence of the search
// text in the whole file, and the progress lines that a block-by-block scan
// must print before it. The block loop takes hundreds of them in-process
// (loop_test.cpp); the first few go through the tool itself here.

TEST_F(tool_test, random_files_match_reference)
{
    std::mt19937 rng(20261213);
    const fs::path file = dir / "file.bin";
    int with_occurrence = 0;
    constexpr int files = 24;
    for (int i = 0; i < files && !HasFailure(); ++i) {
        const std::string content = random_file(rng);
        for (const bool reverse : {false, true}) {
            SCOPED_TRACE(testing::Message() << "file " << i << (reverse ? " reverse" : " forward"));
            write_file(file, content);
            const run_result run = run_tool(mode_args(reverse, file), dir);
            const expected_run expected = reference_run(content, reverse);
            with_occurrence += expected.content != content;
            EXPECT_EQ(run.out, expected.out);
            expect_told(run, told_of(content, expected.content != content));
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(read_file(file), expected.content);
        }
    }
    // The generator must keep producing both outcomes, or the test proves little.
    EXPECT_GT(with_occurrence, files / 4);
    EXPECT_LT(with_occurrence, 2 * files - files / 4);
}

} // namespace
