// markpatch: overwrite the first occurrence of a fixed 32-byte text in a file
// with another of the same length; "-r" swaps the two texts.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include "kernel_file_systems.hpp"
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

// The status of the file at `path`, or of the descriptor `fd` where `path` is
// empty; whether the kernel gave it. musl asks for it with calls that the
// app system-call filter of the devices' platform kills the process for
// (statx on 32-bit targets, before release 11; stat on x86_64, before 13),
// so a device build asks with the calls that every release allows and every
// kernel since 2.6.16 has.
bool file_status(int fd, const char *path, struct stat &status)
{
#if defined(__GLIBC__)
    return (*path != '\0' ? stat(path, &status) : fstat(fd, &status)) == 0;
#elif defined(SYS_fstatat64)
    // The kernel's struct stat64 of 32-bit ARM and x86, with 32-bit times.
    struct {
        unsigned long long dev;
        unsigned char pad0[4];
        unsigned long short_ino;
        unsigned int mode;
        unsigned int nlink;
        unsigned long uid;
        unsigned long gid;
        unsigned long long rdev;
        unsigned char pad3[4];
        long long size;
        unsigned long blksize;
        unsigned long long blocks;
        unsigned long times[6];
        unsigned long long ino;
    } kernel {};
    if ((*path != '\0' ? syscall(SYS_fstatat64, AT_FDCWD, path, &kernel, 0) : syscall(SYS_fstat64, fd, &kernel)) != 0)
        return false;
    status = {};
    status.st_dev = kernel.dev;
    status.st_ino = kernel.ino;
    status.st_mode = kernel.mode;
    status.st_rdev = kernel.rdev;
    status.st_size = kernel.size;
    return true;
#else
    // A 64-bit target's struct stat is the kernel's.
    return (*path != '\0' ? syscall(SYS_newfstatat, AT_FDCWD, path, &status, 0) : syscall(SYS_fstat, fd, &status)) == 0;
#endif
}

// Whether a write that ends at byte `end` of `fd` stays within the file-size
// limit. The kernel would cut a write that crosses it: part of the new text
// over part of the old. The limit binds regular files only.
bool within_size_limit(int fd, int64_t end)
{
    struct rlimit limit {};
    struct stat status {};
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || end <= static_cast<int64_t>(limit.rlim_cur) || (file_status(fd, "", status) && !S_ISREG(status.st_mode));
}

// Writes the replacement over the occurrence at `position` in one positioned
// write, if the search text still stands there whole: the file may have been
// truncated or changed since it was read. Returns whether the replacement was
// written whole; where it was not, the file holds the search text again.
bool replace_at(int fd, int64_t position)
{
    char standing[sizeof hex_digit_text];
    const auto length = static_cast<size_t>(marker_length);
    if (pread(fd, standing, length, position) != static_cast<ssize_t>(length)
        || memcmp(standing, search_text, length) != 0)
        return false;
    // A signal that ends the run stops a write between two pages of the file:
    // half of each text. Held back, it ends the run once the write is over.
    sigset_t all {};
    sigset_t previous {};
    sigfillset(&all);
    static_cast<void>(sigprocmask(SIG_BLOCK, &all, &previous));
    const ssize_t written = pwrite(fd, replacement_text, length, position);
    const bool whole = written == static_cast<ssize_t>(length);
    // A write that came up short is undone: the search text goes back over
    // the bytes that it wrote, over all of them where it failed without a
    // count, which does not say that nothing changed.
    const size_t undo = whole ? 0 : written > 0 ? static_cast<size_t>(written) : length;
    for (size_t done = 0; done < undo;) {
        const ssize_t put = pwrite(fd, search_text + done, undo - done, position + static_cast<int64_t>(done));
        if (put <= 0)
            break;
        done += static_cast<size_t>(put);
    }
    static_cast<void>(sigprocmask(SIG_SETMASK, &previous, nullptr));
    return whole;
}

// Patches the occurrence at `position` and closes `fd`; returns the status.
int patch_at(int fd, int64_t position)
{
    printf("found: %" PRId64 "\n", position);
    // Out before the file is touched, so that a run killed in a stuck sync
    // leaves its record, and so that no output can stall the run between the
    // check of the bytes and the write.
    static_cast<void>(fflush(stdout));
    const bool replaced = within_size_limit(fd, position + marker_length) && replace_at(fd, position);
    // Success is reported only once the bytes are on storage: until the sync,
    // a pulled card or a lost write-back can still undo them. Where the write
    // failed, the sync carries the text that was put back.
    const bool synced = fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    return replaced && synced && closed ? 0 : unconfirmed;
}

// Fills `buffer` from `fd` with up to `size` bytes. A read that comes up
// short is followed by another, so that blocks start every BLOCK_SIZE bytes
// of the file. Returns the count, short only at the end of the file or where
// a read failed; `failed` tells which, and the bytes before a failure count.
size_t read_buffer(int fd, void *buffer, size_t size, bool &failed)
{
    size_t got = 0;
    failed = false;
    while (got < size) {
        const ssize_t read_now = read(fd, static_cast<char *>(buffer) + got, size - got);
        if (read_now == 0)
            break;
        if (read_now < 0 && errno != EINTR) {
            failed = true;
            break;
        }
        if (read_now > 0)
            got += static_cast<size_t>(read_now);
    }
    return got;
}

// Whether descriptors 0, 1 and 2 are all open, each that was closed now on
// /dev/null. A file opened while one of them is closed takes its number, and
// then the lines meant for standard output land in the file.
bool standard_descriptors_open()
{
    // An open takes the lowest free descriptor, and those below `fd` are open.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && (errno != EBADF || openat(AT_FDCWD, "/dev/null", O_RDWR) != fd))
            return false;
    }
    return true;
}

// Whether a file of this kind holds bytes that one positioned write of 32
// changes in place, and nothing else: a regular file or a block device. An
// endless device would be read forever, a FIFO or a pipe drained, and a raw
// flash device rewrites whole erase blocks. So does the block driver over raw
// flash (mtdblock), with no care for bad blocks: a power cut can lose a block.
bool patchable(const struct stat &status)
{
    constexpr unsigned mtd_block_major = 31;
    return S_ISREG(status.st_mode) || (S_ISBLK(status.st_mode) && major(status.st_rdev) != mtd_block_major);
}

// Whether the file that `status` describes, at `path` or open on `fd` where
// `path` is empty, lives on a file system that serves the kernel's own state
// rather than storage (kernel_file_systems.hpp). Such file systems have no
// device of their own (major 0), and only those are asked which they are: a
// file system on a disk has no need to be, and FAT answers by reading its
// whole allocation table, with readahead, where it does not know its count
// of free clusters yet.
bool kernel_state(const struct stat &status, const char *path, int fd)
{
    if (major(status.st_dev) != 0)
        return false;
    struct statfs fs {};
    if ((*path != '\0' ? statfs(path, &fs) : fstatfs(fd, &fs)) != 0)
        return true; // it cannot be told apart
    return std::ranges::any_of(kernel_file_systems, [&](const kernel_file_system &kind) {
        return kind.type == static_cast<uint32_t>(fs.f_type);
    });
}

// Whether two files are one: the same inode, or block device nodes of the
// same device.
bool same_file(const struct stat &a, const struct stat &b)
{
    if (S_ISBLK(a.st_mode) || S_ISBLK(b.st_mode))
        return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether standard output or error is the file: the tool's own lines would
// land in it. Where standard output is, it is closed, so that not even the
// line that refuses the file lands there.
bool receives_output(const struct stat &file)
{
    bool receives = false;
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat output {};
        if (file_status(fd, "", output) && same_file(file, output)) {
            receives = true;
            if (fd == STDOUT_FILENO)
                static_cast<void>(close(fd));
        }
    }
    return receives;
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

// Whether an error says that the process ran short (of descriptors, of
// memory), rather than that the kernel has nothing to tell.
bool starved(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Reads the one line of the kernel's file at `path` into `text`, of `size`
// bytes, without its newline; false where it cannot, with errno set where a
// call failed.
bool read_text(const char *path, char *text, size_t size)
{
    const int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool failed = false;
    const size_t got = read_buffer(fd, text, size - 1, failed);
    const int error = errno;
    static_cast<void>(close(fd));
    errno = error;
    if (failed || got < 2 || text[got - 1] != '\n') {
        if (!failed)
            errno = 0;
        return false;
    }
    text[got - 1] = '\0';
    return true;
}

// Reads the decimal digits at `at`, and moves past them.
unsigned read_number(const char *&at)
{
    unsigned value = 0;
    for (; *at >= '0' && *at <= '9'; ++at)
        value = value * 10 + static_cast<unsigned>(*at - '0');
    return value;
}

// Writes BEFORE, NAME and AFTER, one after the other, into `path`, which
// has room for them.
void put_path(char *path, const char *before, std::string_view name, const char *after)
{
    for (const std::string_view part : {std::string_view(before), name, std::string_view(after)})
        path = std::copy(part.begin(), part.end(), path);
    *path = '\0';
}

// Whether the loop device NAME serves the file that `file` describes: 1
// where it does, 0 where it does not, -1 where that cannot be told. Asked by
// device and inode (LOOP_GET_STATUS64) where its node can be opened, as root
// can, and is the device that the kernel numbers NAME; by the name of its
// file that the kernel gives (/sys/block/NAME/loop/backing_file, from Linux
// 2.6.37) where not. A name that no longer leads to the file, or none, says
// nothing.
int loop_serves(std::string_view name, const struct stat &file)
{
    // struct loop_info64 and LOOP_GET_STATUS64, spelled out as for BLKROGET.
    struct {
        uint64_t device, inode, rdevice;
        // cppcheck-suppress unusedStructMember ; the kernel fills it: offset, size limit, flags, names, key
        unsigned char rest[208];
    } info {};
    static_assert(sizeof info == 232, "struct loop_info64 is 232 bytes");
    constexpr unsigned long loop_get_status64 = 0x4c05;
    char path[96];
    char text[4096];
    // Its number, "MAJOR:MINOR\n", which a node in /dev must have.
    put_path(path, "/sys/block/", name, "/dev");
    if (!read_text(path, text, sizeof text))
        return starved(errno) ? -1 : 0;
    const char *at = text;
    const unsigned major_number = read_number(at);
    const bool colon = *at == ':';
    at += colon ? 1 : 0;
    const unsigned minor_number = read_number(at);
    const bool numbered = colon && *at == '\0';
    for (const char *dir : {"/dev/", "/dev/block/"}) {
        if (!numbered)
            break;
        put_path(path, dir, name, "");
        const int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (starved(errno))
                return -1;
            continue;
        }
        struct stat node {};
        const bool named = file_status(fd, "", node) && S_ISBLK(node.st_mode)
            && node.st_rdev == makedev(major_number, minor_number);
        const bool told = named && ioctl(fd, loop_get_status64, &info) == 0;
        const int error = errno;
        static_cast<void>(close(fd));
        if (told) {
            return S_ISBLK(file.st_mode) ? info.rdevice == file.st_rdev
                                         : info.device == file.st_dev && info.inode == file.st_ino;
        }
        if (named && error == ENXIO)
            return 0; // bound to no file
    }
    put_path(path, "/sys/block/", name, "/loop/backing_file");
    if (!read_text(path, text, sizeof text))
        return starved(errno) ? -1 : 0;
    struct stat served {};
    if (!file_status(-1, text, served))
        return starved(errno) ? -1 : 0;
    return same_file(file, served) ? 1 : 0;
}

// Whether a loop device serves the file that `file` describes, or where that
// cannot be told for want of descriptors or memory: a mounted file system on
// that device keeps its own copy of the blocks and writes it back over the
// patch. Every loop device is in /sys/block, also one of 0 sectors (over a
// file shorter than 512 bytes), which /proc/partitions leaves out; its
// directory is read through `scratch`. Where there is no such list to read,
// no file is taken for served.
bool served_by_loop_device(const struct stat &file, char *scratch, size_t size)
{
    const int list = openat(AT_FDCWD, "/sys/block", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0)
        return starved(errno);
    int served = 0;
    for (long got = 0; served == 0 && (got = syscall(SYS_getdents64, list, scratch, size)) != 0;) {
        if (got < 0) {
            served = -1; // unreadable
            break;
        }
        // Records of struct linux_dirent64: inode, offset, the record's
        // length, type, and the name with its NUL.
        for (long at = 0; served == 0 && at < got;) {
            unsigned short length = 0;
            memcpy(&length, scratch + at + 16, sizeof length);
            const std::string_view name(scratch + at + 19);
            at += length;
            // Loop devices themselves, loopN; not their partitions, loopNpM.
            if (name.size() > 4 && name.size() <= 40 && memcmp(name.data(), "loop", 4) == 0
                && std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                served = loop_serves(name, file);
        }
    }
    static_cast<void>(close(list));
    return served != 0;
}

// Whether another program holds the regular file that `file` describes, at
// `path`, open for writing: a virtual machine whose disk it is, a FUSE
// server that serves a file system from it, a loop device (also one that
// the list of loop devices cannot tie to this name, as where it was attached
// through an overlay's merged name). Each keeps its own copy of the file's
// blocks and writes it back over the patch. The kernel grants a read lease
// only while no open file has the inode open for writing; it needs the
// file's owner or CAP_LEASE, and a file system that takes leases. Where it
// is refused for any other reason than a writer, nothing is known, and the
// file is patched as before. Not seen, as the holder has another inode: a
// FUSE view of the file's directory, and an overlay's merged name where the
// holder opened the upper file by its own name. Refused too: a path that
// now leads to another file.
bool held_for_writing(const char *path, const struct stat &file)
{
    const int fd = openat(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false; // the open for writing fails too, or decides
    // A writer that opens the file while the lease stands breaks it, and the
    // kernel sends SIGIO, whose default ends the run: ignored meanwhile.
    // Closing the descriptor gives the lease up.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    static_cast<void>(sigaction(SIGIO, &ignore, &previous));
    struct stat opened {};
    const bool held = !file_status(fd, "", opened) || !same_file(file, opened)
        || (fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN);
    static_cast<void>(close(fd));
    static_cast<void>(sigaction(SIGIO, &previous, nullptr));
    return held;
}

// Opens the file at `path` to be patched, or returns -1 where it cannot be
// or must not be. Its kind is looked at before it is opened, since opening
// some files acts: it releases a FIFO's writer, or arms a watchdog. Then the
// opened file must be the one looked at. `scratch` is room to work in.
int open_patchable(const char *path, char *scratch, size_t size)
{
    struct stat looked {};
    if (!file_status(-1, path, looked) || !patchable(looked) || kernel_state(looked, path, -1)
        || receives_output(looked) || served_by_loop_device(looked, scratch, size)
        || (S_ISREG(looked.st_mode) && held_for_writing(path, looked)))
        return -1;
    // Not blocking: a file that would block a read gives a read error
    // instead. Exclusive, for a block device: one that a mounted file
    // system, a device mapper, RAID or swap holds refuses the open, as that
    // holder would write its own copy of the blocks back over the patch.
    const int fd = openat(AT_FDCWD, path, O_RDWR | O_NOCTTY | O_NONBLOCK | (S_ISBLK(looked.st_mode) ? O_EXCL : 0));
    if (fd < 0)
        return -1;
    struct stat opened {};
    // A file on a standard descriptor would receive the tool's own output.
    // The file system was asked by the path, which another program can point
    // elsewhere for that question alone: the opened file's is asked again.
    if (fd <= STDERR_FILENO || !file_status(fd, "", opened) || !same_file(looked, opened)
        || kernel_state(opened, "", fd) || read_only_device(fd, opened)) {
        static_cast<void>(close(fd)); // nothing was read or written
        return -1;
    }
    return fd;
}

} // namespace

// Reads `fd` from its start, `size` bytes at a time into `buffer`, and hands
// each read to the matcher in blocks of BLOCK_SIZE bytes; patches the
// leftmost occurrence of the search text and closes `fd`. Returns the exit
// status. `size` is a multiple of BLOCK_SIZE, so blocks start every
// BLOCK_SIZE bytes of the file.
int patch_descriptor(int fd, unsigned char *buffer, size_t size)
{
    int64_t block_base = 0;
    int64_t match_position = 0; // where the pending match begins
    int32_t pending_length = -1;
    char lines[progress_capacity] = {};
    char *lines_end = lines;
    for (;;) {
        bool failed = false;
        const size_t got = read_buffer(fd, buffer, size, failed);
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
            if (!failed)
                return 0;
            puts("read error");
            return 1;
        }
    }
}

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
    const int fd = standard_descriptors_open() && argc > name_index
                     ? open_patchable(argv[name_index], reinterpret_cast<char *>(buffer), sizeof buffer)
                     : -1;
    if (fd < 0) {
        puts("no file");
        return 1;
    }
    return patch_descriptor(fd, buffer, sizeof buffer);
}
