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

// The name of the file system of `type` (statfs's) where it serves the
// kernel's interfaces rather than storage, or null.
const char *kernel_interface(uint32_t type)
{
    const auto *const kind = std::ranges::find(kernel_file_systems, type, &kernel_file_system::type);
    return kind != std::end(kernel_file_systems) ? kind->name : nullptr;
}

// Whether a file system of `type` answers a read lease without knowing of
// the file's writers: NFS (from version 4) and SMB grant one only under a
// delegation or an oplock of their server's, and answer EAGAIN without one.
bool leases_tell_of_writers(uint32_t type)
{
    constexpr uint32_t nfs = 0x6969U;
    constexpr uint32_t smb = 0xff534d42U;
    constexpr uint32_t smb2 = 0xfe534d42U;
    return type != nfs && type != smb && type != smb2;
}

// The type of the file system that holds the file that `status` describes,
// at `path` or open on `fd`, where it has no device of its own (major 0):
// the kernel's interfaces live on such file systems, and only those are
// asked which they are. A file system on a disk has no need to be, and FAT
// answers by reading its whole allocation table, with readahead, where it
// does not know its count of free clusters yet. 0 for one on a device;
// false where the kernel cannot tell.
bool deviceless_type_at_path(const struct stat &status, const char *path, uint32_t &type)
{
    type = 0;
    return major(status.st_dev) != 0 || file_system_type_of_path(path, type);
}

bool deviceless_type_of_descriptor(const struct stat &status, int fd, uint32_t &type)
{
    type = 0;
    return major(status.st_dev) != 0 || file_system_type_of_descriptor(fd, type);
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

// Reads the decimal digits at `at`, and moves past them: by hand, as the C
// library's scanner of numbers would add 2 KiB to each device binary.
unsigned read_number(const char *&at)
{
    unsigned value = 0;
    for (; *at >= '0' && *at <= '9'; ++at)
        value = value * 10 + static_cast<unsigned>(*at - '0');
    return value;
}

// Writes BEFORE, NAME and AFTER, one after the other, into `path`, which
// has room for them: by hand, as printf costs 40,000 instructions a run on
// the 32-bit builds for the list of loop devices.
void put_path(char *path, const char *before, std::string_view name, const char *after)
{
    for (const std::string_view part : {std::string_view(before), name, std::string_view(after)})
        path = std::copy(part.begin(), part.end(), path);
    *path = '\0';
}

// What the loop device node at `path` says of the file that `file`
// describes (LOOP_GET_STATUS64, by device and inode): 1 where it serves the
// file, or where that cannot be told for want of descriptors or memory; 0
// where it serves another file or none; -1 where it cannot be asked: no
// such node, not open to this user, or not the device `device` (any loop
// device where that is 0).
int node_serves(const char *path, dev_t device, const struct stat &file)
{
    constexpr unsigned loop_major = 7;
    const int fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return starved(errno) ? 1 : -1;
    struct stat node {};
    loop_backing backing {};
    const bool its_node = status_of_descriptor(fd, node) && S_ISBLK(node.st_mode)
        && (device != 0 ? node.st_rdev == device : major(node.st_rdev) == loop_major);
    const bool told = its_node && loop_backing_of(fd, backing);
    const int error = errno;
    static_cast<void>(close(fd));
    if (told) {
        return S_ISBLK(file.st_mode) ? backing.device_number == file.st_rdev
                                     : backing.device == file.st_dev && backing.inode == file.st_ino;
    }
    return its_node && error == ENXIO ? 0 : -1; // bound to no file, or not to be asked
}

// Whether the loop device NAME of /sys/block serves the file that `file`
// describes, or may: where that cannot be told for want of descriptors or
// memory. Asked by its node in /dev/block or /dev where that can be opened,
// as root can, and is the device that the kernel numbers NAME; by the name
// of its file that the kernel gives (/sys/block/NAME/loop/backing_file, from
// Linux 2.6.37) where not. A name that no longer leads to the file, or none,
// says nothing.
bool loop_device_may_serve(std::string_view name, const struct stat &file)
{
    char path[96];
    char text[4096];
    // Its number, "MAJOR:MINOR\n", which its node must have.
    put_path(path, "/sys/block/", name, "/dev");
    const bool read = read_line(path, text, sizeof text);
    if (!read && starved(errno))
        return true;
    const char *at = text;
    const unsigned major_number = read ? read_number(at) : 0;
    const bool colon = read && *at == ':';
    at += colon ? 1 : 0;
    const unsigned minor_number = colon ? read_number(at) : 0;
    if (colon && *at == '\0') {
        for (const char *dir : {"/dev/block/", "/dev/"}) {
            put_path(path, dir, name, "");
            const int said = node_serves(path, makedev(major_number, minor_number), file);
            if (said >= 0)
                return said == 1;
        }
    }
    put_path(path, "/sys/block/", name, "/loop/backing_file");
    struct stat served {};
    if (!read_line(path, text, sizeof text) || !status_of_path(text, served))
        return starved(errno);
    return same_file(file, served);
}

// Whether `serves` says yes of any loop device, loopN (not its partitions,
// loopNpM), in the directory `dir`, read through `scratch` of `size` bytes,
// with its name put in `device`; or whether the directory cannot be opened
// for want of descriptors or memory, or, once open, cannot be read. Where
// there is no such directory, no.
template <typename Asked>
bool any_loop_device(const char *dir, char *scratch, size_t size, Asked serves, char (&device)[48])
{
    const int list = openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0)
        return starved(errno);
    bool served = false;
    for (long got = 0; !served && (got = read_directory(list, scratch, size)) != 0;) {
        served = got < 0; // unreadable
        for (long at = 0; !served && at < got;) {
            const std::string_view name(entry_name(scratch, at));
            if (name.size() > 4 && name.size() <= 40 && memcmp(name.data(), "loop", 4) == 0
                && std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })
                && serves(name)) {
                served = true;
                put_path(device, "", name, "");
            }
        }
    }
    static_cast<void>(close(list));
    return served;
}

// Whether a loop device serves the file that `file` describes, or may: a
// mounted file system on that device keeps its own copy of the blocks and
// writes it back over the patch. Every loop device is in /sys/block, also
// one of 0 sectors (over a file shorter than 512 bytes), which
// /proc/partitions leaves out. Where there is no /sys (a chroot or a
// container that mounts none), its nodes in /dev/block and /dev are asked
// themselves, as root can. `scratch` is room to read the lists; `device`
// gets the name of the one that serves it, or stays empty where that cannot
// be told.
bool served_by_loop_device(const struct stat &file, char *scratch, size_t size, char (&device)[48])
{
    device[0] = '\0';
    struct stat list {};
    if (status_of_path("/sys/block", list)) {
        return any_loop_device(
            "/sys/block", scratch, size, [&](std::string_view name) { return loop_device_may_serve(name, file); },
            device);
    }
    if (starved(errno))
        return true;
    for (const char *dir : {"/dev/block/", "/dev/"}) {
        const bool served = any_loop_device(
            dir, scratch, size,
            [&](std::string_view name) {
                char path[96];
                put_path(path, dir, name, "");
                return node_serves(path, 0, file) == 1;
            },
            device);
        if (served)
            return true;
    }
    return false;
}

// Whether another program holds the regular file that `file` describes, at
// `path`, open for writing: a virtual machine whose disk it is, a FUSE
// server that serves a file system from it, a loop device (also one that
// the list of loop devices cannot tie to this name, as where it was attached
// through an overlay's merged name). Each keeps its own copy of the file's
// blocks and writes it back over the patch. The kernel grants a read lease
// only while no open file has the inode open for writing; it needs the
// file's owner or CAP_LEASE, and a file system that takes leases, and whose
// leases tell of writers (leases_tell_of_writers). Where it is refused for
// any other reason, nothing is known, and the file is patched as before. Not seen, as
// the holder has another inode: a FUSE view of the file's directory, and an
// overlay's merged name where the holder opened the upper file by its own
// name. Whether the path still leads to the file is asked of the open for
// writing.
bool held_for_writing(const char *path)
{
    const int fd = openat(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false; // the open for writing fails too, or decides
    // A writer that opens the file while the lease stands breaks it, and the
    // kernel sends SIGIO, whose default ends the run: ignored meanwhile.
    // Closing the descriptor gives the lease up, and the writer goes on.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    static_cast<void>(sigaction(SIGIO, &ignore, &previous));
    // Granted, the lease may have been broken already by a writer that came
    // since: it is then on its way to none.
    const bool held = fcntl(fd, F_SETLEASE, F_RDLCK) != 0 ? errno == EAGAIN : fcntl(fd, F_GETLEASE) == F_UNLCK;
    static_cast<void>(close(fd));
    static_cast<void>(sigaction(SIGIO, &previous, nullptr));
    return held;
}

} // namespace

// Its kind is looked at before it is opened, since opening some files acts:
// it releases a FIFO's writer, or arms a watchdog. Then the opened file must
// be the one looked at.
int open_patchable(const char *path, char *scratch, size_t size, refusal_reason &why)
{
    why = {};
    const auto refuse = [&why](refusal kind, int error = 0) {
        why.kind = kind;
        why.error = error;
        return -1;
    };
    struct stat looked {};
    uint32_t type = 0;
    if (!status_of_path(path, looked))
        return refuse(refusal::no_status, errno);
    if (!kind_is_patchable(looked)) {
        why.mode = looked.st_mode;
        return refuse(S_ISBLK(looked.st_mode) ? refusal::raw_flash : refusal::wrong_kind);
    }
    const bool typed = deviceless_type_at_path(looked, path, type);
    why.file_system = typed ? kernel_interface(type) : nullptr;
    if (!typed || why.file_system != nullptr)
        return refuse(refusal::kernel_interface);
    // Not even the line that refuses the file may land in it.
    if (is_output(looked, STDOUT_FILENO)) {
        static_cast<void>(close(STDOUT_FILENO));
        return refuse(refusal::own_output);
    }
    if (is_output(looked, STDERR_FILENO))
        return refuse(refusal::own_output);
    if (served_by_loop_device(looked, scratch, size, why.device))
        return refuse(refusal::loop_device);
    if (S_ISREG(looked.st_mode) && leases_tell_of_writers(type) && held_for_writing(path))
        return refuse(refusal::held_open);
    // Not blocking: a file that would block a read gives a read error
    // instead. Exclusive, for a block device: one that a mounted file
    // system, a device mapper, RAID or swap holds refuses the open, as that
    // holder would write its own copy of the blocks back over the patch.
    const int fd = openat(AT_FDCWD, path, O_RDWR | O_NOCTTY | O_NONBLOCK | (S_ISBLK(looked.st_mode) ? O_EXCL : 0));
    if (fd < 0)
        return refuse(refusal::not_opened, errno);
    // The file system was asked by the path, which another program can point
    // elsewhere for that question alone: the opened file's is asked again. A
    // block device that the kernel keeps from being written (a card's
    // write-protect switch, a read-only loop device) opens for writing all
    // the same, and would refuse only the write, after a read of all the
    // bytes up to the occurrence; where the kernel cannot tell, the write is
    // tried.
    struct stat opened {};
    const bool opened_told = status_of_descriptor(fd, opened);
    const int error = opened_told ? 0 : errno;
    refusal kind = opened_told ? refusal::changed : refusal::not_opened;
    if (opened_told && same_file(looked, opened)) {
        const bool told = deviceless_type_of_descriptor(opened, fd, type);
        why.file_system = told ? kernel_interface(type) : nullptr;
        if (!told || why.file_system != nullptr) {
            kind = refusal::kernel_interface;
        } else if (S_ISBLK(opened.st_mode) && block_device_read_only(fd)) {
            kind = refusal::read_only_device;
        } else {
            return fd;
        }
    }
    static_cast<void>(close(fd)); // nothing was read or written
    return refuse(kind, error);
}
