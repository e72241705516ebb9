// The marker matcher: where the search text stands in one block.
#pragma once

#include <cstdint>

inline constexpr int32_t BLOCK_SIZE = 256;

// The marker pair, set once by the command before the file is opened and
// read-only afterwards. Each text is marker_length non-NUL bytes plus a NUL,
// and marker_length is 1 to 32.
extern const char *search_text;
extern const char *replacement_text;
extern int32_t marker_length;

// Derives the matcher's tables from search_text and marker_length: called
// once the pair is set, before the first search.
void index_search_text();

// The first start in block[0, count) at which the whole search text stands,
// or a prefix of it that runs to the block's last byte; -1 when there is none.
// The caller tells the two apart by whether count - start >= marker_length.
int32_t find_marker(const unsigned char *block, int32_t count);

// The previous block ended in the first `matched` bytes of the search text.
// Returns the offset d inside that pending prefix at which an occurrence
// begins that the head of this block completes (0 for the pending match
// itself), the smallest such d, or -1 when this block completes none.
int32_t marker_continues(const unsigned char *block, int32_t count, int32_t matched);
