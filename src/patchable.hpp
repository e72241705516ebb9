// What may be opened to be patched: the file's kind, where it lives, who
// else holds it, and the open itself.
#pragma once

#include <cstddef>

// Opens the file at `path` for reading and writing, to be patched, or
// returns -1 where it cannot be opened or must not be: a kind of file that
// one write of 32 bytes does not change in place and alone, a file of the
// kernel's interfaces, the tool's own output, a file that a loop device, a
// mounted file system or another program holds, a read-only device. Nothing
// of the file is read or written here. Where the file is the tool's own
// standard output, that is closed, so that not even the line that refuses
// the file lands in it. `scratch`, of `size` bytes, is room to work in.
int open_patchable(const char *path, char *scratch, size_t size);
