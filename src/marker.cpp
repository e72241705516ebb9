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
// that hash ends before the text's end (m - 2 where none has it). Only a
// window whose gram hashes as the text's last is verified: its first byte,
// the aligned word that holds its head, then the rest from its end back, in
// aligned words of the copy of the text that stands at the same address
// modulo 4: the device has no unaligned loads.
//
// Why no shift passes over an occurrence. Say the leftmost one not before
// the window ends d bytes past the window's end. If d <= m - 3, the window's
// gram lies inside the occurrence: it is the text's gram that ends d bytes
// before the text's end, so its hash holds a shift of at most d. If d >= m - 2,
// no shift in the table is more than m - 2, so none is more than d. After a
// verification, where the gram's hash was the last gram's, the same holds of
// `shift_after_check`, the table's shift with the text's last gram left out.
// Where the window differs from the text at i, the occurrence holds the
// window's byte at i at the text's place i - d, if there is one, so the byte
// stands at or after it in the text (`last_at`), or else d > i; where it
// differs at i and agrees after it, the text moved on by d agrees with its
// own bytes after i and differs from them at i, or no longer reaches them
// (`good_suffix`). These shifts reach m, but each is at most d, and so is the
// largest, taken.
//
// What bounds the work: a window is verified only where its gram hashes as
// the text's last and its first byte is the text's, and one found to differ
// from its end back moves on by the good-suffix shift, which keeps a
// Boyer-Moore search that meets no occurrence linear. The dearest contents
// are near-copies of the word-run text that keep its period of 7: every 7
// bytes a window ends in its last gram, and one in four or five is verified
// nearly whole.
namespace {

constexpr int32_t max_length = 32;
constexpr int32_t gram_length = 3;
constexpr uint32_t hash_size = 4096;

constinit unsigned char shifts[hash_size] = {};
constinit int32_t shift_after_check = 0;
// good_suffix[i]: the smallest shift, at least shift_after_check, under which
// the text agrees with its own bytes after i and differs from its byte at i,
// or no longer reaches them.
constinit unsigned char good_suffix[max_length] = {};
// last_at[c]: the last position of c in the text, or -1.
constinit signed char last_at[256] = {};
// border[q]: the length of the longest head of the text that is also a tail
// of its head of q bytes, shorter than q.
constinit unsigned char border[max_length + 1] = {};
// ends_in[c]: bit j is set when the text's byte j, short of its last, is c.
constinit uint32_t ends_in[256] = {};
// The text four times over, copy c at an address that is c modulo 4.
alignas(4) constinit unsigned char text_copies[4][4 + max_length] = {};
// For a window at an address that is s modulo 4: the offset of its last
// aligned word from the one that holds its head, and the bytes it holds there.
constinit int32_t last_word[4] = {};
constinit uint32_t last_word_mask[4] = {};

// The hash of the gram that ends at `end`, below hash_size as it stands: the
// shifts keep apart text-like bytes, which differ in their low bits.
uint32_t gram_hash(const unsigned char *end)
{
    return (uint32_t{end[0]} << 2U ^ uint32_t{end[-2]}) << 2U ^ uint32_t{end[-1]};
}

uintptr_t address_of(const unsigned char *at) { return reinterpret_cast<uintptr_t>(at); }

// NOLINTNEXTLINE(performance-no-int-to-ptr): the skip loop compiles as tight as on a pointer
const unsigned char *bytes_at(uintptr_t address) { return reinterpret_cast<const unsigned char *>(address); }

uint32_t misalignment(const void *at) { return reinterpret_cast<uintptr_t>(at) & 3U; }

// The little-endian word of the four bytes at `at`, a multiple of 4: put
// together from single bytes, which the compiler merges into one load.
uint32_t aligned_word(const unsigned char *at)
{
    const auto *word = static_cast<const unsigned char *>(__builtin_assume_aligned(at, 4));
    return uint32_t{word[0]} | uint32_t{word[1]} << 8U | uint32_t{word[2]} << 16U | uint32_t{word[3]} << 24U;
}

const unsigned char *text_bytes() { return reinterpret_cast<const unsigned char *>(search_text); }

// The text in the copy that starts at the same address modulo 4 as `at`.
const unsigned char *text_aligned_with(const unsigned char *at) { return text_copies[misalignment(at)] + misalignment(at); }

// Whether the n bytes at `a` equal the n bytes at `b`.
bool same_bytes(const unsigned char *a, const unsigned char *b, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// Whether the n bytes at `at` equal the text's first n: bytes to an aligned
// address, then aligned words, then the bytes left.
bool holds_head(const unsigned char *at, int32_t n)
{
    const unsigned char *const text = text_aligned_with(at);
    int32_t k = 0;
    for (; k < n && misalignment(at + k) != 0; ++k) {
        if (at[k] != text[k])
            return false;
    }
    for (; k + 4 <= n; k += 4) {
        if (aligned_word(at + k) != aligned_word(text + k))
            return false;
    }
    return same_bytes(at + k, text + k, n - k);
}

// How far the window at `window`, whose first byte is the text's and whose
// gram hashes as its last, moves on; 0 where the whole text stands there. In
// aligned words, the bytes outside the window left out, where those words lie
// in the block [lo, hi); else a byte at a time. Out of line, so that the skip
// loop keeps its registers.
[[gnu::noinline]] int32_t shift_after(const unsigned char *window, const unsigned char *lo, const unsigned char *hi)
{
    const auto skew = static_cast<int32_t>(misalignment(window));
    const unsigned char *const text = text_aligned_with(window);
    int32_t differs = marker_length - 1;
    if (window - lo < skew || hi - window < last_word[skew] + 4 - skew) {
        while (differs > 0 && window[differs] == text[differs])
            --differs;
    } else {
        const unsigned char *const head = window - skew;
        const unsigned char *const text_head = text - skew;
        if (const uint32_t diff = (aligned_word(head) ^ aligned_word(text_head)) >> (8 * skew); diff != 0) {
            // Only this byte is known: the rest of the window may differ too.
            const int32_t at = std::countr_zero(diff) / 8;
            return std::max(at - last_at[window[at]], shift_after_check);
        }
        int32_t at = last_word[skew];
        uint32_t diff = (aligned_word(head + at) ^ aligned_word(text_head + at)) & last_word_mask[skew];
        while (diff == 0) {
            at -= 4;
            if (at == 0)
                return 0; // the whole text stands here
            diff = aligned_word(head + at) ^ aligned_word(text_head + at);
        }
        differs = at - skew + (31 - std::countl_zero(diff)) / 8;
    }
    if (differs <= 0)
        return 0; // the first byte is the text's too
    return std::max<int32_t>(good_suffix[differs], differs - last_at[window[differs]]);
}

// The first start at which the whole text stands in block[0, count), or -1.
// The window's last byte is kept as an address, not a pointer: a move can
// take it past the block's end, where no pointer may point, and it becomes a
// pointer again only inside the block. (No block lies within 32 bytes of the
// address space's end, so that the address cannot wrap.)
int32_t find_whole(const unsigned char *block, int32_t count)
{
    const int32_t length = marker_length;
    if (count < length)
        return -1;
    const uintptr_t stop = address_of(block) + static_cast<uint32_t>(count);
    uintptr_t end = address_of(block) + static_cast<uint32_t>(length - 1); // the window's last byte
    if (length < gram_length) {
        for (; end < stop; ++end) {
            if (same_bytes(bytes_at(end) - (length - 1), text_bytes(), length))
                return static_cast<int32_t>(end - address_of(block)) - (length - 1);
        }
        return -1;
    }
    const unsigned char first = text_bytes()[0];
    const uint32_t farthest = static_cast<uint32_t>(length - (gram_length - 1));
    for (;;) {
        // Most windows move on by the longest shift: while they do, it is
        // added as a constant, and a processor that foresees the branch reads
        // the next window before this one's shift arrives.
        // cppcheck-suppress [variableScope, unreadVariable] ; declared here, the loops compile tighter
        uint32_t shift = 0;
        for (;;) {
            while ((shift = shifts[gram_hash(bytes_at(end))]) == farthest) {
                end += farthest;
                if (end >= stop)
                    return -1;
            }
            if (shift == 0)
                break;
            end += shift;
            if (end >= stop)
                return -1;
        }
        const unsigned char *const window = bytes_at(end) - (length - 1);
        if (*window != first) {
            end += static_cast<uint32_t>(shift_after_check);
        } else {
            const int32_t moved = shift_after(window, block, bytes_at(stop));
            if (moved == 0)
                return static_cast<int32_t>(window - block);
            end += static_cast<uint32_t>(moved);
        }
        if (end >= stop)
            return -1;
    }
}

// The first start at which a head of the text, shorter than the text, runs
// to the block's last byte, or -1. The block's bytes are taken from its end
// back, for all heads at once: bit j of `alive` stands for the head whose byte
// j meets the byte now taken, and which agreed with all bytes after it. Heads
// that survive four bytes are compared whole, the longest first.
int32_t find_prefix_at_end(const unsigned char *block, int32_t count)
{
    const unsigned char *const stop = block + count;
    uint32_t alive = ends_in[stop[-1]];
    if (count < max_length - 1)
        alive &= (uint32_t{1} << count) - 1U; // heads longer than the block do not fit
    int32_t longest = 0;
    for (int32_t taken = 1; alive != 0; ++taken) {
        if ((alive & 1U) != 0)
            longest = taken;
        alive >>= 1U;
        if (taken == 4) {
            for (; alive != 0; alive &= ~(uint32_t{1} << (std::bit_width(alive) - 1U))) {
                const int32_t k = taken + static_cast<int32_t>(std::bit_width(alive));
                if (holds_head(stop - k, k - taken))
                    return count - k;
            }
            break;
        }
        if (alive != 0)
            alive &= ends_in[stop[-1 - taken]];
    }
    return longest == 0 ? -1 : count - longest;
}

} // namespace

void index_search_text()
{
    const unsigned char *const text = text_bytes();
    const int32_t length = marker_length;
    std::ranges::fill(ends_in, 0U);
    std::ranges::fill(last_at, -1);
    for (int32_t k = 0; k < length; ++k) {
        ends_in[text[k]] |= k + 1 < length ? uint32_t{1} << k : 0U;
        last_at[text[k]] = static_cast<signed char>(k);
    }
    for (int32_t q = 1; q <= length; ++q) {
        int32_t b = q - 1;
        while (b > 0 && !same_bytes(text, text + q - b, b))
            --b;
        border[q] = static_cast<unsigned char>(b);
    }
    for (uint32_t copy = 0; copy < 4; ++copy) {
        std::copy(text, text + length, text_copies[copy] + copy);
        const auto last = static_cast<int32_t>(copy) + length - 1;
        // A window that ends in its head's word goes a byte at a time: no block has room for that.
        last_word[copy] = last >= 4 ? last & ~3 : INT32_MAX / 2;
        last_word_mask[copy] = ~0U >> (24 - 8 * (last & 3));
    }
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
    // A whole occurrence starts before any head that runs to the end.
    const int32_t whole = find_whole(block, count);
    return whole >= 0 ? whole : find_prefix_at_end(block, count);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the two counts are the matcher's fixed interface
int32_t marker_continues(const unsigned char *block, int32_t count, int32_t matched)
{
    // An occurrence may begin inside the pending prefix only where its tail
    // is a head of the text: the prefix, then its borders, longest first.
    const unsigned char *const text = text_bytes();
    const int32_t length = marker_length;
    for (int32_t carried = matched; carried > 0; carried = border[carried]) {
        const int32_t rest = length - carried;
        if (rest > count)
            return -1; // a shorter border needs even more of this block
        // The first byte, and the one that would end the text, go first.
        if (block[0] == text[carried] && block[rest - 1] == text[length - 1]
            && same_bytes(block + 1, text + carried + 1, rest - 2))
            return matched - carried;
    }
    return -1;
}
