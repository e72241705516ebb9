#include "patch.hpp"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "kernel.hpp"
#include "marker.hpp"
#include "report.hpp"

static_assert(sizeof(off_t) == sizeof(int64_t), "build with _FILE_OFFSET_BITS=64");

namespace {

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
    if (lines == end)
        return;
    const bool hidden = hide_progress_for_output();
    static_cast<void>(fwrite(lines, 1, static_cast<size_t>(end - lines), stdout));
    if (hidden) {
        static_cast<void>(fflush(stdout));
        show_progress_again();
    }
}

// Whether a write that ends at byte `end` of `fd` stays within the file-size
// limit, which binds regular files only. The kernel would cut a write that
// crosses it, and the undo would put the old bytes back, but with the file's
// modification time moved and at the risk of an undo that fails too: so the
// write is not started.
bool within_size_limit(int fd, int64_t end)
{
    struct rlimit limit {};
    struct stat status {};
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || end <= static_cast<int64_t>(limit.rlim_cur) || (status_of_descriptor(fd, status) && !S_ISREG(status.st_mode));
}

// Writes the replacement over the occurrence at `position` in one positioned
// write, if the search text still stands there whole: the file may have been
// truncated or changed since it was read. Returns whether the replacement was
// written whole. Where it was not, nothing was written where the bytes were
// no longer the search text; where the write failed, the search text was
// written back, which may fail too (write_torn); `failed` and `error` say
// what went wrong.
bool replace_at(int fd, int64_t position, failure &failed, int &error)
{
    char standing[BLOCK_SIZE]; // the text, of at most 32 bytes, fits in a block
    const auto length = static_cast<size_t>(marker_length);
    const ssize_t got = pread(fd, standing, length, position);
    if (got != static_cast<ssize_t>(length) || memcmp(standing, search_text, length) != 0) {
        error = got < 0 ? errno : 0;
        failed = got < 0 ? failure::reread_failed : failure::changed;
        return false;
    }
    // A signal that ends the run stops a write between two pages of the file:
    // half of each text. Held back, it ends the run once the write is over.
    sigset_t all {};
    sigset_t previous {};
    sigfillset(&all);
    static_cast<void>(sigprocmask(SIG_BLOCK, &all, &previous));
    const ssize_t written = pwrite(fd, replacement_text, length, position);
    const bool whole = written == static_cast<ssize_t>(length);
    error = written < 0 ? errno : whole ? 0 : ENOSPC;
    // A write that came up short is undone: the search text goes back over
    // the bytes that it wrote, over all of them where it failed without a
    // count, which does not say that nothing changed.
    const size_t undo = whole ? 0 : written > 0 ? static_cast<size_t>(written) : length;
    size_t done = 0;
    while (done < undo) {
        const ssize_t put = pwrite(fd, search_text + done, undo - done, position + static_cast<int64_t>(done));
        if (put <= 0)
            break;
        done += static_cast<size_t>(put);
    }
    failed = done < undo ? failure::write_torn : failure::write_undone;
    static_cast<void>(sigprocmask(SIG_SETMASK, &previous, nullptr));
    return whole;
}

// Patches the occurrence at `position` and closes `fd`; returns the status.
int patch_at(int fd, int64_t position)
{
    clear_progress();
    printf("found: %" PRId64 "\n", position);
    // Out before the file is touched, so that a run killed in a stuck sync
    // leaves its record, and so that no output can stall the run between the
    // check of the bytes and the write.
    static_cast<void>(fflush(stdout));
    failure failed = failure::size_limit;
    int error = 0;
    const bool replaced = within_size_limit(fd, position + marker_length) && replace_at(fd, position, failed, error);
    // Success is reported only once the bytes are on storage: until the sync,
    // a pulled card or a lost write-back can still undo them. Where the write
    // failed, the sync carries the text that was put back.
    const bool synced = fsync(fd) == 0;
    const int sync_error = errno;
    const bool closed = close(fd) == 0;
    if (replaced && synced && closed)
        return 0;
    if (replaced) {
        report_unconfirmed(position, synced ? failure::close_failed : failure::sync_failed, synced ? errno : sync_error);
    } else {
        report_unconfirmed(position, failed, error);
    }
    return unconfirmed;
}

// Fills `buffer` from `fd` with up to `size` bytes. A read that comes up
// short is followed by another, so that blocks start every BLOCK_SIZE bytes
// of the file. Returns the count, short only at the end of the file or where
// a read failed; `error` is the kernel's reason for a failure and 0 for the
// end, and the bytes before a failure count. One value for both keeps the
// block loop that calls this from holding another across its blocks.
size_t read_buffer(int fd, void *buffer, size_t size, int &error)
{
    size_t got = 0;
    error = 0;
    while (got < size) {
        const ssize_t read_now = read(fd, static_cast<char *>(buffer) + got, size - got);
        if (read_now == 0)
            break;
        if (read_now < 0 && errno != EINTR) {
            error = errno != 0 ? errno : EIO; // a failure is never taken for the end
            break;
        }
        if (read_now > 0)
            got += static_cast<size_t>(read_now);
    }
    return got;
}

} // namespace

int patch_descriptor(int fd, unsigned char *buffer, size_t size)
{
    int64_t block_base = 0;
    int64_t match_position = 0; // where the pending match begins
    int32_t pending_length = -1;
    char lines[progress_capacity] = {};
    char *lines_end = lines;
    start_progress(fd);
    for (;;) {
        int error = 0;
        const size_t got = read_buffer(fd, buffer, size, error);
        if (reporting) // and not a call a read where there is no terminal
            report_progress(block_base + static_cast<int64_t>(got));
        // The bytes that came before a failed read are the file's: their
        // blocks are searched as a block-by-block read would search them,
        // and an occurrence whole among them is patched.
        for (size_t offset = 0; offset < got; offset += BLOCK_SIZE) {
            const unsigned char *block = buffer + offset;
            const size_t left = got - offset;
            const auto count = static_cast<int32_t>(left < BLOCK_SIZE ? left : BLOCK_SIZE);
            if (pending_length > 0) {
                const int32_t shift = marker_continues(block, count, pending_length);
                if (shift >= 0) {
                    flush_progress(lines, lines_end);
                    return patch_at(fd, match_position + shift);
                }
            }
            pending_length = -1;
            const int32_t start = find_marker(block, count);
            if (start >= 0) {
                match_position = block_base + start;
                const int32_t length = count - start;
                if (length >= marker_length) {
                    flush_progress(lines, lines_end);
                    return patch_at(fd, match_position);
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
        if (got < size) {
            flush_progress(lines, lines_end);
            static_cast<void>(close(fd)); // nothing was written, so a failed close loses nothing
            if (error == 0) {
                report_not_found(block_base);
                return 0;
            }
            clear_progress();
            puts("read error");
            report_read_error(block_base, error);
            return 1;
        }
    }
}

