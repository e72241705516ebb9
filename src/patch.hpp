// The patch: the file read front to back, the matcher's answers for each
// block, the progress and result lines, and the one write of the
// replacement, synced.
#pragma once

#include <cstddef>

// Reads `fd` from where it stands (its start, for a descriptor just opened,
// which the positions that it prints count from), `size` bytes at a time
// into `buffer`, and hands each read to the matcher in blocks of BLOCK_SIZE
// bytes; patches the
// leftmost occurrence of the search text and closes `fd`. Returns the exit
// status: 0 where it patched and the kernel reported the bytes on storage,
// or where there is no occurrence; 1 where a read failed first; -1 where it
// found one and could not confirm the patch. `size` is a multiple of
// BLOCK_SIZE, so that blocks start every BLOCK_SIZE bytes of the file.
int patch_descriptor(int fd, unsigned char *buffer, size_t size);
