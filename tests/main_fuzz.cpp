// Differential fuzzing of the block loop. The first input byte picks the mode
// (its low bit set: reverse) and a run of NUL bytes to put before the rest
// (twice its upper seven bits), so that a short input can still meet the
// first block boundary at any point; the rest is the file. The loop runs in-process
// over a file in memory, and its lines, status and bytes afterwards must be
// what the plain reference says.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "marker.hpp"
#include "patch.hpp"
#include "reference.hpp"

namespace {

// How many inputs were patched, and how many of those after a head of the
// text at a block's end: a fuzzer that never reaches a whole text (inputs cut
// too short, say) tests only the search for one. scripts/test reads the line.
unsigned long inputs_patched = 0;
unsigned long after_progress = 0;

void say_what_was_met()
{
    fprintf(stderr, "fuzz: %lu inputs patched, %lu of them after a progress line\n", inputs_patched, after_progress);
}

void diverged(const char *what, const std::string &got, const std::string &expected)
{
    fprintf(stderr, "divergence in %s\n got:      %zu bytes\n expected: %zu bytes\n", what, got.size(),
            expected.size());
    if (got.size() < 4096 && expected.size() < 4096)
        fprintf(stderr, " got:      \"%s\"\n expected: \"%s\"\n", got.c_str(), expected.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool counting = atexit(say_what_was_met) == 0;
    static_cast<void>(counting);
    if (size == 0)
        return 0;
    const bool reverse = (data[0] & 1) != 0;
    const std::string content =
        zeros(2U * (data[0] >> 1U)) + std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    search_text = reverse ? word_run.c_str() : hex_digit.c_str();
    replacement_text = reverse ? hex_digit.c_str() : word_run.c_str();
    marker_length = 32;
    index_search_text();

    // A file in memory with a descriptor of its own, which the patch syncs
    // as it would a file on disk; a second descriptor reads it back.
    const int fd = memfd_create("markpatch_fuzz", 0);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())
        || lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    const int reader = dup(fd);
    char *printed = nullptr;
    size_t printed_size = 0;
    FILE *lines = open_memstream(&printed, &printed_size);
    if (reader < 0 || lines == nullptr)
        std::abort();

    FILE *const terminal = stdout;
    stdout = lines;
    // Two blocks a read, so that inputs of a few blocks cross reads as well.
    unsigned char buffer[2 * BLOCK_SIZE];
    const int status = patch_descriptor(fd, buffer, sizeof buffer);
    stdout = terminal;
    fclose(lines);
    const std::string out(printed, printed_size);
    free(printed);
    std::string file(content.size(), '\0');
    if (pread(reader, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
        std::abort();
    close(reader);

    const expected_run expected = reference_run(content, reverse);
    if (status != 0)
        diverged("status", std::to_string(status), "0");
    if (out != expected.out)
        diverged("output", out, expected.out);
    if (file != expected.content)
        diverged("file", file, expected.content);
    if (expected.content != content) {
        ++inputs_patched;
        after_progress += expected.out.find("find 1st") != std::string::npos ? 1 : 0;
    }
    return 0;
}
