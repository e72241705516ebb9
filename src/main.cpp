// markpatch: overwrite the first occurrence of a fixed 32-byte text in a file
// with another of the same length; "-r" swaps the two texts.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel.hpp"
#include "marker.hpp"
#include "patch.hpp"
#include "patchable.hpp"
#include "report.hpp"

namespace {

constexpr char hex_digit_text[] = "7b1ac9e03d68f2a4c5e19b07d3a8f62c";
constexpr char word_run_text[] = "quambelquambelquambelquambelquam";

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; whether
// all three are open then. A file opened while one of them is closed takes
// its number, and then the lines meant for standard output land in the file.
bool open_closed_standard_descriptors()
{
    // An open takes the lowest free descriptor, and those below `fd` are open.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && openat(AT_FDCWD, "/dev/null", O_RDWR) < 0)
            return false;
    }
    return true;
}

// Whether `argument` asks for help or the version, as a person may try
// first: unless a file has that name, which is patched as any other.
bool asks_for_usage(const char *argument)
{
    struct stat file {};
    for (const char *option : {"--help", "-h", "--version", "-V"}) {
        if (strcmp(argument, option) == 0)
            return !status_of_path(argument, file);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Whoever reads the output, or none, the patch and the status are the
    // same: a line that cannot be written is lost, and the run goes on. A
    // file-size limit makes a write fail rather than end the run.
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));

    const bool reverse = argc > 1 && strcmp(argv[1], "-r") == 0;
    search_text = reverse ? word_run_text : hex_digit_text;
    replacement_text = reverse ? hex_digit_text : word_run_text;
    marker_length = static_cast<int32_t>(strlen(search_text));
    index_search_text();

    // Many blocks a read: a read per block would cost more than the search.
    // Static, where no stack limit reaches it.
    static unsigned char buffer[1024 * BLOCK_SIZE];
    const int name_index = reverse ? 2 : 1;
    const char *const name = argc > name_index ? argv[name_index] : nullptr;
    start_reporting(name != nullptr ? name : "");
    refusal_reason why {};
    int fd = -1;
    if (!open_closed_standard_descriptors()) {
        why.kind = refusal::no_null;
    } else if (name == nullptr) {
        why.kind = refusal::no_name;
    } else {
        fd = open_patchable(name, reinterpret_cast<char *>(buffer), sizeof buffer, why);
    }
    if (fd < 0) {
        puts("no file");
        if (why.kind == refusal::no_status && asks_for_usage(name))
            why.kind = refusal::no_name;
        report_refusal(why);
        return 1;
    }
    // Only once the file is taken: a refused one is told of by its refusal.
    if (argc > name_index + 1)
        report_names_ignored(argc - name_index);
    return patch_descriptor(fd, buffer, sizeof buffer);
}
