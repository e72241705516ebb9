#include "marker.hpp"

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

constexpr int32_t window = 64;

// Whether a byte among the `window` at `bytes` is `first` and the byte after
// it `second`; reads window + 1 bytes. (byte ^ first) | (next ^ second) is 0
// exactly where the pair stands, so the window's smallest such value tells.
// The loop has no early exit, so the compiler handles many bytes per
// instruction.
bool window_holds_pair(const unsigned char *bytes, unsigned char first, unsigned char second)
{
    unsigned char smallest = 0xff;
    for (int32_t i = 0; i < window; ++i) {
        const auto difference = static_cast<unsigned char>((bytes[i] ^ first) | (bytes[i + 1] ^ second));
        smallest = difference < smallest ? difference : smallest;
    }
    return smallest == 0;
}

} // namespace

int32_t find_marker(const unsigned char *block, int32_t count)
{
    const auto first = static_cast<unsigned char>(search_text[0]);
    const auto second = static_cast<unsigned char>(search_text[1]);
    // Whether the whole search text, or the prefix of it that the block has
    // room for, stands at `start`.
    auto stands_at = [&](int32_t start) {
        const int32_t available = count - start;
        return block[start] == first
            && same(block + start, search_text, available < marker_length ? available : marker_length);
    };
    // Every start is tried, in order: resuming past a broken-off comparison
    // would skip occurrences that begin inside the stretch already compared.
    // A start followed by another byte of the block can begin the text only
    // where that byte is the text's second, so whole windows of such starts
    // are passed over at once when none holds the first two bytes.
    int32_t start = 0;
    if (marker_length >= 2) {
        while (count - start > window) {
            if (!window_holds_pair(block + start, first, second)) {
                start += window;
                continue;
            }
            for (const int32_t end = start + window; start < end; ++start) {
                if (stands_at(start))
                    return start;
            }
        }
        // The last window of starts with a byte after them overlaps the one
        // before; past it only the block's last byte is left to try.
        if (count > window && !window_holds_pair(block + count - 1 - window, first, second))
            start = count - 1;
    }
    for (; start < count; ++start) {
        if (stands_at(start))
            return start;
    }
    return -1;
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
        if (same(reinterpret_cast<const unsigned char *>(search_text) + d, search_text, carried)
            && same(block, search_text + carried, rest))
            return d;
    }
    return -1;
}
