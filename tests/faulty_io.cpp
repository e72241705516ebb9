// Preloaded into the tool (LD_PRELOAD) to make one of its calls on the file
// fail the way a failing disk or a full file system makes it fail.
//
// MARKPATCH_FAULT names the calls that fail, separated by commas. Each names
// a call by what it does, not by how many calls came before it:
//   open          the open of the file
//   stat          the fstat that tells whether the file can be patched in place
//   read@N        the read that would deliver the file's byte N (for N at or
//                 past the file's end, the read that meets the end)
//   short@N       the read that would deliver byte N delivers only the bytes
//                 before it
//   seek          the seek to the occurrence
//   write         the write of the replacement
//   write-late    the write succeeds into the buffer, but the descriptor
//                 behind the stream then leads to a full device, so the flush
//                 that carries the bytes fails
//   sync          the sync fails with EIO
//   sync-einval   the sync answers EINVAL, as for a file that cannot be synced
//   close         the close fails, after it really closed the file
//   null          the open of /dev/null fails, as where there is none
//   null-unopened the open of /dev/null answers the descriptor that it would
//                 have taken, but leaves it closed
//   blkro         BLKROGET says that the block device is read-only
//   blkro-error   BLKROGET fails, as where the kernel cannot tell
// MARKPATCH_FAULT_LOG names a file that gets one letter for each call on the
// tool's file: o t b r s w f y c (open, stat, BLKROGET, read, seek, write,
// flush, sync, close), and n for each open of /dev/null, in capitals for the
// call that was made to fail.
// MARKPATCH_FAULT_SNAPSHOT names a file that gets a copy of the file's bytes
// as they stand on disk when the sync is called.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

FILE *tracked = nullptr; // the stream the tool opened
off64_t position = 0;    // the file offset of the next byte that a read delivers

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether a fault names `call` (its byte number, if any, in `at`).
bool named(const char *call, long long *at = nullptr)
{
    const size_t length = std::strlen(call);
    for (const char *fault = std::getenv("MARKPATCH_FAULT"); fault != nullptr && *fault != '\0';) {
        const char *end = std::strchr(fault, ',');
        if (end == nullptr)
            end = fault + std::strlen(fault);
        if (std::strncmp(fault, call, length) == 0) {
            if (at == nullptr && fault + length == end)
                return true;
            if (at != nullptr && fault[length] == '@') {
                *at = std::atoll(fault + length + 1);
                return true;
            }
        }
        fault = *end == ',' ? end + 1 : end;
    }
    return false;
}

void log_call(char letter, bool failed)
{
    const char *path = std::getenv("MARKPATCH_FAULT_LOG");
    if (path == nullptr)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    const char c = failed ? static_cast<char>(letter - 'a' + 'A') : letter;
    if (write(fd, &c, 1) != 1)
        std::abort();
    close(fd);
}

// Marks the stream failed, as the C library does when the system call fails.
void set_error(FILE *stream, int error)
{
    stream->_flags |= _IO_ERR_SEEN;
    errno = error;
}

// Points the descriptor behind `stream` at a full device, so that whatever
// the stream still has to write fails for real and never reaches the file.
void lead_to_full_device(FILE *stream)
{
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, fileno(stream)) < 0)
        std::abort();
    close(full);
}

// Copies the file's bytes, read through its own descriptor, to the snapshot.
void take_snapshot(int fd)
{
    const char *path = std::getenv("MARKPATCH_FAULT_SNAPSHOT");
    if (path == nullptr)
        return;
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        std::abort();
    char chunk[4096];
    off64_t at = 0;
    for (ssize_t got = 0; (got = pread64(fd, chunk, sizeof chunk, at)) > 0; at += got) {
        if (write(out, chunk, static_cast<size_t>(got)) != got)
            std::abort();
    }
    close(out);
}

FILE *open_stream(const char *name, const char *path, const char *mode)
{
    if (named("open")) {
        log_call('o', true);
        errno = EACCES;
        return nullptr;
    }
    FILE *stream = next<FILE *(*)(const char *, const char *)>(name)(path, mode);
    if (stream != nullptr) {
        tracked = stream;
        position = 0;
        log_call('o', false);
    }
    return stream;
}

int seek_stream(const char *name, FILE *stream, off64_t offset, int whence)
{
    const auto real = next<int (*)(FILE *, off64_t, int)>(name);
    if (stream != tracked)
        return real(stream, offset, whence);
    const bool failed = named("seek");
    log_call('s', failed);
    if (failed) {
        errno = EIO;
        return -1;
    }
    return real(stream, offset, whence);
}

int stat_file(const char *name, int fd, struct stat64 *status)
{
    const auto real = next<int (*)(int, struct stat64 *)>(name);
    if (tracked == nullptr || fd != fileno(tracked))
        return real(fd, status);
    const bool failed = named("stat");
    log_call('t', failed);
    if (failed) {
        errno = EIO;
        return -1;
    }
    return real(fd, status);
}

int sync_file(const char *name, int fd)
{
    const auto real = next<int (*)(int)>(name);
    if (tracked == nullptr || fd != fileno(tracked))
        return real(fd);
    take_snapshot(fd);
    const bool einval = named("sync-einval");
    const bool failed = einval || named("sync");
    log_call('y', failed);
    if (failed) {
        errno = einval ? EINVAL : EIO;
        return -1;
    }
    return real(fd);
}

// What the tool opens /dev/null with, for a standard descriptor that is closed.
int open_file(const char *name, const char *path, int flags, mode_t mode)
{
    const int fd = next<int (*)(const char *, int, ...)>(name)(path, flags, mode);
    if (std::strcmp(path, "/dev/null") != 0)
        return fd;
    const bool missing = named("null");
    const bool unopened = named("null-unopened");
    log_call('n', missing || unopened);
    if (missing) {
        if (fd >= 0)
            close(fd);
        errno = ENOENT;
        return -1;
    }
    if (unopened && fd >= 0)
        close(fd);
    return fd;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const auto mode = static_cast<mode_t>(va_arg(list, int));
    va_end(list);
    return open_file("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const auto mode = static_cast<mode_t>(va_arg(list, int));
    va_end(list);
    return open_file("open64", path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list list;
    va_start(list, request);
    void *arg = va_arg(list, void *);
    va_end(list);
    const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    if (tracked == nullptr || fd != fileno(tracked) || request != BLKROGET)
        return real(fd, request, arg);
    const bool read_only = named("blkro");
    const bool error = named("blkro-error");
    log_call('b', read_only || error);
    if (error) {
        errno = ENOTTY;
        return -1;
    }
    if (read_only) {
        *static_cast<int *>(arg) = 1;
        return 0;
    }
    return real(fd, request, arg);
}

FILE *fopen(const char *path, const char *mode) { return open_stream("fopen", path, mode); }

FILE *fopen64(const char *path, const char *mode) { return open_stream("fopen64", path, mode); }

size_t fread(void *buffer, size_t size, size_t count, FILE *stream)
{
    const auto real = next<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
    if (stream != tracked || size != 1)
        return real(buffer, size, count, stream);
    // What this read would deliver: up to the file's end. A byte at or past
    // the end is reached by the read that meets the end.
    struct stat64 status {};
    if (next<int (*)(int, struct stat64 *)>("fstat64")(fileno(stream), &status) != 0)
        std::abort();
    const off64_t size_left = status.st_size > position ? status.st_size - position : 0;
    off64_t deliverable = size_left < static_cast<off64_t>(count) ? size_left : static_cast<off64_t>(count);
    const auto reaches = [&](long long at) {
        return deliverable > 0 ? at >= position && at < position + deliverable : at >= status.st_size;
    };
    long long at = 0;
    if (named("short", &at) && reaches(at) && at > position) {
        deliverable = at - position;
        count = static_cast<size_t>(deliverable);
    }
    const bool failed = named("read", &at) && reaches(at);
    log_call('r', failed);
    if (failed) {
        set_error(stream, EIO);
        return 0;
    }
    const size_t got = real(buffer, size, count, stream);
    position += static_cast<off64_t>(got);
    return got;
}

int fseeko(FILE *stream, off_t offset, int whence) { return seek_stream("fseeko", stream, offset, whence); }

int fseeko64(FILE *stream, off64_t offset, int whence) { return seek_stream("fseeko64", stream, offset, whence); }

size_t fwrite(const void *buffer, size_t size, size_t count, FILE *stream)
{
    const auto real = next<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    if (stream != tracked)
        return real(buffer, size, count, stream);
    const bool failed = named("write");
    log_call('w', failed);
    if (failed) {
        set_error(stream, ENOSPC);
        return 0;
    }
    if (named("write-late"))
        lead_to_full_device(stream);
    return real(buffer, size, count, stream);
}

int fflush(FILE *stream)
{
    const auto real = next<int (*)(FILE *)>("fflush");
    if (stream == nullptr || stream != tracked)
        return real(stream);
    const int result = real(stream);
    log_call('f', result != 0);
    return result;
}

// On 64-bit hosts the two are one structure under two names.
static_assert(sizeof(struct stat) == sizeof(struct stat64), "fstat and fstat64 differ here");
int fstat(int fd, struct stat *status) { return stat_file("fstat", fd, reinterpret_cast<struct stat64 *>(status)); }

int fstat64(int fd, struct stat64 *status) { return stat_file("fstat64", fd, status); }

int fsync(int fd) { return sync_file("fsync", fd); }

int fdatasync(int fd) { return sync_file("fdatasync", fd); }

int fclose(FILE *stream)
{
    const auto real = next<int (*)(FILE *)>("fclose");
    if (stream != tracked)
        return real(stream);
    tracked = nullptr;
    const bool failed = named("close");
    log_call('c', failed);
    const int result = real(stream);
    if (!failed)
        return result;
    errno = EIO;
    return EOF;
}

} // extern "C"
