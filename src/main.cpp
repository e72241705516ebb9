// markpatch: overwrite the first occurrence of a fixed 32-byte text in a file
// with another of the same length; "-r" swaps the two texts.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "marker.hpp"

static_assert(sizeof(off_t) == sizeof(int64_t), "build with _FILE_OFFSET_BITS=64");

namespace {

constexpr char hex_digit_text[] = "7b1ac9e03d68f2a4c5e19b07d3a8f62c";
constexpr char word_run_text[] = "quambelquambelquambelquambelquam";

// Status of a run that attempted the patch but could not confirm it.
constexpr int unconfirmed = -1;

// Progress lines wait in a buffer of the block loop and go out a whole
// buffer at a time: some files end nearly every block in a prefix of the
// text, and there a library call per line would cost more than the search.
constexpr size_t progress_capacity = 1024;
constexpr size_t longest_progress = sizeof "find 1st 31\n" - 1;

// Appends "find 1st K\n" at `out` and returns where it ends. K, the length
// of a head of the text short of the whole, is 1 to 31.
char *put_progress(char *out, int32_t length)
{
    constexpr char prefix[] = "find 1st ";
    for (std::size_t i = 0; i + 1 < sizeof prefix; ++i)
        *out++ = prefix[i];
    if (length >= 10)
        *out++ = static_cast<char>('0' + length / 10);
    *out++ = static_cast<char>('0' + length % 10);
    *out++ = '\n';
    return out;
}

// Writes out the progress lines from `lines` to `end`. As with printf, a lost
// progress line changes no outcome.
void flush_progress(const char *lines, const char *end)
{
    static_cast<void>(fwrite(lines, 1, static_cast<size_t>(end - lines), stdout));
}

// Whether the file's written bytes have reached storage. A special file that
// has no synchronisation (it answers EINVAL) has nothing more to reach.
bool synced(FILE *file) { return fsync(fileno(file)) == 0 || errno == EINVAL; }

// Writes the replacement over the occurrence at `position` and closes `file`.
int patch_at(FILE *file, int64_t position)
{
    printf("found: %" PRId64 "\n", position);
    // A failed seek must not be followed by the write: it would land elsewhere.
    // Success is reported only once the bytes are on storage: until the sync,
    // a pulled card or a lost write-back can still undo them.
    const bool written = fseeko(file, position, SEEK_SET) == 0
        && fwrite(replacement_text, 1, static_cast<size_t>(marker_length), file)
            == static_cast<size_t>(marker_length)
        && fflush(file) == 0 && synced(file);
    const bool closed = fclose(file) == 0;
    return written && closed ? 0 : unconfirmed;
}

// Whether descriptors 0, 1 and 2 are all open, each that was closed now on
// /dev/null. A file opened while one of them is closed takes its number, and
// then the lines meant for standard output land in the file.
bool standard_descriptors_open()
{
    // open() takes the lowest free descriptor, and those below `fd` are open.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && (errno != EBADF || open("/dev/null", O_RDWR) != fd))
            return false;
    }
    return true;
}

// Whether `fd` is a block device that the kernel keeps from being written
// (a card's write-protect switch, a read-only loop device). Such a device
// opens for writing all the same, and the refusal would come only at the
// write, after a read of all the bytes up to the occurrence. Where the kernel
// cannot tell, the write is tried as on any other file.
bool read_only_device(int fd, const struct stat &status)
{
    // BLKROGET, spelled out: the headers that define it define a BLOCK_SIZE
    // of their own too.
    constexpr unsigned long read_only_get = _IO(0x12, 94);
    int read_only = 0;
    return S_ISBLK(status.st_mode) && ioctl(fd, read_only_get, &read_only) == 0 && read_only != 0;
}

} // namespace

// Reads `file` from its current position, `size` bytes at a time into
// `buffer`, and hands each read to the matcher in blocks of BLOCK_SIZE bytes;
// patches the leftmost occurrence of the search text and closes `file`.
// Returns the exit status. `size` is a multiple of BLOCK_SIZE, so blocks
// start every BLOCK_SIZE bytes of the file unless a read comes up short.
int patch_stream(FILE *file, unsigned char *buffer, size_t size)
{
    int64_t block_base = 0;
    int64_t match_position = 0; // where the pending match begins
    int32_t pending_length = -1;
    char lines[progress_capacity];
    char *lines_end = lines;
    for (;;) {
        const size_t got = fread(buffer, 1, size, file);
        if (got == 0) {
            flush_progress(lines, lines_end);
            const bool failed = ferror(file) != 0;
            static_cast<void>(fclose(file)); // nothing was written, so a failed close loses nothing
            if (!failed)
                return 0;
            puts("read error");
            return 1;
        }
        for (size_t offset = 0; offset < got; offset += BLOCK_SIZE) {
            const unsigned char *block = buffer + offset;
            const auto count = static_cast<int32_t>(got - offset < BLOCK_SIZE ? got - offset : BLOCK_SIZE);
            if (pending_length > 0) {
                const int32_t shift = marker_continues(block, count, pending_length);
                if (shift >= 0) {
                    flush_progress(lines, lines_end);
                    return patch_at(file, match_position + shift);
                }
            }
            pending_length = -1;
            const int32_t start = find_marker(block, count);
            if (start >= 0) {
                match_position = block_base + start;
                const int32_t length = count - start;
                if (length >= marker_length) {
                    flush_progress(lines, lines_end);
                    return patch_at(file, match_position);
                }
                pending_length = length;
                if (lines_end + longest_progress > lines + progress_capacity) {
                    flush_progress(lines, lines_end);
                    lines_end = lines;
                }
                lines_end = put_progress(lines_end, pending_length);
            }
            block_base += count;
        }
    }
}

int main(int argc, char **argv)
{
    const bool reverse = argc > 1 && strcmp(argv[1], "-r") == 0;
    search_text = reverse ? word_run_text : hex_digit_text;
    replacement_text = reverse ? hex_digit_text : word_run_text;
    marker_length = static_cast<int32_t>(strlen(search_text));
    index_search_text();

    const int name_index = reverse ? 2 : 1;
    FILE *file = standard_descriptors_open() && argc > name_index ? fopen(argv[name_index], "rb+") : nullptr;
    if (file == nullptr) {
        puts("no file");
        return 1;
    }
    // A file on a standard descriptor would receive the tool's own output.
    // Only a regular file or a block device holds bytes that one positioned
    // write changes in place. Anything else is refused before a byte is read:
    // an endless device would be read forever, a FIFO or a pipe drained, and
    // a raw flash device rewrites whole pages, not 32 bytes.
    const int fd = fileno(file);
    struct stat status {};
    if (fd <= STDERR_FILENO || fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
        || read_only_device(fd, status)) {
        // cppcheck-suppress doubleFree ; a false report on a cast fclose: this path closes once and returns
        static_cast<void>(fclose(file)); // nothing was read or written
        puts("no file");
        return 1;
    }
    // Many blocks a read: a read per block would cost more than the search.
    unsigned char buffer[1024 * BLOCK_SIZE];
    return patch_stream(file, buffer, sizeof buffer);
}
