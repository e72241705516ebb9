// What a person at a terminal is told, on standard error, and only where
// standard error is a terminal: why a file was refused, what failed, that
// nothing was found, and how far a long run is. A script reads standard
// output and the status, which do not change with it; a pipe, a log or a
// file on standard error gets nothing.
#pragma once

#include <cstdint>

#include "patchable.hpp"

// Whether standard error is a terminal, and so whether anything is told:
// set once, by start_reporting.
extern bool reporting;

// Asks whether standard error is a terminal; what is told is of the file
// NAME, as it was given.
void start_reporting(const char *name);

// Each report is made at most once a run, or once a read. They are marked
// cold, and the progress is never taken into its caller, so that the block
// loop keeps its registers for the bytes: taken in as hot code, they cost
// the arm64 build's loop up to 0.19 instructions a byte (bench/README.md).

// The usage line, with the version.
[[gnu::cold]] void report_usage();
// That only the first of `count` names is patched.
[[gnu::cold]] void report_names_ignored(int count);
[[gnu::cold]] void report_refusal(const refusal_reason &why);
// A read of the file failed at byte `at`, with `error`.
[[gnu::cold]] void report_read_error(int64_t at, int error);
// No occurrence in the `bytes` bytes read.
[[gnu::cold]] void report_not_found(int64_t bytes);

// What kept an occurrence at byte `at` from being patched and confirmed,
// with `error` where a call failed.
enum class failure {
    changed,       // the 32 bytes were no longer the search text when read again
    reread_failed, // they could not be read again
    size_limit,    // the write would have crossed the file-size limit
    write_undone,  // the write failed, and the search text was put back
    write_torn,    // the write failed, and so did putting the search text back
    sync_failed,   // the sync failed after the replacement was written
    close_failed,  // the close failed after the replacement was written and synced
};
[[gnu::cold]] void report_unconfirmed(int64_t at, failure what, int error);

// Progress of a long run: started with the open file `fd`, whose size it
// takes as the whole; told of the bytes read after each read, it rewrites
// one line about once a second, from about a second on. Cleared before any
// other report and before the run ends; hidden for lines of standard output
// that go to a terminal (whether it was), and shown again after them.
[[gnu::noinline]] void start_progress(int fd);
[[gnu::noinline]] void report_progress(int64_t bytes);
[[gnu::noinline]] void clear_progress();
[[gnu::noinline]] bool hide_progress_for_output();
[[gnu::noinline]] void show_progress_again();
