#include "patchable.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "kernel.hpp"
#include "kernel_file_systems.hpp"

namespace {

// Whether a file of this kind holds bytes that one positioned write of 32
// changes in place, and nothing else: a regular file or a block device. An
// endless device would be read forever, a FIFO or a pipe drained, and a raw
// flash device rewrites whole erase blocks. So does the block driver over raw
// flash (mtdblock), with no care for bad blocks: a power cut can lose a block.
bool kind_is_patchable(const struct stat &status)
{
    constexpr unsigned mtd_block_major = 31;
    return S_ISREG(status.st_mode) || (S_ISBLK(status.st_mode) && major(status.st_rdev) != mtd_block_major);
}

// Whether a file system of `type` (statfs's) serves the kernel's
// interfaces rather than storage.
bool is_kernel_interface(uint32_t type)
{
    return std::ranges::any_of(kernel_file_systems, [&](const kernel_file_system &kind) { return kind.type == type; });
}

// Whether the file that `status` describes, at `path` or open on `fd`, lives
// on a file system of the kernel's interfaces, or on one that cannot be told
// apart from them. Such file systems have no device of their own (major 0),
// and only those are asked which they are: a file system on a disk has no
// need to be, and FAT answers by reading its whole allocation table, with
// readahead, where it does not know its count of free clusters yet.
bool kernel_interface_at_path(const struct stat &status, const char *path)
{
    uint32_t type = 0;
    return major(status.st_dev) == 0 && (!file_system_type_of_path(path, type) || is_kernel_interface(type));
}

bool kernel_interface_of_descriptor(const struct stat &status, int fd)
{
    uint32_t type = 0;
    return major(status.st_dev) == 0 && (!file_system_type_of_descriptor(fd, type) || is_kernel_interface(type));
}

// Whether two files are one: the same inode, or block device nodes of the
// same device.
bool same_file(const struct stat &a, const struct stat &b)
{
    if (S_ISBLK(a.st_mode) || S_ISBLK(b.st_mode))
        return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the standard descriptor `fd` is open on the file that `file`
// describes: the tool's own lines would land in it.
bool is_output(const struct stat &file, int fd)
{
    struct stat output {};
    return status_of_descriptor(fd, output) && same_file(file, output);
}

// Whether an error says that the process ran short (of descriptors, of
// memory), rather than that the kernel has nothing to tell.
bool starved(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Reads the one line of the kernel's file at `path` (a sysfs attribute,
// which one read gives whole) into `text`, of `size` bytes, without its
// newline; false where it cannot, with errno set where a call failed.
bool read_line(const char *path, char *text, size_t size)
{
    const int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = read(fd, text, size - 1);
    const int error = got < 0 ? errno : 0;
    static_cast<void>(close(fd));
    errno = error;
    if (got < 2 || text[got - 1] != '\n')
        return false;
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

// Whether the loop device NAME serves the file that `file` describes, or
// may: where that cannot be told for want of descriptors or memory. Asked
// by device and inode (LOOP_GET_STATUS64) where its node can be opened, as
// root can, and is the device that the kernel numbers NAME; by the name of
// its file that the kernel gives (/sys/block/NAME/loop/backing_file, from
// Linux 2.6.37) where not. A name that no longer leads to the file, or none,
// says nothing.
bool loop_device_may_serve(std::string_view name, const struct stat &file)
{
    char path[96];
    char text[4096];
    // Its number, "MAJOR:MINOR\n", which a node in /dev must have.
    put_path(path, "/sys/block/", name, "/dev");
    if (!read_line(path, text, sizeof text))
        return starved(errno);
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
                return true;
            continue;
        }
        struct stat node {};
        loop_backing backing {};
        const bool named = status_of_descriptor(fd, node) && S_ISBLK(node.st_mode)
            && node.st_rdev == makedev(major_number, minor_number);
        const bool told = named && loop_backing_of(fd, backing);
        const int error = errno;
        static_cast<void>(close(fd));
        if (told) {
            return S_ISBLK(file.st_mode) ? backing.device_number == file.st_rdev
                                         : backing.device == file.st_dev && backing.inode == file.st_ino;
        }
        if (named && error == ENXIO)
            return false; // bound to no file
    }
    put_path(path, "/sys/block/", name, "/loop/backing_file");
    struct stat served {};
    if (!read_line(path, text, sizeof text) || !status_of_path(text, served))
        return starved(errno);
    return same_file(file, served);
}

// Whether a loop device serves the file that `file` describes, or may: a
// mounted file system on that device keeps its own copy of the blocks and
// writes it back over the patch. Every loop device is in /sys/block, also
// one of 0 sectors (over a file shorter than 512 bytes), which
// /proc/partitions leaves out; its directory is read through `scratch`.
// Where there is no such list to read, no file is taken for served.
bool served_by_loop_device(const struct stat &file, char *scratch, size_t size)
{
    const int list = openat(AT_FDCWD, "/sys/block", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0)
        return starved(errno);
    bool served = false;
    for (long got = 0; !served && (got = read_directory(list, scratch, size)) != 0;) {
        served = got < 0; // unreadable
        for (long at = 0; !served && at < got;) {
            const std::string_view name(entry_name(scratch, at));
            // Loop devices themselves, loopN; not their partitions, loopNpM.
            if (name.size() > 4 && name.size() <= 40 && memcmp(name.data(), "loop", 4) == 0
                && std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                served = loop_device_may_serve(name, file);
        }
    }
    static_cast<void>(close(list));
    return served;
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
    const bool held = !status_of_descriptor(fd, opened) || !same_file(file, opened)
        || (fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN);
    static_cast<void>(close(fd));
    static_cast<void>(sigaction(SIGIO, &previous, nullptr));
    return held;
}

} // namespace

// Its kind is looked at before it is opened, since opening some files acts:
// it releases a FIFO's writer, or arms a watchdog. Then the opened file must
// be the one looked at.
int open_patchable(const char *path, char *scratch, size_t size)
{
    struct stat looked {};
    if (!status_of_path(path, looked) || !kind_is_patchable(looked) || kernel_interface_at_path(looked, path))
        return -1;
    // Not even the line that refuses the file may land in it.
    if (is_output(looked, STDOUT_FILENO)) {
        static_cast<void>(close(STDOUT_FILENO));
        return -1;
    }
    if (is_output(looked, STDERR_FILENO) || served_by_loop_device(looked, scratch, size)
        || (S_ISREG(looked.st_mode) && held_for_writing(path, looked)))
        return -1;
    // Not blocking: a file that would block a read gives a read error
    // instead. Exclusive, for a block device: one that a mounted file
    // system, a device mapper, RAID or swap holds refuses the open, as that
    // holder would write its own copy of the blocks back over the patch.
    const int fd = openat(AT_FDCWD, path, O_RDWR | O_NOCTTY | O_NONBLOCK | (S_ISBLK(looked.st_mode) ? O_EXCL : 0));
    if (fd < 0)
        return -1;
    // The file system was asked by the path, which another program can point
    // elsewhere for that question alone: the opened file's is asked again. A
    // block device that the kernel keeps from being written (a card's
    // write-protect switch, a read-only loop device) opens for writing all
    // the same, and would refuse only the write, after a read of all the
    // bytes up to the occurrence; where the kernel cannot tell, the write is
    // tried.
    struct stat opened {};
    if (!status_of_descriptor(fd, opened) || !same_file(looked, opened) || kernel_interface_of_descriptor(opened, fd)
        || (S_ISBLK(opened.st_mode) && block_device_read_only(fd))) {
        static_cast<void>(close(fd)); // nothing was read or written
        return -1;
    }
    return fd;
}
