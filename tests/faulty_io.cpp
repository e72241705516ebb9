// Preloaded into the tool (LD_PRELOAD) to fake what only a library in the
// process can: a call on the path or the descriptor that fails before any
// storage is reached, another file swapped in at the path, a raw-flash block
// device, a file system of a type that this machine cannot mount, the
// kernel's answer to BLKROGET, a signal in the middle of the write, and
// /dev/null missing. It also logs the tool's calls on the file
// that MARKPATCH_FAULT_LOG lists. What storage does (reads, writes, syncs
// and closes that fail, a file changed or cut under the tool) is faked by
// the failing storage, faulty_fs.cpp, which every build meets through the
// kernel.
//
// MARKPATCH_FAULT names the faults, separated by commas. Each names a call by
// what it does, not by how many calls came before it:
//   look          the stat of the path, before the open, fails
//   mtd           the path and the opened file are a block device of the
//                 raw-flash block driver (major 31)
//   fs-type=HEX   the file lies on a file system of type HEX (statfs's
//                 f_type) that has no device of its own (device major 0)
//   opened-fs-type=HEX
//                 as fs-type, but the query by the path answers for another
//                 file, as where the path led elsewhere for that query
//                 alone: only the query of the opened file says HEX
//   query         the query of the path's file system fails
//   opened-query  the query of the opened file's file system fails
//   swap          between the stat and the open, another file takes the
//                 path (it is renamed over it from PATH.other)
//   open          the open of the file fails
//   stat          the fstat of the opened file fails
//   term-in-write the write is cut in two where SIGTERM arrives, as the kernel
//                 cuts one that crosses a page when a signal ends the run:
//                 the first half is written, SIGTERM is raised, the second
//                 half is written if the process is still there
//   null          the open of /dev/null fails, as where there is none
//   blkro         BLKROGET says that the block device is read-only
//   blkro-error   BLKROGET fails, as where the kernel cannot tell
//   window-size-denied
//                 TIOCGWINSZ fails with EACCES, on any descriptor, as the
//                 platform's security policy denies it to an app from
//                 release 10
//   terminal-denied
//                 every terminal ioctl (TCGETS, TIOCGWINSZ) fails with
//                 EACCES, on any descriptor
//   lease-again   the read lease on the file is refused with EAGAIN, as
//                 where another program has it open for writing, or NFS
//                 has no delegation for it
//   lease-break   the read lease is granted, and then broken, as where a
//                 writer opens the file while the lease stands: SIGIO comes,
//                 and the lease is on its way to none (F_GETLEASE)
// MARKPATCH_FAULT_LOG names a file that gets one letter for each call on the
// tool's file: l f e o t b r p w u y c (the stat of the path, a file-system
// query by path or descriptor, the read lease, open, fstat, BLKROGET, read,
// re-read of at most 32 bytes, write, a write after the first, sync, close),
// n for each open of /dev/null, and k for a read or write on a descriptor
// that the tool opened on its file only to ask the kernel about it; in
// capitals for the call that was made to fail.
// MARKPATCH_FAULT_SNAPSHOT names a file that gets a copy of the file's bytes
// as they stand when the sync is called.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string tracked_path; // the path that the tool looked at
int tracked = -1;         // the descriptor of the tool's file
int peeked = -1;          // a descriptor that the tool opened on it only to read
bool written = false;     // whether the tool has written to the file yet

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Where the fault `key` stands in MARKPATCH_FAULT, just past its name: at the
// end of the fault, or at the '=' of its value; nullptr where none is named so.
const char *fault_named(const char *key)
{
    const size_t length = std::strlen(key);
    for (const char *fault = std::getenv("MARKPATCH_FAULT"); fault != nullptr && *fault != '\0';) {
        const char *end = std::strchr(fault, ',');
        if (end == nullptr)
            end = fault + std::strlen(fault);
        if (std::strncmp(fault, key, length) == 0 && (fault + length == end || fault[length] == '='))
            return fault + length;
        fault = *end == ',' ? end + 1 : end;
    }
    return nullptr;
}

// Whether a fault names `call`.
bool named(const char *call)
{
    const char *at = fault_named(call);
    return at != nullptr && *at != '=';
}

// The value of the fault `key`=VALUE, as a number in hexadecimal; whether
// there is one.
bool value_of(const char *key, unsigned long &value)
{
    const char *at = fault_named(key);
    if (at == nullptr || *at != '=')
        return false;
    value = std::strtoul(at + 1, nullptr, 16);
    return true;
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

int fail(int error)
{
    errno = error;
    return -1;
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
    const auto real = next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
    // The snapshot is ours, not the tool's: the tool's file-size limit is not
    // for it.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        std::abort();
    const struct rlimit lifted {limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &lifted) != 0)
        std::abort();
    char chunk[4096];
    off64_t at = 0;
    for (ssize_t got = 0; (got = real(fd, chunk, sizeof chunk, at)) > 0; at += got) {
        if (write(out, chunk, static_cast<size_t>(got)) != got)
            std::abort();
    }
    close(out);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        std::abort();
}

// A block device of the raw-flash block driver, in place of what `status` says.
void make_mtd_block(struct stat64 *status)
{
    status->st_mode = S_IFBLK | (status->st_mode & 07777);
    status->st_rdev = makedev(31, 3);
}

// What the stat of the file says where a fault gives it another file system:
// the device of its own; as a file system without one, a device number of
// major 0, which the kernel gives such file systems.
void fake_file_system(struct stat64 *status)
{
    unsigned long type = 0;
    if (value_of("fs-type", type) || value_of("opened-fs-type", type))
        status->st_dev = makedev(0, 250);
}

// The stat of a path: the first is the tool's look at its file before it
// opens it; a later one is of another file.
int look(const char *name, const char *path, struct stat64 *status)
{
    if (tracked_path.empty())
        tracked_path = path;
    if (tracked_path != path)
        return next<int (*)(const char *, struct stat64 *)>(name)(path, status);
    const bool failed = named("look");
    log_call('l', failed);
    if (failed)
        return fail(EIO);
    const int result = next<int (*)(const char *, struct stat64 *)>(name)(path, status);
    if (result == 0 && named("mtd"))
        make_mtd_block(status);
    if (result == 0)
        fake_file_system(status);
    return result;
}

int stat_file(const char *name, int fd, struct stat64 *status)
{
    const auto real = next<int (*)(int, struct stat64 *)>(name);
    // The same file, opened to ask the kernel about it: as faked, unlogged.
    if (fd == peeked) {
        const int result = real(fd, status);
        if (result == 0)
            fake_file_system(status);
        return result;
    }
    if (fd != tracked)
        return real(fd, status);
    const bool failed = named("stat");
    log_call('t', failed);
    if (failed)
        return fail(EIO);
    const int result = real(fd, status);
    if (result == 0 && named("mtd"))
        make_mtd_block(status);
    if (result == 0)
        fake_file_system(status);
    return result;
}

// What the tool opens: its file, or /dev/null for a closed standard
// descriptor. Paths are taken as the tool gives them, relative to the
// working directory.
int open_file(const char *path, int flags, mode_t mode)
{
    const auto real = [](const char *at, int how, mode_t permissions) {
        return next<int (*)(int, const char *, int, ...)>("openat")(AT_FDCWD, at, how, permissions);
    };
    if (std::strcmp(path, "/dev/null") == 0) {
        const int fd = real(path, flags, mode);
        const bool missing = named("null");
        log_call('n', missing);
        if (missing) {
            if (fd >= 0)
                close(fd);
            return fail(ENOENT);
        }
        return fd;
    }
    // An open of the same path to read it only (to ask the kernel for a
    // lease on it, or to ask a loop device that it is about itself) is not
    // the tool's open of its file.
    if (tracked_path == path && tracked < 0 && (flags & O_ACCMODE) == O_RDONLY) {
        const int fd = real(path, flags, mode);
        peeked = fd;
        return fd;
    }
    if (tracked_path != path || tracked >= 0 || (flags & O_ACCMODE) != O_RDWR)
        return real(path, flags, mode);
    if (named("swap"))
        rename((tracked_path + ".other").c_str(), path);
    const bool failed = named("open");
    log_call('o', failed);
    if (failed)
        return fail(EACCES);
    const int fd = real(path, flags, mode);
    if (fd >= 0) {
        tracked = fd;
        written = false;
    }
    return fd;
}

// An open relative to a directory: the tool's own are relative to the
// working directory.
int open_at(const char *name, int dirfd, const char *path, int flags, mode_t mode)
{
    if (dirfd != AT_FDCWD)
        return next<int (*)(int, const char *, int, ...)>(name)(dirfd, path, flags, mode);
    return open_file(path, flags, mode);
}

ssize_t reread(const char *name, int fd, void *buffer, size_t count, off64_t offset)
{
    const auto real = next<ssize_t (*)(int, void *, size_t, off64_t)>(name);
    // The re-read of the 32 bytes is p; a positioned read of more is one of
    // the file's reads, r, whichever call makes it.
    if (fd == tracked || fd == peeked)
        log_call(fd == peeked ? 'k' : count <= 32 ? 'p' : 'r', false);
    return real(fd, buffer, count, offset);
}

ssize_t write_at(const char *name, int fd, const void *buffer, size_t count, off64_t offset)
{
    const auto real = next<ssize_t (*)(int, const void *, size_t, off64_t)>(name);
    if (fd == peeked)
        log_call('k', false);
    if (fd != tracked)
        return real(fd, buffer, count, offset);
    const bool first = !written;
    written = true;
    log_call(first ? 'w' : 'u', false);
    if (first && named("term-in-write")) {
        const size_t half = count / 2;
        const auto *bytes = static_cast<const char *>(buffer);
        if (real(fd, bytes, half, offset) != static_cast<ssize_t>(half))
            std::abort();
        raise(SIGTERM);
        return half + real(fd, bytes + half, count - half, offset + static_cast<off64_t>(half));
    }
    return real(fd, buffer, count, offset);
}

int sync_file(const char *name, int fd)
{
    const auto real = next<int (*)(int)>(name);
    if (fd != tracked)
        return real(fd);
    take_snapshot(fd);
    log_call('y', false);
    return real(fd);
}

// The type of file system that a fault gives the tool's file, asked by its
// path or by its descriptor, in place of what `status` says.
int fake_type(int result, struct statfs64 *status, bool by_descriptor)
{
    unsigned long type = 0;
    if (result == 0 && (value_of("fs-type", type) || (by_descriptor && value_of("opened-fs-type", type))))
        status->f_type = static_cast<decltype(status->f_type)>(type);
    return result;
}

int query_file_system(const char *name, const char *path, struct statfs64 *status)
{
    const auto real = next<int (*)(const char *, struct statfs64 *)>(name);
    const bool tracked_file = tracked_path == path;
    const bool failed = tracked_file && named("query");
    log_call('f', failed);
    if (failed)
        return fail(EIO);
    return tracked_file ? fake_type(real(path, status), status, false) : real(path, status);
}

int query_open_file_system(const char *name, int fd, struct statfs64 *status)
{
    const auto real = next<int (*)(int, struct statfs64 *)>(name);
    if (fd != tracked)
        return real(fd, status);
    const bool failed = named("opened-query");
    log_call('f', failed);
    if (failed)
        return fail(EIO);
    return fake_type(real(fd, status), status, true);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const auto mode = static_cast<mode_t>(va_arg(list, int));
    va_end(list);
    return open_file(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const auto mode = static_cast<mode_t>(va_arg(list, int));
    va_end(list);
    return open_file(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const auto mode = static_cast<mode_t>(va_arg(list, int));
    va_end(list);
    return open_at("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const auto mode = static_cast<mode_t>(va_arg(list, int));
    va_end(list);
    return open_at("openat64", dirfd, path, flags, mode);
}

// On 64-bit hosts each pair is one structure under two names.
static_assert(sizeof(struct stat) == sizeof(struct stat64), "stat and stat64 differ here");
static_assert(sizeof(struct statfs) == sizeof(struct statfs64), "statfs and statfs64 differ here");

int stat(const char *path, struct stat *status) { return look("stat", path, reinterpret_cast<struct stat64 *>(status)); }

int stat64(const char *path, struct stat64 *status) { return look("stat64", path, status); }

int fstat(int fd, struct stat *status) { return stat_file("fstat", fd, reinterpret_cast<struct stat64 *>(status)); }

int fstat64(int fd, struct stat64 *status) { return stat_file("fstat64", fd, status); }

int statfs(const char *path, struct statfs *status)
{
    return query_file_system("statfs", path, reinterpret_cast<struct statfs64 *>(status));
}

int statfs64(const char *path, struct statfs64 *status) { return query_file_system("statfs64", path, status); }

int fstatfs(int fd, struct statfs *status)
{
    return query_open_file_system("fstatfs", fd, reinterpret_cast<struct statfs64 *>(status));
}

int fstatfs64(int fd, struct statfs64 *status) { return query_open_file_system("fstatfs64", fd, status); }

// The lease is asked for on a descriptor that the tool opened on the file
// only to read it.
int fcntl(int fd, int command, ...)
{
    va_list list;
    va_start(list, command);
    void *arg = va_arg(list, void *);
    va_end(list);
    const auto real = next<int (*)(int, int, ...)>("fcntl");
    if (fd == peeked && command == F_GETLEASE && named("lease-break"))
        return F_UNLCK;
    if (fd != peeked || command != F_SETLEASE || reinterpret_cast<intptr_t>(arg) != F_RDLCK)
        return real(fd, command, arg);
    const bool again = named("lease-again");
    log_call('e', again);
    if (again)
        return fail(EAGAIN);
    const int result = real(fd, command, arg);
    if (result == 0 && named("lease-break"))
        raise(SIGIO);
    return result;
}

int fcntl64(int fd, int command, ...)
{
    va_list list;
    va_start(list, command);
    void *arg = va_arg(list, void *);
    va_end(list);
    return fcntl(fd, command, arg);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list list;
    va_start(list, request);
    void *arg = va_arg(list, void *);
    va_end(list);
    const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    if ((request == TIOCGWINSZ && (named("window-size-denied") || named("terminal-denied")))
        || (request == TCGETS && named("terminal-denied")))
        return fail(EACCES);
    if (fd != tracked || request != BLKROGET)
        return real(fd, request, arg);
    const bool read_only = named("blkro");
    const bool error = named("blkro-error");
    log_call('b', read_only || error);
    if (error)
        return fail(ENOTTY);
    if (read_only) {
        *static_cast<int *>(arg) = 1;
        return 0;
    }
    return real(fd, request, arg);
}

ssize_t read(int fd, void *buffer, size_t count)
{
    const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    if (fd == peeked)
        log_call('k', false);
    if (fd != tracked)
        return real(fd, buffer, count);
    log_call('r', false);
    return real(fd, buffer, count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) { return reread("pread", fd, buffer, count, offset); }

ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    return reread("pread64", fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    return write_at("pwrite", fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset)
{
    return write_at("pwrite64", fd, buffer, count, offset);
}

int fsync(int fd) { return sync_file("fsync", fd); }

int fdatasync(int fd) { return sync_file("fdatasync", fd); }

int close(int fd)
{
    const auto real = next<int (*)(int)>("close");
    if (fd == peeked)
        peeked = -1;
    if (fd != tracked)
        return real(fd);
    tracked = -1;
    log_call('c', false);
    return real(fd);
}

} // extern "C"
