#include "marker.hpp"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#ifdef MARKPATCH_WITH_VALGRIND
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_NOACCESS(at, size) static_cast<void>(0)
#define VALGRIND_MAKE_MEM_DEFINED(at, size) static_cast<void>(0)
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "texts.hpp"

namespace {

void use_search_text(const std::string &text)
{
    search_text = text.c_str();
    marker_length = static_cast<int32_t>(text.size());
    index_search_text();
}

const unsigned char *bytes(const std::string &block)
{
    return reinterpret_cast<const unsigned char *>(block.data());
}

int32_t find_in(const std::string &block) { return find_marker(bytes(block), static_cast<int32_t>(block.size())); }

int32_t continues(const std::string &block, int32_t matched)
{
    return marker_continues(bytes(block), static_cast<int32_t>(block.size()), matched);
}

// A filler byte that occurs in neither text.
std::string filler(std::size_t n) { return zeros(n); }

struct find_case {
    const char *name;
    const std::string *text;
    std::string block;
    int32_t expected;
};

std::ostream &operator<<(std::ostream &os, const find_case &c) { return os << c.name; }

class find_marker_test : public testing::TestWithParam<find_case> {};

TEST_P(find_marker_test, returns_first_whole_occurrence_or_prefix_at_end)
{
    const find_case &c = GetParam();
    use_search_text(*c.text);
    EXPECT_EQ(find_in(c.block), c.expected);
}

const std::string other_byte = "z"; // in neither text

INSTANTIATE_TEST_SUITE_P(
    cases, find_marker_test,
    testing::Values(
        find_case{"no_first_byte", &hex_digit, filler(256), -1},
        find_case{"no_first_byte_text_chars", &hex_digit, std::string(256, 'b'), -1},
        find_case{"whole_at_start", &hex_digit, hex_digit + filler(224), 0},
        find_case{"whole_at_end", &hex_digit, filler(224) + hex_digit, 224},
        find_case{"one_byte_prefix", &hex_digit, filler(255) + "7", 255},
        find_case{"longest_prefix", &hex_digit, filler(225) + head(hex_digit, 31), 225},
        find_case{"short_block_prefix", &hex_digit, head(hex_digit, 20), 0},
        find_case{"short_block_break", &hex_digit, head(hex_digit, 19) + other_byte, -1},
        find_case{"break_at_last_byte", &hex_digit, filler(236) + head(hex_digit, 19) + other_byte, -1},
        find_case{"straddle_prefix", &hex_digit, filler(244) + head(hex_digit, 12), 244},
        find_case{"broken_candidate_then_whole", &hex_digit,
                  filler(10) + head(hex_digit, 31) + other_byte + hex_digit + filler(10), 42},
        // The 24th character equals the first: an occurrence begins inside
        // a candidate whose comparison breaks off one byte later.
        find_case{"whole_inside_broken_candidate", &hex_digit,
                  head(hex_digit, 23) + hex_digit + filler(201), 23},
        find_case{"prefix_inside_broken_candidate", &hex_digit,
                  filler(210) + head(hex_digit, 23) + head(hex_digit, 23), 233},
        find_case{"word_run_inside_broken_candidate", &word_run,
                  filler(100) + head(word_run, 10) + word_run + filler(114), 110},
        find_case{"word_run_prefix_after_break", &word_run,
                  filler(230) + "quambelq" + other_byte + head(word_run, 17), 239},
        find_case{"other_text_only", &word_run, filler(100) + hex_digit + filler(124), -1}),
    [](const testing::TestParamInfo<find_case> &p) { return std::string(p.param.name); });

TEST(find_marker, empty_or_negative_count_is_none)
{
    use_search_text(hex_digit);
    const std::string block = hex_digit;
    EXPECT_EQ(find_marker(bytes(block), 0), -1);
    EXPECT_EQ(find_marker(bytes(block), -5), -1);
}

TEST(find_marker, bytes_at_or_past_count_do_not_complete_the_text)
{
    use_search_text(hex_digit);
    // The bytes past count would complete the text; the prefix still ends at count.
    const std::string block = filler(240) + hex_digit;
    EXPECT_EQ(find_marker(bytes(block), 250), 240);
}

// Bytes with unreadable memory on both sides: a read before `block`, or at
// or past `block + count`, faults, whatever the build.
class fenced_bytes {
public:
    fenced_bytes() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)))
    {
        void *const map = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        base_ = static_cast<unsigned char *>(map);
        if (mprotect(base_, page_, PROT_NONE) != 0 || mprotect(base_ + 2 * page_, page_, PROT_NONE) != 0)
            base_ = nullptr;
    }
    ~fenced_bytes()
    {
        if (base_ != nullptr)
            munmap(base_, 3 * page_);
    }
    fenced_bytes(const fenced_bytes &) = delete;
    fenced_bytes &operator=(const fenced_bytes &) = delete;
    bool ready() const { return base_ != nullptr; }
    // `bytes` placed right after the fence before them, or right before the one after.
    const unsigned char *at_start(const std::string &bytes) { return place(bytes, base_ + page_); }
    const unsigned char *at_end(const std::string &bytes) { return place(bytes, base_ + 2 * page_ - bytes.size()); }

private:
    const unsigned char *place(const std::string &bytes, unsigned char *at)
    {
        std::copy(bytes.begin(), bytes.end(), at);
        return at;
    }
    std::size_t page_;
    unsigned char *base_ = nullptr;
};

// The first start in `block` at which the whole text, or the prefix of it
// that fits before the block's end, stands: every start tried in turn.
int32_t reference_find(const std::string &block, const std::string &text)
{
    for (std::size_t start = 0; start < block.size(); ++start) {
        const std::size_t n = std::min(text.size(), block.size() - start);
        if (block.compare(start, n, text, 0, n) == 0)
            return static_cast<int32_t>(start);
    }
    return -1;
}

// The offset inside a pending prefix of `matched` bytes at which the first
// occurrence that `block` completes begins, or -1: what marker_continues
// must return, worked out on the two blocks joined.
int32_t reference_continues(const std::string &block, int32_t matched, const std::string &text)
{
    const std::size_t at = (head(text, static_cast<std::size_t>(matched)) + block).find(text);
    return at < static_cast<std::size_t>(matched) ? static_cast<int32_t>(at) : -1;
}

// `block` copied to `offset` bytes past an 8-byte boundary, so that the
// matcher meets every alignment of its first byte relative to a word.
class placed_block {
public:
    placed_block(const std::string &block, std::size_t offset) : offset_(offset)
    {
        std::copy(block.begin(), block.end(), storage_ + offset);
    }
    int32_t find(int32_t count) const { return find_marker(storage_ + offset_, count); }

private:
    alignas(8) unsigned char storage_[BLOCK_SIZE + 8] = {};
    std::size_t offset_;
};

const std::size_t alignments[] = {0, 1, 2, 3, 4, 5, 6, 7};

// Near-copies of the texts, repeated, that scripts/bench-device --adversary
// found to be the dearest: they reach the compare of nearly whole windows.
const std::string near_copies[] = {
    "d3a8f62c7b2ac9e03d68f2a4c5e19b07", "acze03d68f2a4c5e19b07d3a8f62c7b1", "qzambelquambelquambelquambelquam",
    "quambelzuambelquambelquambelquam", "quambelqumbelqquambelquambelquam", "mbelquambelquamqzambelquambelqua",
    "bezquambelquambelquam",
};

// Blocks of every length, with contents that drive the search to the
// block's end in long shifts, in short ones, or through verifications, and
// end in prefixes or not: both operations read nothing outside the block.
TEST(find_marker, reads_only_inside_the_block)
{
    fenced_bytes memory;
    ASSERT_TRUE(memory.ready()) << "could not map fenced memory";
    for (const std::string *text : {&hex_digit, &word_run}) {
        use_search_text(*text);
        std::string random_bytes;
        std::mt19937 rng(8);
        while (random_bytes.size() < BLOCK_SIZE)
            random_bytes += static_cast<char>(rng());
        std::vector<std::string> contents = {random_bytes, filler(BLOCK_SIZE), repeated(head(*text, 23), BLOCK_SIZE),
                                             repeated(head(*text, 9) + other_byte, BLOCK_SIZE),
                                             repeated(tail_from(*text, 29), BLOCK_SIZE)};
        for (const std::string &unit : near_copies)
            contents.push_back(repeated(unit, BLOCK_SIZE));
        for (const std::string &content : contents) {
            for (std::size_t count = 1; count <= BLOCK_SIZE; ++count) {
                const std::string block = content.substr(content.size() - count);
                const auto n = static_cast<int32_t>(count);
                const int32_t expected = reference_find(block, *text);
                EXPECT_EQ(find_marker(memory.at_end(block), n), expected);
                EXPECT_EQ(find_marker(memory.at_start(block), n), expected);
                for (const int32_t matched : {1, 12, 31}) {
                    EXPECT_EQ(marker_continues(memory.at_end(block), n, matched),
                              reference_continues(block, matched, *text));
                }
            }
        }
    }
}

// The bytes around the block marked unreadable to the byte: for valgrind on
// both sides (scripts/test runs this under it), for the address sanitizer of
// the dev build after it. The block at every alignment and of every length,
// with contents that send windows through the word compares up to its edges:
// the aligned words read stay inside it. Without either tool this checks the
// results only.
TEST(find_marker, words_read_nothing_outside_the_block)
{
    for (const std::string *text : {&hex_digit, &word_run}) {
        use_search_text(*text);
        for (const std::string &unit : near_copies) {
            const std::string content = repeated(unit, BLOCK_SIZE);
            for (std::size_t count = 1; count <= BLOCK_SIZE; ++count) {
                const std::string block = content.substr(BLOCK_SIZE - count);
                for (const std::size_t offset : alignments) {
                    std::vector<unsigned char> memory(8 + offset + count + 8);
                    unsigned char *const at = memory.data() + 8 + offset;
                    const std::size_t after = memory.size() - 8 - offset - count;
                    std::copy(block.begin(), block.end(), at);
                    VALGRIND_MAKE_MEM_NOACCESS(memory.data(), 8 + offset);
                    VALGRIND_MAKE_MEM_NOACCESS(at + count, after);
                    ASAN_POISON_MEMORY_REGION(at + count, after);
                    const auto n = static_cast<int32_t>(count);
                    const int32_t found = find_marker(at, n);
                    const int32_t continued = marker_continues(at, n, 31);
                    ASAN_UNPOISON_MEMORY_REGION(at + count, after);
                    VALGRIND_MAKE_MEM_DEFINED(memory.data(), memory.size());
                    EXPECT_EQ(found, reference_find(block, *text));
                    EXPECT_EQ(continued, reference_continues(block, 31, *text));
                }
            }
        }
    }
}

// Whatever the block's alignment and length and wherever the text starts,
// with a decoy of its first two bytes just before and one of its first and
// fifth bytes after: the start of the text, or of the part of it that fits.
TEST(find_marker, finds_every_start_at_every_alignment_and_length)
{
    for (const std::string *text : {&hex_digit, &word_run}) {
        use_search_text(*text);
        for (const std::size_t offset : alignments) {
            for (std::size_t count = 1; count <= BLOCK_SIZE; ++count) {
                for (std::size_t start = 0; start < count; ++start) {
                    std::string block = filler(count);
                    if (start >= 3)
                        block.replace(start - 3, 2, head(*text, 2));
                    const std::size_t length = std::min<std::size_t>(32, count - start);
                    block.replace(start, length, head(*text, length));
                    if (start + 45 < count)
                        block.replace(start + 40, 5, std::string(1, (*text)[0]) + "zzz" + (*text)[4]);
                    ASSERT_EQ(placed_block(block, offset).find(static_cast<int32_t>(count)),
                              static_cast<int32_t>(start))
                        << *text << " in " << count << " bytes at offset " << offset;
                }
                std::string decoys = filler(count);
                for (std::size_t at = 0; at + 5 < count; at += 6)
                    decoys.replace(at, 5, std::string(1, (*text)[0]) + "zzz" + (*text)[4]);
                ASSERT_EQ(placed_block(decoys, offset).find(static_cast<int32_t>(count)), -1)
                    << *text << " decoys in " << count << " bytes at offset " << offset;
            }
        }
    }
}

// Contents made to pass a filter on a few of the text's bytes again and
// again, or to keep a long partial match alive: heads of the text repeated,
// with a foreign byte, or with the whole text, and the text's first and
// fifth bytes at every spacing. Each at every alignment and length, against the reference.
TEST(find_marker, matches_reference_on_periodic_contents)
{
    for (const std::string *text : {&hex_digit, &word_run}) {
        use_search_text(*text);
        std::vector<std::string> units;
        for (std::size_t n = 1; n < 32; ++n) {
            units.push_back(head(*text, n));
            units.push_back(head(*text, n) + "z");
            units.push_back(head(*text, n) + *text); // an occurrence begins inside a broken match
        }
        for (std::size_t gap = 0; gap < 12; ++gap)
            units.push_back(std::string(1, (*text)[0]) + "zzz" + (*text)[4] + std::string(gap, 'z'));
        for (const std::string &unit : units) {
            const std::string content = repeated(unit, BLOCK_SIZE + 40);
            for (const std::size_t offset : alignments) {
                for (std::size_t shift = 0; shift < 40; shift += 3) {
                    const std::string block = content.substr(shift, BLOCK_SIZE);
                    for (const int32_t count : {BLOCK_SIZE, BLOCK_SIZE - 1, BLOCK_SIZE - 5, 100, 37, 9}) {
                        ASSERT_EQ(placed_block(block, offset).find(count),
                                  reference_find(block.substr(0, static_cast<std::size_t>(count)), *text))
                            << *text << ": unit \"" << unit << "\" from " << shift << ", " << count
                            << " bytes at offset " << offset;
                    }
                }
            }
        }
    }
}

// Texts whose first eight bytes stand in them again, with and without a
// border that long, so that a start passing a test of those eight bytes can
// lie inside another's partial match: heads of every length from eight,
// broken off by a foreign byte, or followed by the text from any of its
// bytes (among them the ones that continue a border, or seem to).
// Whole blocks at every alignment.
TEST(find_marker, texts_whose_head_recurs_match_reference)
{
    const std::string texts[] = {
        "abcdefghXabcdefghYabcdefghZabcde", // the head recurs, its borders end at X, Y and Z
        "abcdefghabcdefghabcdefghabcdefgX", // period eight, broken at the end
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", // every shift a border of the head
    };
    for (const std::string &text : texts) {
        use_search_text(text);
        for (std::size_t n = 8; n < text.size(); ++n) {
            std::vector<std::string> units = {head(text, n) + "z"};
            for (std::size_t from = 0; from < n; ++from)
                units.push_back(head(text, n) + tail_from(text, from));
            for (const std::string &unit : units) {
                const std::string block = repeated(unit, BLOCK_SIZE);
                for (const std::size_t offset : alignments) {
                    ASSERT_EQ(placed_block(block, offset).find(BLOCK_SIZE), reference_find(block, text))
                        << text << ": unit \"" << unit << "\" at offset " << offset;
                }
            }
        }
    }
}

// Texts of 6 to 32 bytes over two or three letters, which repeat themselves
// in every way, in blocks over the same letters that hold them or not: every
// shift the search takes after a verification is put to the test.
TEST(find_marker, random_texts_over_few_letters_match_reference)
{
    std::mt19937 rng(26);
    for (int round = 0; round < 30000; ++round) {
        const std::size_t length = 6 + rng() % 27;
        const auto letters = static_cast<char>(2 + rng() % 2);
        std::string text;
        std::string block;
        while (text.size() < length)
            text += static_cast<char>('a' + static_cast<char>(rng() % static_cast<unsigned>(letters)));
        while (block.size() < 80)
            block += static_cast<char>('a' + static_cast<char>(rng() % static_cast<unsigned>(letters)));
        if (rng() % 2 == 0)
            block.replace(rng() % 40, length, text);
        use_search_text(text);
        ASSERT_EQ(find_in(block), reference_find(block, text)) << text << " in " << block;
    }
}

// Texts of one and two bytes, too short for a gram, and the shortest ones
// that the skip search serves: against the reference on contents full of
// their heads, at every alignment.
TEST(find_marker, short_texts_match_reference)
{
    for (const std::size_t length : {1, 2, 3, 4, 5}) {
        const std::string text = head(hex_digit, length);
        use_search_text(text);
        for (const std::string unit : {"z", "7z", "77b", "7b7b1", "z7b1az", "7b1a7b1az"}) {
            const std::string content = repeated(unit, BLOCK_SIZE);
            for (const std::size_t offset : alignments) {
                for (const int32_t count : {BLOCK_SIZE, BLOCK_SIZE - 1, 7, 1}) {
                    ASSERT_EQ(placed_block(content, offset).find(count),
                              reference_find(content.substr(0, static_cast<std::size_t>(count)), text))
                        << text << ": unit \"" << unit << "\", " << count << " bytes at offset " << offset;
                }
            }
        }
    }
}

struct continue_case {
    const char *name;
    const std::string *text;
    std::string block;
    int32_t matched;
    int32_t expected;
};

std::ostream &operator<<(std::ostream &os, const continue_case &c) { return os << c.name; }

class marker_continues_test : public testing::TestWithParam<continue_case> {};

TEST_P(marker_continues_test, returns_offset_of_completed_occurrence)
{
    const continue_case &c = GetParam();
    use_search_text(*c.text);
    EXPECT_EQ(continues(c.block, c.matched), c.expected);
}

std::string with_byte_changed(std::string s, std::size_t at)
{
    s[at] = 'z';
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    cases, marker_continues_test,
    testing::Values(
        continue_case{"straddle_completes", &hex_digit, tail_from(hex_digit, 12) + filler(236), 12, 0},
        continue_case{"matched_1_completes", &hex_digit, tail_from(hex_digit, 1) + filler(225), 1, 0},
        continue_case{"matched_1_last_byte_differs", &hex_digit,
                      with_byte_changed(tail_from(hex_digit, 1), 30) + filler(225), 1, -1},
        continue_case{"matched_1_first_byte_differs", &hex_digit,
                      with_byte_changed(tail_from(hex_digit, 1), 0) + filler(225), 1, -1},
        continue_case{"matched_1_block_too_short", &hex_digit, tail_from(hex_digit, 1).substr(0, 30), 1, -1},
        continue_case{"matched_31_single_byte", &hex_digit, "c", 31, 0},
        continue_case{"matched_31_rest_not_looked_at", &hex_digit, "c" + other_byte + hex_digit, 31, 0},
        continue_case{"matched_31_differs", &hex_digit, "7" + hex_digit, 31, -1},
        continue_case{"no_border_to_shift_to", &hex_digit, tail_from(hex_digit, 1) + filler(225), 2, -1},
        // 24 pending bytes end in the first character: the occurrence that
        // begins at that last pending byte is completed by this block.
        continue_case{"border_of_pending_prefix", &hex_digit, tail_from(hex_digit, 1) + filler(225), 24, 23},
        continue_case{"border_needs_whole_rest", &hex_digit, tail_from(hex_digit, 1).substr(0, 30), 24, -1},
        // The word-run text repeats every 7 bytes, so whatever would complete
        // a later start also completes the pending match itself.
        continue_case{"pending_itself_before_border", &word_run, tail_from(word_run, 13) + filler(237), 20, 0},
        continue_case{"other_text", &hex_digit, word_run + filler(224), 12, -1}),
    [](const testing::TestParamInfo<continue_case> &p) { return std::string(p.param.name); });

TEST(marker_continues, every_matched_needs_the_whole_rest)
{
    for (const std::string *text : {&hex_digit, &word_run}) {
        use_search_text(*text);
        for (int32_t matched = 1; matched < 32; ++matched) {
            SCOPED_TRACE(testing::Message() << *text << " matched " << matched);
            const std::string rest = tail_from(*text, static_cast<std::size_t>(matched));
            EXPECT_EQ(continues(rest, matched), 0);
            EXPECT_EQ(continues(with_byte_changed(rest, rest.size() - 1) + filler(200), matched), -1);
            EXPECT_EQ(continues(rest.substr(0, rest.size() - 1), matched), -1);
        }
    }
}

TEST(marker_continues, empty_or_negative_count_is_none)
{
    use_search_text(hex_digit);
    const std::string block = tail_from(hex_digit, 31);
    EXPECT_EQ(marker_continues(bytes(block), 0, 31), -1);
    EXPECT_EQ(marker_continues(bytes(block), -1, 31), -1);
}

// Two blocks whose bytes come from the text itself: random over its bytes
// and a foreign one, short periods of its pieces, runs of its heads, each
// broken now and then by a foreign byte, near-copies of it, and the
// adversary's finds. Pieces of both texts are planted
// at and around the edges of the blocks. Every first block, at any
// alignment, against the reference; where it ends in a prefix, the next
// block, of any length, against the reference too. Both texts.
TEST(find_marker, matches_reference_on_backgrounds_of_the_texts_bytes)
{
    std::mt19937 rng(15);
    const auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (const std::string *text : {&hex_digit, &word_run}) {
        use_search_text(*text);
        const std::string &other = text == &hex_digit ? word_run : hex_digit;
        const std::string alphabet = *text + other_byte;
        for (int round = 0; round < 6000; ++round) {
            std::string content;
            switch (round % 5) {
            case 0:
                while (content.size() < 2 * BLOCK_SIZE)
                    content += alphabet[below(alphabet.size())];
                break;
            case 1: {
                const std::size_t from = below(30);
                content = repeated(text->substr(from, 1 + below(8)) + (below(2) == 0 ? other_byte : ""),
                                   2 * BLOCK_SIZE);
                break;
            }
            case 2:
                while (content.size() < 2 * BLOCK_SIZE)
                    content += head(*text, 1 + below(31)) + (below(3) == 0 ? other_byte : "");
                content.resize(2 * BLOCK_SIZE);
                break;
            case 3: {
                // The text turned round, one or two of its bytes changed.
                std::string copy = tail_from(*text, below(32));
                copy += head(*text, 32 - copy.size());
                for (std::size_t changes = 1 + below(2); changes > 0; --changes)
                    copy[below(32)] = alphabet[below(alphabet.size())];
                content = repeated(copy, 2 * BLOCK_SIZE);
                break;
            }
            default: {
                const std::string &unit = near_copies[below(std::size(near_copies))];
                content = repeated(unit, 2 * BLOCK_SIZE + unit.size()).substr(below(unit.size()), 2 * BLOCK_SIZE);
            }
            }
            for (std::size_t pieces = 1 + below(3); pieces > 0; --pieces) {
                const std::string &source = below(4) == 0 ? other : *text;
                const std::size_t from = below(3) == 0 ? below(32) : 0;
                const std::string piece = source.substr(from, 1 + below(32 - from));
                // Starting or ending at an edge, or up to four bytes off.
                const std::size_t edges[] = {4, BLOCK_SIZE - piece.size(), BLOCK_SIZE, 2 * BLOCK_SIZE - piece.size()};
                const std::size_t at = std::min(edges[below(4)] + below(9), 2 * BLOCK_SIZE - piece.size() + 4) - 4;
                content.replace(at, piece.size(), piece);
            }
            const std::string first = content.substr(0, BLOCK_SIZE);
            const int32_t found = placed_block(first, below(8)).find(BLOCK_SIZE);
            ASSERT_EQ(found, reference_find(first, *text)) << *text << " in \"" << first << "\"";
            if (found < 0 || BLOCK_SIZE - found >= 32)
                continue;
            const int32_t matched = BLOCK_SIZE - found;
            const std::string next = content.substr(BLOCK_SIZE, 1 + below(BLOCK_SIZE));
            ASSERT_EQ(continues(next, matched), reference_continues(next, matched, *text))
                << *text << " after " << matched << " in \"" << next << "\"";
            const int32_t count = static_cast<int32_t>(next.size());
            ASSERT_EQ(placed_block(next, below(8)).find(count), reference_find(next, *text))
                << *text << " in \"" << next << "\"";
        }
    }
}

} // namespace
