#include "marker.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>

constinit const char *search_text = nullptr;
constinit const char *replacement_text = nullptr;
constinit int32_t marker_length = 0;

namespace {

// Whether the n bytes at `bytes` equal the n bytes at `text`.
bool same(const unsigned char *bytes, const char *text, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        if (bytes[i] != static_cast<unsigned char>(text[i]))
            return false;
    }
    return true;
}

using word = uint32_t;
constexpr std::ptrdiff_t word_size = sizeof(word);
constexpr word low_bits = ~word{0} / 0xffU; // 0x01 in every byte
constexpr word high_bits = low_bits << 7U;  // 0x80 in every byte

// The little-endian word at `at`, which must be word-aligned: callers form
// word addresses only from an aligned base (see aligned_base). Spelled out
// byte by byte so that no library routine is involved; the compiler makes it
// a single load.
word load_word(const unsigned char *at)
{
    return word{at[0]} | word{at[1]} << 8U | word{at[2]} << 16U | word{at[3]} << 24U;
}

// `at`, which the caller has placed on a word boundary, with that fact told
// to the compiler, so that it loads whole words from it and from `at` plus
// any multiple of the word size. An unaligned word load traps on some cores
// and on ARMv5TE silently returns rotated bytes.
const unsigned char *aligned_base(const unsigned char *at) { return std::assume_aligned<word_size>(at); }

// Has a high bit set in some byte exactly when some byte of x is zero (the
// lowest zero byte is exact; bytes above it may be marked falsely).
word zero_byte_marks(word x) { return (x - low_bits) & ~x & high_bits; }

// Marks the byte lanes where word `w` holds `firsts`' byte and the word
// after it, `next`, holds `laters`' byte.
word pair_marks(word w, word next, word firsts, word laters)
{
    return zero_byte_marks((w ^ firsts) | (next ^ laters));
}

// Pair marks of the word at `at`. Its last word has no word after it; there
// only the first byte is tested, since a start there can at most begin a
// prefix that runs to the block's end.
word word_marks(const unsigned char *at, const unsigned char *end, word firsts, word laters)
{
    const unsigned char *base = aligned_base(at);
    return pair_marks(load_word(base), end - at >= 2 * word_size ? load_word(base + word_size) : laters, firsts,
                      laters);
}

constexpr std::ptrdiff_t chunk_words = 16;

// The pair marks of the chunk_words words from `at`, or'ed together; reads
// one word more. A fixed count and no early exit, so that the compiler keeps
// the words in registers, or uses vector instructions where it has them.
inline word chunk_marks(const unsigned char *at, word firsts, word laters)
{
    const unsigned char *base = aligned_base(at);
    word marks = 0;
    for (std::ptrdiff_t i = 0; i < chunk_words; ++i)
        marks |= pair_marks(load_word(base + i * word_size), load_word(base + (i + 1) * word_size), firsts, laters);
    return marks;
}

// Whether a whole block at a word boundary may hold a start after its first
// chunk: its other chunks, the last of them reaching back to end at the
// block's last word, and that word, or'ed together without a branch.
bool block_has_marks(const unsigned char *block, word firsts, word laters)
{
    const unsigned char *const last_word = block + BLOCK_SIZE - word_size;
    word marks = zero_byte_marks(load_word(aligned_base(last_word)) ^ firsts);
    for (const unsigned char *chunk = block + chunk_words * word_size; chunk + chunk_words * word_size < last_word;
         chunk += chunk_words * word_size)
        marks |= chunk_marks(chunk, firsts, laters);
    return (marks | chunk_marks(last_word - chunk_words * word_size, firsts, laters)) != 0;
}

// Where the scan of a whole block on a word boundary begins: at its start
// (0) if its first word or first chunk holds a candidate, after its first
// chunk if a later one may, and nowhere (-1) if none does. Out of line: it
// is the whole cost of most blocks, and is best compiled on its own.
[[gnu::noinline]] std::ptrdiff_t whole_block_start(const unsigned char *block, word firsts, word laters)
{
    const unsigned char *const end = block + BLOCK_SIZE;
    if (word_marks(block, end, firsts, laters) != 0 || chunk_marks(block, firsts, laters) != 0)
        return 0;
    return block_has_marks(block, firsts, laters) ? chunk_words * word_size : -1;
}

// The byte of the word at `at` in the lowest marked lane: the first start
// in it that passed the test, since the lowest mark is never a false one.
const unsigned char *first_marked(const unsigned char *at, word marks)
{
    return at + std::countr_zero(marks) / 8;
}

// The first byte from `at` on that equals `first`, or `end`.
const unsigned char *first_byte(const unsigned char *at, const unsigned char *end, unsigned char first)
{
    while (at != end && *at != first)
        ++at;
    return at;
}

bool word_aligned(const unsigned char *at) { return reinterpret_cast<uintptr_t>(at) % sizeof(word) == 0; }

// skip_starts' part for longer distances: chunks of words, then single ones.
// Kept out of line, so that the matcher around the short part keeps its
// values in registers.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): block, position and end, in that order throughout
const unsigned char *skip_chunks(const unsigned char *block, const unsigned char *at, const unsigned char *end,
                                 word firsts, word laters)
{
    // Chunks of words while the word after the chunk is in the block. The
    // last one, with fewer words left, is the chunk that ends at the last
    // whole word, reaching back over words already passed: any pair it finds
    // there, the single words below would find too, so none is lost.
    const unsigned char *const last_word = end - (end - at) % word_size - word_size;
    while (at < last_word) {
        const bool room = end - at >= (chunk_words + 1) * word_size;
        if (!room && last_word - block < chunk_words * word_size)
            break;
        const unsigned char *const chunk = room ? at : last_word - chunk_words * word_size;
        if (chunk_marks(chunk, firsts, laters) != 0)
            break;
        at = room ? at + chunk_words * word_size : last_word;
    }
    for (; end - at >= word_size; at += word_size) {
        if (const word marks = word_marks(at, end, firsts, laters); marks != 0)
            return first_marked(at, marks);
    }
    return first_byte(at, end, static_cast<unsigned char>(firsts));
}

// The first place from `at` on at which a start may begin the text or a
// prefix of it, or `end`: a byte equal to the text's first before the first
// word boundary or after the last whole word, or the first start that passes
// the test in a word. Each holds the text's first byte. `block` is where the
// block begins; `singles` words are tested one by one before whole chunks.
// NOLINTBEGIN(bugprone-easily-swappable-parameters): block, position and end, in that order throughout
inline const unsigned char *skip_starts(const unsigned char *block, const unsigned char *at,
                                        const unsigned char *end, word firsts, word laters, int32_t singles)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
    const auto first = static_cast<unsigned char>(firsts);
    while (at != end && !word_aligned(at)) {
        if (*at == first)
            return at;
        ++at;
    }
    if (end - at < word_size)
        return first_byte(at, end, first);
    // Where a candidate is likely close, single words first, before chunks.
    for (int32_t i = 0; i < singles && end - at >= word_size; ++i) {
        if (const word marks = word_marks(at, end, firsts, laters); marks != 0)
            return first_marked(at, marks);
        at += word_size;
    }
    return skip_chunks(block, at, end, firsts, laters);
}

// Every start tried in turn, against as much of the text as fits: find_marker
// for a text too short for the word filter (at most its length in compares
// per byte), and for the last few starts of a dense block.
int32_t find_short(const unsigned char *block, int32_t count, const unsigned char *text, int32_t length)
{
    for (int32_t start = 0; start < count; ++start) {
        const int32_t n = std::min(length, count - start);
        if (same(block + start, reinterpret_cast<const char *>(text), n))
            return start;
    }
    return -1;
}

// Extends borders[], known for heads shorter than `known` bytes, to every
// head up to `upto` bytes: borders[q] is the length of the longest head of
// `text` that is also a tail of its head of q bytes, shorter than q. Returns
// the new `known`.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a range, from and to
int32_t extend_borders(const unsigned char *text, unsigned char *borders, int32_t known, int32_t upto)
{
    for (int32_t q = known; q <= upto; ++q) {
        int32_t border = q > 1 ? borders[q - 1] : 0;
        while (border > 0 && text[border] != text[q - 1])
            border = borders[border];
        if (q > 1 && text[border] == text[q - 1])
            ++border;
        borders[q] = static_cast<unsigned char>(border);
    }
    return upto + 1;
}

// Where a register holds eight bytes (the host), a block whose first chunk
// holds candidates takes another path: find_dense. The device's 32-bit core
// has neither the registers nor the vector unit that makes it pay.
using wide_word = uint64_t;
constexpr bool wide_registers = sizeof(uintptr_t) >= sizeof(wide_word);
constexpr std::ptrdiff_t wide_size = sizeof(wide_word);

// The little-endian wide word of the eight bytes at `at`, at any address:
// put together from single bytes, which the compiler merges into one load
// only where the target's loads take any address, or where it knows the
// address to be aligned (load_wide).
wide_word bytes_wide(const unsigned char *at)
{
    return wide_word{at[0]} | wide_word{at[1]} << 8U | wide_word{at[2]} << 16U | wide_word{at[3]} << 24U
           | wide_word{at[4]} << 32U | wide_word{at[5]} << 40U | wide_word{at[6]} << 48U
           | wide_word{at[7]} << 56U;
}

// The little-endian wide word at `at`, which must be aligned to its size.
wide_word load_wide(const unsigned char *at) { return bytes_wide(std::assume_aligned<wide_size>(at)); }

// How many bytes of the text stand at `at`, up to `limit`, given that the
// first `known` do: eight at a time, then one at a time. Inlined wherever it
// is used, so that the caller's branches, not a value carried from one
// candidate to the next, decide where the next comparison begins.
// NOLINTBEGIN(bugprone-easily-swappable-parameters): known and limit bound a range of the text
[[gnu::always_inline]] inline std::ptrdiff_t matched_at(const unsigned char *at, const unsigned char *text,
                                                        std::ptrdiff_t known, std::ptrdiff_t limit)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
    std::ptrdiff_t matched = known;
    for (; matched + wide_size <= limit; matched += wide_size) {
        if (const wide_word diff = bytes_wide(at + matched) ^ bytes_wide(text + matched); diff != 0)
            return matched + std::countr_zero(diff) / 8;
    }
    while (matched != limit && at[matched] == text[matched])
        ++matched;
    return matched;
}

// find_marker for a whole block dense with candidates, where wide registers
// and vector instructions are at hand; the text has at least wide_size
// bytes. First, for every start with that many bytes in the block, whether
// they equal the text's head of as many bytes: one pass over the block with
// no branch, which the compiler turns into vector compares. Unlike the two
// bytes of the word filter, a head of eight cannot be met by a short period
// unless the text itself repeats there, so few starts pass. They are
// verified in order: the text's last byte, then from the ninth byte on,
// eight bytes at a time.
//
// A start that passed can lie inside the partial match of the last one
// verified only if the text's head recurs in the text (a border of eight
// bytes or more). The block's bytes that it shares with that match are then
// known to be the text's own, so whether they equal the text's head is
// decided on the text alone, and the byte that broke the match off must
// continue it; its comparison with the block resumes after that byte. So a
// byte of the block is compared at most once as some start's last byte and
// once in a verification, apart from one that broke a match off: that one
// once more for each start that passed between it and the match's start.
// Starts too close to the block's end for a whole head are compared as they
// are, after the others.
int32_t find_dense(const unsigned char *block, const unsigned char *text, int32_t length)
{
    constexpr std::ptrdiff_t count = BLOCK_SIZE;
    constexpr std::ptrdiff_t tested = count - (wide_size - 1); // starts with a whole head in the block
    alignas(wide_size) unsigned char passed[count + wide_size];
    for (std::ptrdiff_t s = 0; s < tested; ++s) {
        unsigned equal = 1;
        for (std::ptrdiff_t k = 0; k < wide_size; ++k)
            equal &= static_cast<unsigned>(block[s + k] == text[k]);
        passed[s] = static_cast<unsigned char>(equal);
    }
    for (std::ptrdiff_t s = tested; s % wide_size != 0; ++s)
        passed[s] = 0;
    std::ptrdiff_t last = -1; // the last start verified, and how far it matched
    std::ptrdiff_t last_matched = 0;
    for (std::ptrdiff_t w = 0; w < tested; w += wide_size) {
        // Each byte of `passed` is 0 or 1: one bit per start.
        for (wide_word marks = load_wide(passed + w); marks != 0; marks &= marks - 1) {
            const std::ptrdiff_t candidate = w + std::countr_zero(marks) / 8;
            const std::ptrdiff_t limit = std::min<std::ptrdiff_t>(length, count - candidate);
            // The text's last byte first, where the whole text fits: a
            // content that keeps a long partial match alive seldom has that
            // byte in place as well, and one compare rules the start out.
            if (limit == length && block[candidate + length - 1] != text[length - 1])
                continue;
            std::ptrdiff_t from = wide_size;
            if (candidate + wide_size <= last + last_matched) {
                const std::ptrdiff_t shift = candidate - last;
                const std::ptrdiff_t shared = last_matched - shift;
                if (block[last + last_matched] != text[shared]
                    || matched_at(text + shift, text, wide_size, shared) != shared)
                    continue;
                from = shared + 1;
            }
            const std::ptrdiff_t matched = matched_at(block + candidate, text, from, limit);
            if (matched == limit)
                return static_cast<int32_t>(candidate);
            last = candidate;
            last_matched = matched;
        }
    }
    const int32_t found = find_short(block + tested, count - tested, text, length);
    return found < 0 ? -1 : static_cast<int32_t>(tested) + found;
}

} // namespace

int32_t find_marker(const unsigned char *block, int32_t count)
{
    // The scan runs in two modes that hand over to each other.
    //
    // Matching: bytes are fed one at a time, keeping `matched`, the length
    // of the longest head of the text that the bytes read so far end in. On
    // a mismatch it falls back to the longest border of that head (a shorter
    // head that is also its tail), never to an earlier position, so no byte
    // is read twice and a long partial match costs no more than a short one.
    // The first time `matched` reaches the text's length, the text ends
    // there: the leftmost occurrence. At the block's end, the last `matched`
    // bytes are the leftmost prefix that runs to the end.
    //
    // Skipping: once `matched` is back to 0, no start already read is alive,
    // and the starts from there on are passed over a word at a time. A start
    // s can begin the text, or a prefix of it of five bytes or more, only
    // where byte s is the text's first and byte s + 4 its fifth. The two
    // stand in the same byte lane of two neighbouring aligned words, so an
    // XOR with each and a test for a zero byte check four starts at once. A
    // word that passes the test may hold false candidates, which the matcher
    // then rejects; a word that fails it holds no start at all, so none is
    // missed. In the block's last whole word, where a start's fifth byte is
    // missing, only the first byte is tested, and so are the bytes past the
    // last whole word and those before the first word boundary, one by one.
    // The skip stops only at a byte equal to the text's first, so matching
    // resumes one byte after it. Every word is read from an aligned address
    // (see aligned_base).
    //
    // On a host with wide registers, a whole block whose first chunk already
    // holds candidates goes to find_dense instead, which tests a longer head
    // of the text at every start at once.
    if (count <= 0)
        return -1;
    const auto *text = reinterpret_cast<const unsigned char *>(search_text);
    const int32_t length = marker_length;
    if (length <= word_size)
        return find_short(block, count, text, length);
    const word firsts = text[0] * low_bits;
    const word laters = text[word_size] * low_bits;

    // Worked out as far as the longest partial match that has met a
    // mismatch: on most data, not at all.
    unsigned char borders[BLOCK_SIZE];
    int32_t known_borders = 1;
    const unsigned char *const end = block + count;
    // A whole block on a word boundary whose first word and first chunk hold
    // no candidate is, on most data, a block without any: the rest is tested
    // in one pass without a branch per chunk. Where candidates are dense, the
    // first word or chunk shows it, and the words are searched one by one.
    const unsigned char *at = block;
    int32_t singles = 0;
    if (count == BLOCK_SIZE && word_aligned(block)) {
        const std::ptrdiff_t from = whole_block_start(block, firsts, laters);
        if (from < 0)
            return -1;
        if constexpr (wide_registers) {
            if (from == 0 && length >= wide_size)
                return find_dense(block, text, length);
        }
        at += from;
        singles = from == 0 ? chunk_words : 0;
    }
    at = skip_starts(block, at, end, firsts, laters, singles);
    if (at == end)
        return -1;
    // The skip stops only at a byte that equals the text's first: matching
    // goes on from the byte after it.
    ++at;
    std::ptrdiff_t matched = 1; // pointer-wide, so that indexing needs no widening
    while (at != end) {
        const unsigned char c = *at++;
        if (c == text[matched]) {
            // One test for the common case, that neither the text nor the
            // block has ended.
            if (++matched != length && at != end)
                continue;
            if (matched == length)
                return static_cast<int32_t>(at - block - length);
            break;
        }
        if (matched == 1) {
            matched = 0; // the only border of one byte
        } else {
            if (matched >= known_borders)
                known_borders = extend_borders(text, borders, known_borders, static_cast<int32_t>(matched));
            do {
                matched = borders[matched];
            } while (matched > 0 && c != text[matched]);
        }
        if (c == text[matched]) {
            ++matched;
            continue;
        }
        at = skip_starts(block, at, end, firsts, laters, 4); // past a rejected candidate, the next is often close
        if (at == end)
            return -1;
        ++at;
        matched = 1;
    }
    return count - static_cast<int32_t>(matched);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the two counts are the matcher's fixed interface
int32_t marker_continues(const unsigned char *block, int32_t count, int32_t matched)
{
    // An occurrence may begin at any offset d of the pending prefix whose tail
    // from d is also a head of the search text; it needs the rest of the text,
    // marker_length - (matched - d) bytes, from the head of this block.
    for (int32_t d = 0; d < matched; ++d) {
        const int32_t carried = matched - d;
        const int32_t rest = marker_length - carried;
        if (rest > count)
            return -1; // a later d needs even more of this block
        // The block's first byte, and the byte that would end the text, rule
        // out most offsets before the pending bytes are compared with the
        // text's head; the pending prefix itself (d = 0) is one already.
        if (block[0] == static_cast<unsigned char>(search_text[carried])
            && block[rest - 1] == static_cast<unsigned char>(search_text[marker_length - 1])
            && (d == 0 || same(reinterpret_cast<const unsigned char *>(search_text) + d, search_text, carried))
            && same(block, search_text + carried, rest))
            return d;
    }
    return -1;
}
