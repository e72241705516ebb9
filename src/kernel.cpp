#include "kernel.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// musl asks for a status with calls that the app system-call filter of the
// devices' platform kills the process for (statx on 32-bit targets, before
// release 11; stat on x86_64, before 13), so a device build asks with the
// calls that every release allows and every kernel since 2.6.16 has: path
// empty for the descriptor's own status.
bool status_of(int fd, const char *path, struct stat &status)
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

} // namespace

bool status_of_path(const char *path, struct stat &status)
{
    if (*path == '\0') {
        errno = ENOENT; // as the kernel says of an empty path
        return false;
    }
    return status_of(-1, path, status);
}

bool status_of_descriptor(int fd, struct stat &status) { return status_of(fd, "", status); }

bool file_system_type_of_path(const char *path, uint32_t &type)
{
    struct statfs fs {};
    if (statfs(path, &fs) != 0)
        return false;
    type = static_cast<uint32_t>(fs.f_type);
    return true;
}

bool file_system_type_of_descriptor(int fd, uint32_t &type)
{
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0)
        return false;
    type = static_cast<uint32_t>(fs.f_type);
    return true;
}

bool block_device_read_only(int fd)
{
    constexpr unsigned long read_only_get = _IO(0x12, 94); // BLKROGET
    int read_only = 0;
    return ioctl(fd, read_only_get, &read_only) == 0 && read_only != 0;
}

uint64_t block_device_size(int fd)
{
    constexpr unsigned long size_get = _IOR(0x12, 114, size_t); // BLKGETSIZE64
    uint64_t size = 0;
    // Straight to the kernel: the number does not fit the int that one C
    // library's ioctl takes for a request.
    return syscall(SYS_ioctl, fd, size_get, &size) == 0 ? size : 0;
}

bool is_terminal(int fd)
{
    constexpr unsigned long terminal_get = 0x5401; // TCGETS, the same on every target
    // struct termios as the kernel fills it: at most 60 bytes on any target.
    alignas(8) unsigned char settings[64];
    return ioctl(fd, terminal_get, settings) == 0;
}

int64_t milliseconds_now()
{
#if defined(SYS_clock_gettime32)
    struct {
        long seconds;
        long nanoseconds;
    } now {};
    if (syscall(SYS_clock_gettime32, CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<int64_t>(now.seconds) * 1000 + now.nanoseconds / 1000000;
#else
    struct timespec now {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
}

bool loop_backing_of(int fd, loop_backing &backing)
{
    // struct loop_info64: the backing file's device, inode and device
    // number, then what the tool does not need.
    struct {
        uint64_t device, inode, rdevice;
        // cppcheck-suppress unusedStructMember ; the kernel fills it: offset, size limit, flags, names, key
        unsigned char rest[208];
    } info {};
    static_assert(sizeof info == 232, "struct loop_info64 is 232 bytes");
    constexpr unsigned long loop_get_status64 = 0x4c05;
    if (ioctl(fd, loop_get_status64, &info) != 0)
        return false;
    backing = {info.device, info.inode, info.rdevice};
    return true;
}

long read_directory(int fd, char *buffer, size_t size) { return syscall(SYS_getdents64, fd, buffer, size); }

const char *entry_name(const char *buffer, long &at)
{
    // struct linux_dirent64: inode (8 bytes), offset (8), this record's
    // length (2), type (1), then the name and its NUL.
    unsigned short length = 0;
    memcpy(&length, buffer + at + 16, sizeof length);
    const char *name = buffer + at + 19;
    at += length;
    return name;
}
