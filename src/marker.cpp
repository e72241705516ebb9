#include "marker.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

constinit const char *search_text = nullptr;
constinit const char *replacement_text = nullptr;
constinit int32_t marker_length = 0;

// find_marker is a skip search over windows of the text's length, m bytes.
// A window is first judged by its last three bytes, a gram, through a hash:
// `shifts` holds, for every hash, how far the nearest gram of the text with
// that hash ends before the text's end (m - 2 where none has it). The text's
// own last gram gives 0, and only such a window is verified: its first byte,
// then from its end back, four bytes at a time.
//
// Why no shift passes over an occurrence. Say one ends d bytes past the
// window's end. If d <= m - 3, the window's gram is the text's gram that ends
// d bytes before the text's end, so its hash holds a shift of at most d;
// after a verification, `shift_after_check` is the same shift with the text's
// last gram left out. If d > m - 3 the occurrence lies wholly past the gram,
// and no shift is more than m - 2. Where a verification finds the window
// differing from the text at i and agreeing after it, the occurrence's bytes
// there must agree with both: the text moved on by d agrees with its own
// bytes after i and differs from them at i (`good_suffix`), and holds the
// window's byte at i in an earlier place (`last_at`). Each of the shifts is
// at most d, and so is the largest of them, which is the one taken.
//
// What bounds the work: a window is verified only where its gram and its
// first byte are the text's, and a failed verification moves on by at least
// the good-suffix shift, the rule that keeps a Boyer-Moore search that meets
// no occurrence linear, however the text repeats itself. The dearest contents
// are the word-run text's own periods: its head of 20 bytes and a foreign
// byte, repeated, is verified about every 23 bytes and costs some five and a
// half instructions a byte on the device, where random bytes cost two thirds
// of one.
namespace {

constexpr int32_t max_length = 32;
constexpr int32_t gram_length = 3;
constexpr uint32_t hash_size = 4096;

constinit unsigned char shifts[hash_size] = {};
constinit int32_t shift_after_check = 0;
// border[q]: the length of the longest head of the text that is also a tail
// of its head of q bytes, shorter than q.
constinit unsigned char border[max_length + 1] = {};
// good_suffix[i]: how far the text can move on where it differs from a window
// at i and agrees after it: the smallest shift under which the text agrees
// with its own bytes after i and differs from its byte at i, or no longer
// reaches them; at least shift_after_check.
constinit unsigned char good_suffix[max_length] = {};
// last_at[c]: the last position of c in the text, or -1.
constinit signed char last_at[256] = {};
// text_words[k]: the text's bytes k to k + 3 as a little-endian word.
constinit uint32_t text_words[max_length] = {};
// ends_in[c]: bit k - 1 is set when the text's head of k bytes ends in c.
constinit uint32_t ends_in[256] = {};

// The hash of the gram that ends at `end`, below hash_size as it stands.
// The three shifts keep apart the grams of text-like bytes, which differ in
// their low bits, and runs and pairs of the two texts' bytes from their grams.
uint32_t gram_hash(const unsigned char *end)
{
    return (uint32_t{end[0]} << 2U ^ uint32_t{end[-2]}) << 2U ^ uint32_t{end[-1]};
}

// The little-endian word of the four bytes at `at`, at any address: put
// together from single bytes, which the compiler merges into one load only
// where the target's loads take any address.
uint32_t bytes_word(const unsigned char *at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8U | uint32_t{at[2]} << 16U | uint32_t{at[3]} << 24U;
}

const unsigned char *text_bytes() { return reinterpret_cast<const unsigned char *>(search_text); }

// Whether the n bytes at `a` equal the n bytes at `b`.
bool same_bytes(const unsigned char *a, const unsigned char *b, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// The highest position at which the text and the bytes at `at` differ, or
// -1 where the whole text stands: from the text's end back, four bytes at a
// time, the first few one at a time.
int32_t last_difference(const unsigned char *at)
{
    int32_t k = marker_length;
    for (; k >= 4; k -= 4) {
        if (const uint32_t diff = bytes_word(at + k - 4) ^ text_words[k - 4]; diff != 0)
            return k - 4 + (31 - std::countl_zero(diff)) / 8;
    }
    const unsigned char *const text = text_bytes();
    while (k > 0 && at[k - 1] == text[k - 1])
        --k;
    return k - 1;
}

// The first start at which the whole text stands in block[0, count), or -1.
// Positions are pointer-wide, so that indexing needs no widening.
int32_t find_whole(const unsigned char *block, std::ptrdiff_t count)
{
    const std::ptrdiff_t length = marker_length;
    std::ptrdiff_t end = length - 1;
    if (length < gram_length) {
        for (; end < count; ++end) {
            if (last_difference(block + end - (length - 1)) < 0)
                return static_cast<int32_t>(end - (length - 1));
        }
        return -1;
    }
    const std::ptrdiff_t farthest = length - (gram_length - 1);
    const unsigned char first = text_bytes()[0];
    for (;;) {
        // Most windows move on by the longest shift, to the window that lies
        // farthest on: that one is judged at once, alongside, while it lies
        // in the block, so that the two table look-ups do not wait on each other.
        std::ptrdiff_t shift = 1;
        while (end < count - farthest) {
            shift = shifts[gram_hash(block + end)];
            const std::ptrdiff_t after = shifts[gram_hash(block + end + farthest)];
            if (shift != farthest) {
                end += shift;
                if (shift == 0)
                    break;
                continue;
            }
            end += farthest + after;
            shift = after;
            if (after == 0)
                break;
        }
        while (shift != 0 && end < count) {
            shift = shifts[gram_hash(block + end)];
            end += shift;
        }
        if (shift != 0)
            return -1;
        const std::ptrdiff_t start = end - (length - 1);
        if (block[start] != first) {
            end += shift_after_check;
            continue;
        }
        const int32_t differs = last_difference(block + start);
        if (differs < 0)
            return static_cast<int32_t>(start);
        end += std::max<std::ptrdiff_t>(good_suffix[differs], differs - last_at[block[start + differs]]);
    }
}

// The first start at which a head of the text, shorter than the text, runs
// to the block's last byte, or -1. The block's bytes are taken from its end
// back, for every head length at once: a bit per length that is still alive.
int32_t find_prefix_at_end(const unsigned char *block, int32_t count)
{
    const int32_t longest = std::min(marker_length - 1, count);
    uint32_t alive = (uint32_t{1} << longest) - 1U;
    // Heads up to t bytes long have been checked whole; longer ones need the
    // byte t from the end.
    for (int32_t t = 0; (alive >> t) != 0; ++t)
        alive &= ends_in[block[count - 1 - t]] << t | ((uint32_t{1} << t) - 1U);
    return alive == 0 ? -1 : count - static_cast<int32_t>(std::bit_width(alive));
}

} // namespace

void index_search_text()
{
    const unsigned char *const text = text_bytes();
    const int32_t length = marker_length;
    std::ranges::fill(ends_in, 0U);
    for (int32_t k = 1; k < length; ++k)
        ends_in[text[k - 1]] |= uint32_t{1} << (k - 1);
    for (int32_t q = 1; q <= length; ++q) {
        int32_t b = q - 1;
        while (b > 0 && !same_bytes(text, text + q - b, b))
            --b;
        border[q] = static_cast<unsigned char>(b);
    }
    std::ranges::fill(last_at, -1);
    for (int32_t k = 0; k < length; ++k)
        last_at[text[k]] = static_cast<signed char>(k);
    for (int32_t k = 0; k + 4 <= length; ++k)
        text_words[k] = bytes_word(text + k);
    if (length < gram_length)
        return;
    const auto farthest = static_cast<unsigned char>(length - (gram_length - 1));
    std::ranges::fill(shifts, farthest);
    shift_after_check = farthest;
    const uint32_t last = gram_hash(text + length - 1);
    // Nearer the text's end is a smaller shift: later grams overwrite earlier ones.
    for (int32_t end = gram_length - 1; end < length - 1; ++end) {
        const uint32_t hash = gram_hash(text + end);
        shifts[hash] = static_cast<unsigned char>(length - 1 - end);
        if (hash == last)
            shift_after_check = length - 1 - end;
    }
    shifts[last] = 0;
    for (int32_t i = 0; i < length; ++i) {
        int32_t shift = 1;
        for (;; ++shift) {
            bool agrees = i - shift < 0 || text[i - shift] != text[i];
            for (int32_t k = i + 1; agrees && k < length; ++k)
                agrees = k - shift < 0 || text[k - shift] == text[k];
            if (agrees)
                break;
        }
        // The gram's shift holds after a failed verification too.
        good_suffix[i] = static_cast<unsigned char>(std::max(shift, shift_after_check));
    }
}

int32_t find_marker(const unsigned char *block, int32_t count)
{
    if (count <= 0)
        return -1;
    // A whole occurrence starts at most count - marker_length, before any
    // head that runs to the end.
    const int32_t whole = find_whole(block, count);
    return whole >= 0 ? whole : find_prefix_at_end(block, count);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the two counts are the matcher's fixed interface
int32_t marker_continues(const unsigned char *block, int32_t count, int32_t matched)
{
    // An occurrence may begin inside the pending prefix only where its tail
    // is a head of the text: the prefix itself, then its borders, longest
    // first. The one that carries `carried` bytes needs the rest of the text
    // from the head of this block.
    const unsigned char *const text = text_bytes();
    const int32_t length = marker_length;
    for (int32_t carried = matched; carried > 0; carried = border[carried]) {
        const int32_t rest = length - carried;
        if (rest > count)
            return -1; // a shorter border needs even more of this block
        // The block's first byte, and the byte that would end the text, rule
        // out most borders before the rest is compared.
        if (block[0] == text[carried] && block[rest - 1] == text[length - 1]
            && same_bytes(block, text + carried, rest))
            return matched - carried;
    }
    return -1;
}
