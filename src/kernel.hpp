// The kernel's interfaces that the tool asks of, in one place: spelt out
// here where the C library's would make calls that old kernels lack or that
// the devices' app system-call filter kills, or where the headers that
// define them would bring a BLOCK_SIZE of their own; the rest passed on to
// the C library, so that the units that ask need none of those headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

// The status of the file at `path`, following links, or of the open
// descriptor `fd`; whether the kernel gave it. Only the device, inode, mode,
// device number and size may be relied on: 32-bit device builds fill in no
// more.
bool status_of_path(const char *path, struct stat &status);
bool status_of_descriptor(int fd, struct stat &status);

// The type of the file system (statfs's f_type) that holds the file at
// `path`, or the one open on `fd`; whether the kernel gave it.
bool file_system_type_of_path(const char *path, uint32_t &type);
bool file_system_type_of_descriptor(int fd, uint32_t &type);

// Whether the kernel keeps the block device open on `fd` from being written
// (BLKROGET); false where it says not, or cannot tell.
bool block_device_read_only(int fd);

// The file that the loop device open on `fd` serves (LOOP_GET_STATUS64): its
// file system's device and its inode, and for a block device, its device
// number. False with errno set where the device cannot tell, ENXIO where it
// serves none.
struct loop_backing {
    uint64_t device;
    uint64_t inode;
    uint64_t device_number;
};
bool loop_backing_of(int fd, loop_backing &backing);

// The size of the block device open on `fd` in bytes (BLKGETSIZE64), or 0
// where the kernel does not say.
uint64_t block_device_size(int fd);

// Whether `fd` is a terminal, by TCGETS: the C library's isatty asks
// TIOCGWINSZ, which the platform's security policy denies an app on some
// terminals. Where TCGETS is denied too, the answer is no.
bool is_terminal(int fd);

// The monotonic clock, in milliseconds: by the call that every kernel and
// app filter has (on 32-bit targets the C library asks first for
// clock_gettime64, which the app filter kills before release 11).
int64_t milliseconds_now();

// Reads the next entries of the directory open on `fd` into `buffer`, of
// `size` bytes (getdents64): the bytes read, 0 at its end, -1 on a failure.
// entry_name gives the name of the entry at `at` in them, and moves `at` to
// the next.
long read_directory(int fd, char *buffer, size_t size);
const char *entry_name(const char *buffer, long &at);
