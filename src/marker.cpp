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

} // namespace

int32_t find_marker(const unsigned char *block, int32_t count)
{
    const auto first = static_cast<unsigned char>(search_text[0]);
    // Every start is tried: resuming past a broken-off comparison would skip
    // occurrences that begin inside the stretch already compared.
    for (int32_t start = 0; start < count; ++start) {
        if (block[start] != first)
            continue;
        const int32_t available = count - start;
        const int32_t n = available < marker_length ? available : marker_length;
        if (same(block + start, search_text, n))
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
