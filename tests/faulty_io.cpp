// Preloaded into the tool (LD_PRELOAD) to make one of its stream calls fail
// the way a failing disk or a full file system makes it fail.
//
// MARKPATCH_FAULT names the calls that fail, separated by commas: "open",
// "read:N" (the Nth read, from 1), "seek", "write", "close"; and "short:N",
// the Nth read delivering only 1000 bytes, without failing. MARKPATCH_FAULT_LOG names a file that
// gets one letter for each call on the tool's stream: o r s w c, in capitals
// for the call that was made to fail.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

FILE *tracked = nullptr; // the stream the tool opened
int reads = 0;

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether a fault names `call`, or `call`:N with N the number of reads so far.
bool fails(const char *call)
{
    const size_t length = std::strlen(call);
    for (const char *fault = std::getenv("MARKPATCH_FAULT"); fault != nullptr && *fault != '\0';) {
        const char *end = std::strchr(fault, ',');
        if (end == nullptr)
            end = fault + std::strlen(fault);
        if (std::strncmp(fault, call, length) == 0
            && (fault + length == end || (fault[length] == ':' && std::atoi(fault + length + 1) == reads)))
            return true;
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

FILE *open_stream(const char *name, const char *path, const char *mode)
{
    if (fails("open")) {
        log_call('o', true);
        errno = EACCES;
        return nullptr;
    }
    FILE *stream = next<FILE *(*)(const char *, const char *)>(name)(path, mode);
    if (stream != nullptr) {
        tracked = stream;
        log_call('o', false);
    }
    return stream;
}

int seek_stream(const char *name, FILE *stream, off64_t offset, int whence)
{
    if (stream != tracked)
        return next<int (*)(FILE *, off64_t, int)>(name)(stream, offset, whence);
    const bool failed = fails("seek");
    log_call('s', failed);
    if (failed) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(FILE *, off64_t, int)>(name)(stream, offset, whence);
}

} // namespace

extern "C" {

FILE *fopen(const char *path, const char *mode) { return open_stream("fopen", path, mode); }

FILE *fopen64(const char *path, const char *mode) { return open_stream("fopen64", path, mode); }

size_t fread(void *buffer, size_t size, size_t count, FILE *stream)
{
    const auto real = next<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
    if (stream != tracked)
        return real(buffer, size, count, stream);
    ++reads;
    const bool failed = fails("read");
    log_call('r', failed);
    if (failed) {
        set_error(stream, EIO);
        return 0;
    }
    if (fails("short") && count > 1000)
        count = 1000;
    return real(buffer, size, count, stream);
}

int fseeko(FILE *stream, off_t offset, int whence) { return seek_stream("fseeko", stream, offset, whence); }

int fseeko64(FILE *stream, off64_t offset, int whence) { return seek_stream("fseeko64", stream, offset, whence); }

size_t fwrite(const void *buffer, size_t size, size_t count, FILE *stream)
{
    const auto real = next<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    if (stream != tracked)
        return real(buffer, size, count, stream);
    const bool failed = fails("write");
    log_call('w', failed);
    if (failed) {
        set_error(stream, ENOSPC);
        return 0;
    }
    return real(buffer, size, count, stream);
}

int fclose(FILE *stream)
{
    const auto real = next<int (*)(FILE *)>("fclose");
    if (stream != tracked)
        return real(stream);
    tracked = nullptr;
    const bool failed = fails("close");
    log_call('c', failed);
    if (!failed)
        return real(stream);
    // The bytes still buffered go to a full device instead of the file, so
    // the flush that carries them fails for real and the file never sees them.
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, fileno(stream)) < 0)
        std::abort();
    close(full);
    real(stream);
    errno = ENOSPC;
    return EOF;
}

} // extern "C"
