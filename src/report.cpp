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
constinit int progress_fd = -1;
constinit bool progress_shown = false;
// Whether standard output is a terminal, maybe the one that the progress
// line is on, where a line of it would land in the middle of that line.
constinit bool output_on_its_terminal = false;
constinit char progress_line[160] = {};

// The length of the printable character that starts at `at`: 1 for
// printable ASCII, 2 to 4 for a whole UTF-8 character that is no C1
// control; 0 for a control, a backslash, or a byte that starts no whole
// character.
size_t utf8_character_length(const unsigned char *at)
{
    if (at[0] < 0x80)
        return at[0] >= 0x20 && at[0] != 0x7f && at[0] != '\\' ? 1 : 0;
    const size_t length = at[0] >= 0xc2 && at[0] <= 0xdf ? 2 : at[0] >= 0xe0 && at[0] <= 0xef ? 3
                        : at[0] >= 0xf0 && at[0] <= 0xf4                                   ? 4
                                                                                            : 0;
    for (size_t i = 1; i < length; ++i) {
        if ((at[i] & 0xc0) != 0x80) // the end of the name, 0, stops this too
            return 0;
    }
    if (length == 2 && at[0] == 0xc2 && at[1] < 0xa0)
        return 0; // U+0080 to U+009F, the C1 controls
    return length;
}

// Writes `line` to standard error: a person reads it, so a failure to write
// it changes nothing.
void tell(const char *line)
{
    clear_progress();
    // Standard output's lines first: a terminal whose output is held (by a
    // person, or a job stopped for writing to it) holds no script's line.
    static_cast<void>(fflush(stdout));
    static_cast<void>(write(STDERR_FILENO, line, strlen(line)));
}

// "markpatch: NAME: " and then `what`, as one line.
void tell_of_file(const char *what)
{
    clear_progress();
    static_cast<void>(fflush(stdout)); // as in tell
    // The name as given, but for its control characters: a name can hold
    // the terminal's own commands (an escape that retitles the window or
    // moves the cursor, in ASCII or as the C1 controls U+0080 to U+009F),
    // which are shown as \xHH rather than obeyed; so is each byte that is
    // no part of a UTF-8 character, which a terminal of another code may
    // take for a C1 control, and a backslash is shown as \\, so that no
    // name reads as another. Put out a piece at a time, as a name can be
    // longer than any line held here.
    constexpr char prefix[] = "markpatch: ";
    static_cast<void>(write(STDERR_FILENO, prefix, sizeof prefix - 1));
    char piece[256];
    size_t length = 0;
    const auto *at = reinterpret_cast<const unsigned char *>(file_name);
    while (*at != '\0') {
        if (length + 4 > sizeof piece) {
            static_cast<void>(write(STDERR_FILENO, piece, length));
            length = 0;
        }
        const size_t shown = utf8_character_length(at);
        if (shown > 0) {
            for (size_t i = 0; i < shown; ++i)
                piece[length++] = static_cast<char>(at[i]);
            at += shown;
            continue;
        }
        constexpr char digits[] = "0123456789abcdef";
        piece[length++] = '\\';
        if (*at == '\\') {
            piece[length++] = '\\';
        } else {
            piece[length++] = 'x';
            piece[length++] = digits[*at >> 4];
            piece[length++] = digits[*at & 15];
        }
        ++at;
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

// The size of the file or block device open on `fd`, 0 where it cannot be had.
uint64_t size_of(int fd)
{
    struct stat status {};
    return !status_of_descriptor(fd, status) ? 0
         : S_ISBLK(status.st_mode)          ? block_device_size(fd)
                                            : static_cast<uint64_t>(status.st_size);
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
    progress_fd = fd;
    whole = size_of(fd);
    // Any terminal, not only standard error's: /dev/tty is the same one by
    // another device number.
    output_on_its_terminal = is_terminal(STDOUT_FILENO);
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
    // A file that another program makes longer has grown past its size.
    if (static_cast<uint64_t>(bytes) > whole)
        whole = size_of(progress_fd);
    put_bytes(read, sizeof read, static_cast<uint64_t>(bytes));
    put_bytes(all, sizeof all, whole);
    put_bytes(rate, sizeof rate, static_cast<uint64_t>(bytes) * 1000 / static_cast<uint64_t>(now - started_at));
    if (whole > 0 && static_cast<uint64_t>(bytes) <= whole) {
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
