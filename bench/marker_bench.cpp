// Microbenchmarks of the in-block scan on one full block, in bytes per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "marker.hpp"
#include "texts.hpp"

namespace {

// Random bytes in which no byte is the search text's first.
std::string no_candidate_block()
{
    std::mt19937 rng(1);
    std::string block(BLOCK_SIZE, '\0');
    for (char &c : block) {
        do
            c = static_cast<char>(rng());
        while (c == hex_digit[0]);
    }
    return block;
}

void run_scan(benchmark::State &state, const std::string &block, const std::string &text = hex_digit)
{
    search_text = text.c_str();
    marker_length = static_cast<int32_t>(text.size());
    index_search_text();
    // Word-aligned, as the tool's blocks are.
    alignas(BLOCK_SIZE) unsigned char bytes[BLOCK_SIZE] = {};
    std::copy(block.begin(), block.end(), bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(find_marker(bytes, BLOCK_SIZE));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BLOCK_SIZE);
}

void no_candidate(benchmark::State &state) { run_scan(state, no_candidate_block()); }

// The text's first byte, repeated: every block ends in a prefix.
void first_byte_repeated(benchmark::State &state) { run_scan(state, std::string(BLOCK_SIZE, hex_digit[0])); }

void prefix_at_end(benchmark::State &state)
{
    std::string block = no_candidate_block();
    block.replace(BLOCK_SIZE - 31, 31, head(hex_digit, 31));
    run_scan(state, block);
}

// Random bytes: about one first byte per block, as in most binary files.
void random_bytes(benchmark::State &state)
{
    std::mt19937 rng(2);
    std::string block(BLOCK_SIZE, '\0');
    for (char &c : block)
        c = static_cast<char>(rng());
    run_scan(state, block);
}

// The word-run text's first 20 bytes and a foreign byte, repeated: the
// dearest content found for the device, a verification every few windows.
void periodic_verifications(benchmark::State &state)
{
    run_scan(state, repeated(head(word_run, 20) + "z", BLOCK_SIZE), word_run);
}

// The text's first 23 bytes repeated: a long partial match that, in the
// text, is followed by its first byte again.
void long_partial_matches(benchmark::State &state)
{
    run_scan(state, repeated(head(hex_digit, 23), BLOCK_SIZE));
}

// Near-copies of the texts: the word-run text with its 8th byte foreign, and
// the hex-digit text turned round with one byte changed. Nearly every window
// that ends in the text's last gram is compared nearly whole.
void near_copies_word_run(benchmark::State &state)
{
    run_scan(state, repeated("quambelzuambelquambelquambelquam", BLOCK_SIZE), word_run);
}

void near_copies_hex_digits(benchmark::State &state)
{
    run_scan(state, repeated("d3a8f62c7b2ac9e03d68f2a4c5e19b07", BLOCK_SIZE));
}

BENCHMARK(no_candidate);
BENCHMARK(random_bytes);
BENCHMARK(first_byte_repeated);
BENCHMARK(prefix_at_end);
BENCHMARK(periodic_verifications);
BENCHMARK(long_partial_matches);
BENCHMARK(near_copies_word_run);
BENCHMARK(near_copies_hex_digits);

} // namespace

BENCHMARK_MAIN();
