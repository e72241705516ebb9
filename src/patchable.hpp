// What may be opened to be patched: the file's kind, where it lives, who
// else holds it, and the open itself; and, where a file may not be, why.
#pragma once

#include <cstddef>

// Why a file is not opened to be patched, as report.hpp tells a person.
enum class refusal {
    no_name,          // no file name was given
    no_null,          // a standard descriptor was closed, and /dev/null would not open on it
    no_status,        // its status could not be had: `error`
    wrong_kind,       // neither a regular file nor a block device: `mode`
    raw_flash,        // a block device of the raw-flash block driver
    kernel_interface, // on a file system of the kernel's, `file_system`, or on one whose type cannot be told
    own_output,       // the tool's own standard output or error
    loop_device,      // served by the loop device `device`, or by one that cannot be told where that is empty
    held_open,        // another program holds it open for writing
    not_opened,       // the open for writing, or the status of what it opened, failed: `error`
                      // (EBUSY: a holder of the whole device)
    changed,          // the file opened is not the one looked at
    read_only_device, // a block device that the kernel keeps from being written
};

struct refusal_reason {
    refusal kind;
    int error;
    unsigned mode;
    const char *file_system;
    char device[48];
};

// Opens the file at `path` for reading and writing, to be patched, or
// returns -1 where it cannot be opened or must not be, with `why` said:
// a kind of file that one write of 32 bytes does not change in place and
// alone, a file of the kernel's interfaces, the tool's own output, a file
// that a loop device, a mounted file system or another program holds, a
// read-only device. Nothing of the file is read or written here. Where the
// file is the tool's own standard output, that is closed, so that not even
// the line that refuses the file lands in it. `scratch`, of `size` bytes, is
// room to work in.
int open_patchable(const char *path, char *scratch, size_t size, refusal_reason &why);
