// The block loop against the plain reference, in-process: the same random
// files as the end-to-end suite's, hundreds of them, without a start of the
// tool (and of its emulator, in a device build) for each. The tool's own
// command line, with its opening checks, takes a few of them end to end in
// main_test.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "marker.hpp"
#include "patch.hpp"
#include "reference.hpp"
#include "texts.hpp"

namespace {

struct loop_run {
    int status;
    std::string out;
    std::string content; // the file afterwards
};

std::string read_back(int fd)
{
    std::string bytes;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, at);
        if (got <= 0)
            return bytes;
        bytes.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
}

// Runs the loop over `content` in a file in memory, with a buffer of
// `blocks` blocks, its standard output caught in another.
loop_run run_loop(const std::string &content, bool reverse, std::size_t blocks)
{
    search_text = reverse ? word_run.c_str() : hex_digit.c_str();
    replacement_text = reverse ? hex_digit.c_str() : word_run.c_str();
    marker_length = 32;
    index_search_text();

    const int fd = memfd_create("markpatch_loop", 0);
    const int out = memfd_create("markpatch_out", 0);
    EXPECT_GE(fd, 0);
    EXPECT_GE(out, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    // The loop closes its descriptor: the file is read back through another.
    const int reader = dup(fd);

    std::vector<unsigned char> buffer(blocks * BLOCK_SIZE);
    fflush(stdout);
    const int terminal = dup(STDOUT_FILENO);
    dup2(out, STDOUT_FILENO);
    loop_run run{};
    run.status = patch_descriptor(fd, buffer.data(), buffer.size());
    fflush(stdout);
    dup2(terminal, STDOUT_FILENO);
    close(terminal);

    run.out = read_back(out);
    run.content = read_back(reader);
    close(out);
    close(reader);
    return run;
}

TEST(block_loop, random_files_match_reference)
{
    std::mt19937 rng(20261213);
    int with_occurrence = 0;
    constexpr int files = 400;
    for (int i = 0; i < files && !testing::Test::HasFailure(); ++i) {
        const std::string content = random_file(rng);
        for (const bool reverse : {false, true}) {
            // Two blocks a read, as well as the tool's own buffer, so that
            // the files cross reads too.
            const std::size_t blocks = i % 2 == 0 ? 2 : 1024;
            SCOPED_TRACE(testing::Message() << "file " << i << (reverse ? " reverse" : " forward") << ", " << blocks
                                            << " blocks a read");
            const loop_run run = run_loop(content, reverse, blocks);
            const expected_run expected = reference_run(content, reverse);
            with_occurrence += expected.content != content;
            EXPECT_EQ(run.out, expected.out);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.content, expected.content);
        }
    }
    // The generator must keep producing both outcomes, or the test proves little.
    EXPECT_GT(with_occurrence, files / 4);
    EXPECT_LT(with_occurrence, 2 * files - files / 4);
}

} // namespace
