// What a run of the tool must do, worked out the plain way: the leftmost
// occurrence of the search text in the whole file, and the progress lines of
// a block-by-block scan before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "texts.hpp"

inline std::string found(int64_t position) { return "found: " + std::to_string(position) + "\n"; }

inline std::string progress(int length) { return "find 1st " + std::to_string(length) + "\n"; }

inline std::string patched(std::string content, int64_t position, const std::string &replacement)
{
    content.replace(static_cast<std::size_t>(position), replacement.size(), replacement);
    return content;
}

// The length of the longest proper prefix of `text` that `block` ends in,
// counted from its leftmost start.
inline std::optional<int> pending_at_end(const std::string &block, const std::string &text)
{
    for (std::size_t start = block.size() > 31 ? block.size() - 31 : 0; start < block.size(); ++start) {
        const std::size_t n = block.size() - start;
        if (block.compare(start, n, text, 0, n) == 0)
            return static_cast<int>(n);
    }
    return std::nullopt;
}

struct expected_run {
    std::string out;     // standard output
    std::string content; // the file afterwards
};

inline expected_run reference_run(const std::string &content, bool reverse)
{
    const std::string &text = reverse ? word_run : hex_digit;
    const std::size_t at = content.find(text);
    // The run ends in the block that holds the occurrence's last byte.
    const std::size_t last_block = at == std::string::npos ? std::string::npos : (at + text.size() - 1) / 256;
    expected_run run;
    for (std::size_t block = 0; block * 256 < content.size() && block < last_block; ++block) {
        if (const auto k = pending_at_end(content.substr(block * 256, 256), text))
            run.out += progress(*k);
    }
    if (at == std::string::npos) {
        run.content = content;
    } else {
        run.out += found(static_cast<int64_t>(at));
        run.content = patched(content, static_cast<int64_t>(at), reverse ? hex_digit : word_run);
    }
    return run;
}
