// A hill-climbing search for the contents that cost the device build the
// most guest instructions per byte. A content is a unit of 2 to 96 bytes,
// repeated to fill the file. Each evaluation runs the tool under qemu-arm
// with the instruction counter, start-up and exit taken off; the search keeps
// the dearest units found and mutates them: a byte changed, inserted or
// deleted, a fragment of either text spliced in, or the unit rotated. It
// starts from the search text's heads with a foreign byte after them, the
// text with one byte changed, and its pairs and triples.
//
// Usage: adversary TOOL PLUGIN MODE EVALUATIONS [SEED]
// MODE is "forward" or "reverse". Prints the dearest units, one a line:
// instructions per byte and the unit, with bytes outside printable ASCII,
// spaces and backslashes written \xNN (as scripts/bench-device reads them).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "texts.hpp"

namespace {

constexpr std::size_t file_size = 64 * 1024;
constexpr std::size_t kept = 12;
constexpr std::size_t shortest = 2;
constexpr std::size_t longest = 96;

struct found {
    double cost;
    std::string unit;
};

std::string tool;
std::string plugin;
bool reverse = false;
std::string work_file;
std::string empty_file;

// Guest instructions of the tool on `file`, or -1 when the run failed.
double instructions(const std::string &file)
{
    char log[] = "/tmp/adversary-log-XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0)
        std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(fd, 2) < 0)
            _exit(126);
        std::vector<std::string> words{"qemu-arm", "-cpu", "arm926", "-plugin", plugin, tool};
        if (reverse)
            words.emplace_back("-r");
        words.push_back(file);
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    std::ifstream in(log);
    std::string word;
    double count = -1;
    while (in >> word) {
        if (word == "instructions")
            in >> count;
    }
    unlink(log);
    return WIFEXITED(status) ? count : -1;
}

double startup = 0;

// Instructions per byte of `unit` repeated, or -1 where the file would hold
// either text (the run would stop at it).
double cost(const std::string &unit)
{
    const std::string content = repeated(unit, file_size);
    if (content.find(hex_digit) != std::string::npos || content.find(word_run) != std::string::npos)
        return -1;
    std::ofstream(work_file, std::ios::binary | std::ios::trunc) << content;
    const double total = instructions(work_file);
    return total < 0 ? -1 : (total - startup) / static_cast<double>(file_size);
}

std::string escaped(const std::string &unit)
{
    std::string out;
    for (const char c : unit) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte < 0x7f && byte != '\\') {
            out += c;
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

std::vector<std::string> starting_units(const std::string &text)
{
    std::vector<std::string> units;
    for (std::size_t n = 1; n < text.size(); ++n)
        units.push_back(text.substr(0, n) + "z");
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string changed = text;
        changed[i] = 'z';
        units.push_back(changed);
    }
    for (std::size_t i = 0; i + 2 <= text.size(); ++i)
        units.push_back(text.substr(i, 2));
    for (std::size_t i = 0; i + 3 <= text.size(); ++i)
        units.push_back(text.substr(i, 3));
    return units;
}

std::mt19937 rng;

std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

char any_byte(const std::string &text)
{
    switch (below(4)) {
    case 0:
        return text[below(text.size())];
    case 1:
        return 'z';
    case 2:
        return (text == hex_digit ? word_run : hex_digit)[below(32)];
    default:
        return static_cast<char>(below(256));
    }
}

std::string mutated(std::string unit, const std::string &text)
{
    const int steps = 1 + static_cast<int>(below(3));
    for (int step = 0; step < steps; ++step) {
        switch (below(6)) {
        case 0:
            unit[below(unit.size())] = any_byte(text);
            break;
        case 1:
            if (unit.size() < longest)
                unit.insert(below(unit.size() + 1), 1, any_byte(text));
            break;
        case 2:
            if (unit.size() > shortest)
                unit.erase(below(unit.size()), 1);
            break;
        case 3:
        case 4: {
            const std::string &source = below(4) == 0 ? (text == hex_digit ? word_run : hex_digit) : text;
            const std::size_t from = below(source.size());
            const std::size_t length = 1 + below(source.size() - from);
            const std::size_t at = below(unit.size() + 1);
            if (below(2) == 0)
                unit.insert(at, source, from, length);
            else
                unit.replace(at, std::min(length, unit.size() - at), source, from, length);
            break;
        }
        default:
            std::rotate(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(below(unit.size())), unit.end());
        }
    }
    if (unit.size() > longest)
        unit.resize(longest);
    while (unit.size() < shortest)
        unit += any_byte(text);
    return unit;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: adversary TOOL PLUGIN forward|reverse EVALUATIONS [SEED]\n");
        return 2;
    }
    tool = argv[1];
    plugin = argv[2];
    reverse = std::string(argv[3]) == "reverse";
    const long evaluations = std::atol(argv[4]);
    rng.seed(argc > 5 ? static_cast<unsigned>(std::atol(argv[5])) : 1U);
    const std::string &text = reverse ? word_run : hex_digit;

    char dir[] = "/tmp/adversary-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    work_file = std::string(dir) + "/input";
    empty_file = std::string(dir) + "/empty";
    std::ofstream(empty_file).close();
    startup = instructions(empty_file);

    // The dearest units so far, dearest first, and every unit tried. An
    // evaluation is a run of the tool: a unit tried before, or one whose
    // file would hold a text, costs none.
    std::vector<found> best;
    std::set<std::string> tried;
    long spent = 0;
    auto consider = [&](const std::string &unit) {
        if (!tried.insert(unit).second)
            return;
        const double c = cost(unit);
        if (c < 0)
            return;
        ++spent;
        if (best.size() == kept && c <= best.back().cost)
            return;
        best.push_back({c, unit});
        std::sort(best.begin(), best.end(), [](const found &a, const found &b) { return a.cost > b.cost; });
        if (best.size() > kept)
            best.pop_back();
    };
    for (const std::string &unit : starting_units(text)) {
        if (spent < evaluations)
            consider(unit);
    }
    while (spent < evaluations) {
        // The dearer a unit, the likelier it is picked to go on from.
        const std::size_t pick = std::min(below(best.size()), below(best.size()));
        consider(mutated(best[pick].unit, text));
    }
    for (const found &f : best)
        printf("%.2f %s %s\n", f.cost, argv[3], escaped(f.unit).c_str());
    unlink(work_file.c_str());
    unlink(empty_file.c_str());
    rmdir(dir);
    return 0;
}
