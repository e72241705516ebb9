// What a run of the tool must do, worked out the plain way: the leftmost
// occurrence of the search text in the whole file, and the progress lines of
// a block-by-block scan before it.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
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

// A file with pieces of both texts put near block boundaries.
inline std::string random_file(std::mt19937 &rng)
{
    auto below = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    static const std::string alphabets[] = {std::string(1, '\0'), "0123456789abcdef", "quambel7",
                                            "7b1ac9e03d68f2a4c5e19b07d3a8f62cquambel\xff"};
    const std::string &alphabet = alphabets[below(std::size(alphabets))];
    std::string content(below(1400), '\0');
    for (char &c : content)
        c = alphabet[below(alphabet.size())];

    const std::size_t pieces = 1 + below(4);
    for (std::size_t i = 0; i < pieces; ++i) {
        const bool hex = below(2) == 0;
        const std::string &text = hex ? hex_digit : word_run;
        // A head of the text whose tail is also a head of it: 23 characters
        // of the hex-digit text end before its second '7'; the word-run text
        // repeats every 7.
        const std::size_t overlapping = hex ? 23 : 7 * (1 + below(4));
        std::string piece;
        std::size_t cut = 0; // where the piece should meet a block boundary
        switch (below(6)) {
        case 0: piece = text; break;
        case 1: piece = head(text, 1 + below(31)); break;
        case 2: piece = tail_from(text, 1 + below(31)); break;
        case 3: piece = head(text, overlapping) + text; cut = overlapping + 1; break;
        case 4: piece = text; piece[below(32)] = 'z'; break;
        default: piece = head(text, 1 + below(31)) + zeros(below(300)) + tail_from(text, below(32)); break;
        }
        if (cut == 0 || below(2) == 0)
            cut = below(piece.size() + 1);
        const std::size_t boundary = 256 * (1 + below(5));
        const std::size_t at = boundary > cut ? boundary - cut : 0;
        if (content.size() < at + piece.size())
            content.resize(at + piece.size(), alphabet[0]);
        content.replace(at, piece.size(), piece);
    }
    return content;
}
