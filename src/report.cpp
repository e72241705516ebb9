#include "report.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel.hpp"
#include "marker.hpp"

constinit bool reporting = false;

namespace {

// In every binary, where `strings` finds it.
constexpr char version[] = "markpatch " MARKPATCH_VERSION;

constinit const char *file_name = "";
constinit int64_t started_at = 0;
constinit int64_t shown_at = 0;
constinit uint64_t whole = 0;
constinit bool progress_shown = false;
// Whether standard output is the terminal that the progress line is on, so
// that a line of it would land in the middle of the progress line.
constinit bool output_on_its_terminal = false;
constinit char progress_line[160] = {};

// Writes `line` to standard error: a person reads it, so a failure to write
// it changes nothing.
void tell(const char *line)
{
    clear_progress();
    static_cast<void>(write(STDERR_FILENO, line, strlen(line)));
}

// "markpatch: NAME: " and then `what`, as one line.
void tell_of_file(const char *what)
{
    clear_progress();
    // The name as given, but for its control characters: a name can hold
    // the terminal's own commands (an escape that retitles the window or
    // moves the cursor), which are shown as \xHH rather than obeyed. Put out
    // a piece at a time, as a name can be longer than any line held here.
    constexpr char prefix[] = "markpatch: ";
    static_cast<void>(write(STDERR_FILENO, prefix, sizeof prefix - 1));
    char piece[256];
    size_t length = 0;
    for (const char *at = file_name; *at != '\0'; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (length + 4 > sizeof piece) {
            static_cast<void>(write(STDERR_FILENO, piece, length));
            length = 0;
        }
        if (c < 0x20 || c == 0x7f) {
            constexpr char digits[] = "0123456789abcdef";
            piece[length++] = '\\';
            piece[length++] = 'x';
            piece[length++] = digits[c >> 4];
            piece[length++] = digits[c & 15];
        } else {
            piece[length++] = static_cast<char>(c);
        }
    }
    static_cast<void>(write(STDERR_FILENO, piece, length));
    char line[352];
    static_cast<void>(snprintf(line, sizeof line, ": %s\n", what));
    static_cast<void>(write(STDERR_FILENO, line, strlen(line)));
}

// Bytes as a person reads them: KiB, MiB or GiB, with a tenth.
void put_bytes(char *out, size_t size, uint64_t bytes)
{
    int unit = 0;
    uint64_t tenths = bytes * 10;
    while (tenths >= 10240 && unit < 4) {
        tenths /= 1024;
        ++unit;
    }
    if (unit == 0) {
        static_cast<void>(snprintf(out, size, "%" PRIu64 " bytes", bytes));
    } else {
        constexpr const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
        static_cast<void>(snprintf(out, size, "%" PRIu64 ".%" PRIu64 " %s", tenths / 10, tenths % 10, units[unit - 1]));
    }
}

} // namespace

void start_reporting(const char *name)
{
    reporting = is_terminal(STDERR_FILENO);
    file_name = name;
}

void report_usage()
{
    if (!reporting)
        return;
    char line[160];
    static_cast<void>(snprintf(line, sizeof line, "usage: markpatch [-r] FILE   (%s; see man markpatch)\n", version));
    tell(line);
}

void report_names_ignored(int count)
{
    if (!reporting)
        return;
    char what[96];
    static_cast<void>(snprintf(what, sizeof what, "only this file is patched; %d more name%s ignored",
                               count - 1, count == 2 ? " is" : "s are"));
    tell_of_file(what);
}

void report_refusal(const refusal_reason &why)
{
    if (!reporting)
        return;
    char what[160];
    const char *said = what;
    switch (why.kind) {
    case refusal::no_name:
        report_usage();
        return;
    case refusal::no_null:
        said = "a standard descriptor was closed, and /dev/null could not be opened on it";
        break;
    case refusal::no_status:
    case refusal::not_opened:
        said = why.kind == refusal::not_opened && why.error == EBUSY
                 ? "held by a mounted file system or another holder of the whole device: unmount it first"
                 : strerror(why.error);
        break;
    case refusal::wrong_kind: {
        const char *kind = S_ISDIR(why.mode)  ? "a directory"
                         : S_ISCHR(why.mode)  ? "a character device"
                         : S_ISFIFO(why.mode) ? "a FIFO or pipe"
                         : S_ISSOCK(why.mode) ? "a socket"
                                              : "of another kind";
        static_cast<void>(snprintf(what, sizeof what, "%s: only regular files and block devices are patched", kind));
        break;
    }
    case refusal::raw_flash:
        said = "a raw-flash block device (mtdblock): use the device's flash tools";
        break;
    case refusal::kernel_interface:
        if (why.file_system != nullptr) {
            static_cast<void>(snprintf(what, sizeof what, "a file of the kernel's interfaces (%s), not storage",
                                       why.file_system));
        } else {
            said = "on a file system whose type the kernel would not tell, which may be one of its interfaces";
        }
        break;
    case refusal::own_output:
        said = "the tool's own standard output or error";
        break;
    case refusal::loop_device:
        if (why.device[0] != '\0') {
            static_cast<void>(snprintf(what, sizeof what, "served by loop device %s: detach it first (losetup -d)",
                                       why.device));
        } else {
            said = "whether a loop device serves it cannot be told, for want of descriptors or memory";
        }
        break;
    case refusal::held_open:
        said = "held open for writing by another program: stop it first";
        break;
    case refusal::changed:
        said = "changed between the check and the open";
        break;
    case refusal::read_only_device:
        said = "a read-only device";
        break;
    }
    tell_of_file(said);
}

void report_read_error(int64_t at, int error)
{
    if (!reporting)
        return;
    char what[160];
    static_cast<void>(snprintf(what, sizeof what, "read error at byte %" PRId64 ": %s; nothing was changed", at,
                               strerror(error)));
    tell_of_file(what);
}

void report_not_found(int64_t bytes)
{
    if (!reporting)
        return;
    char what[160];
    static_cast<void>(snprintf(what, sizeof what, "no %s in its %" PRId64 " bytes; nothing was changed", search_text,
                               bytes));
    tell_of_file(what);
}

void report_unconfirmed(int64_t at, failure what, int error)
{
    if (!reporting)
        return;
    const char *why = "";
    const char *holds = "hold the old text";
    switch (what) {
    case failure::changed:
        why = "the 32 bytes there were no longer the text when read again, as another program changed the file";
        holds = "hold what that program left";
        break;
    case failure::reread_failed:
        why = "the 32 bytes there could not be read again";
        holds = "hold what they held";
        break;
    case failure::size_limit:
        why = "the write would cross the file-size limit (ulimit -f)";
        break;
    case failure::write_undone:
        why = "the write failed, and the old text was written back";
        break;
    case failure::write_torn:
        why = "the write failed, and so did writing the old text back";
        // The failed write may have said nothing of what it wrote.
        holds = "may hold part of each text";
        break;
    case failure::sync_failed:
        why = "storage did not confirm the sync";
        holds = "hold the new text, which storage may yet lose";
        break;
    case failure::close_failed:
        why = "storage did not confirm the close";
        holds = "hold the new text, which storage may yet lose";
        break;
    }
    char line[320];
    static_cast<void>(snprintf(line, sizeof line, "not patched at byte %" PRId64 ": %s%s%s; the 32 bytes %s", at,
                               why, error != 0 ? ": " : "", error != 0 ? strerror(error) : "", holds));
    tell_of_file(line);
}

void start_progress(int fd)
{
    if (!reporting)
        return;
    struct stat status {};
    whole = !status_of_descriptor(fd, status) ? 0
          : S_ISBLK(status.st_mode)          ? block_device_size(fd)
                                             : static_cast<uint64_t>(status.st_size);
    struct stat output {};
    struct stat error {};
    output_on_its_terminal = status_of_descriptor(STDOUT_FILENO, output) && status_of_descriptor(STDERR_FILENO, error)
                          && S_ISCHR(output.st_mode) && output.st_rdev == error.st_rdev;
    started_at = milliseconds_now();
    shown_at = started_at;
}

void report_progress(int64_t bytes)
{
    if (!reporting)
        return;
    const int64_t now = milliseconds_now();
    if (now - started_at < 1000 || now - shown_at < 1000)
        return;
    shown_at = now;
    char read[32];
    char all[32];
    char rate[32];
    put_bytes(read, sizeof read, static_cast<uint64_t>(bytes));
    put_bytes(all, sizeof all, whole);
    put_bytes(rate, sizeof rate, static_cast<uint64_t>(bytes) * 1000 / static_cast<uint64_t>(now - started_at));
    if (whole > 0) {
        static_cast<void>(snprintf(progress_line, sizeof progress_line,
                                   "\rmarkpatch: %s of %s read (%" PRIu64 "%%), %s/s\033[K", read, all,
                                   static_cast<uint64_t>(bytes) * 100 / whole, rate));
    } else {
        static_cast<void>(snprintf(progress_line, sizeof progress_line, "\rmarkpatch: %s read, %s/s\033[K", read, rate));
    }
    show_progress_again();
}

void show_progress_again()
{
    static_cast<void>(write(STDERR_FILENO, progress_line, strlen(progress_line)));
    progress_shown = true;
}

bool hide_progress_for_output()
{
    if (!progress_shown || !output_on_its_terminal)
        return false;
    clear_progress();
    return true;
}

void clear_progress()
{
    if (!progress_shown)
        return;
    progress_shown = false;
    static_cast<void>(write(STDERR_FILENO, "\r\033[K", 4));
}
