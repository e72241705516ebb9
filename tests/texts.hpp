// The tool's two built-in texts, spelled out here so that the tests check
// them rather than take them from the code under test.
#pragma once

#include <string>
#include <string_view>

inline const std::string hex_digit = "7b1ac9e03d68f2a4c5e19b07d3a8f62c";
inline const std::string word_run = "quambelquambelquambelquambelquam";

inline std::string zeros(std::size_t n) { return std::string(n, '\0'); }

inline std::string head(const std::string &text, std::size_t n) { return text.substr(0, n); }

inline std::string tail_from(const std::string &text, std::size_t from) { return text.substr(from); }

// `unit` repeated to fill `size` bytes, the last copy cut short.
inline std::string repeated(const std::string &unit, std::size_t size)
{
    std::string content;
    while (content.size() < size)
        content += unit;
    content.resize(size);
    return content;
}

// `blocks` blocks of 256 bytes, each ending in a head of `text`: block N in
// its first N % 31 + 1 bytes, so that every length short of the whole comes
// up, and each block leaves the search pending for the next.
inline std::string blocks_ending_in_heads(const std::string &text, std::size_t blocks)
{
    std::string content;
    for (std::size_t block = 0; block < blocks; ++block)
        content += zeros(256 - (block % 31 + 1)) + head(text, block % 31 + 1);
    return content;
}
