// A FUSE file system that the end-to-end tests mount to give the tool real
// storage that fails the way a worn card, a full disk or a stalled device
// does: the kernel's own read, write and fsync paths run, so the tool meets
// what it would meet on such storage, not what a preloaded library guesses.
//
// Usage: faulty_fs [--write-back] BACKING_DIR MOUNTPOINT
// It runs in the foreground until SIGTERM or SIGINT, or until unmounted, and
// serves the regular files directly in BACKING_DIR at the root of MOUNTPOINT.
// Every open uses direct I/O and no attribute or name is cached, so each
// read, write and fsync of a caller arrives as its own request, and changes
// made in BACKING_DIR behind the mount are seen at once. With --write-back,
// the kernel caches the files' pages and writes them back later, as the
// FUSE file system behind a phone's shared storage does: a caller's write is
// done once it is in the cache, and the request reaches the storage at the
// sync or the close, where its failure comes back.
//
// For a file NAME, BACKING_DIR/NAME.faults (read again at every read, write,
// fsync and flush) holds one fault a line; a line that is none fails every
// request, and the log says so:
//   read-error OFFSET TIMES  a read that spans OFFSET delivers only the bytes
//                            before it; one that begins at OFFSET fails EIO;
//                            after TIMES such failures (0: no limit) reads are
//                            normal again (counted in memory per NAME)
//   short-read OFFSET        the first read that spans OFFSET delivers only
//                            the bytes before it, as a read cut short by a
//                            signal does (logged as `read cut short at OFFSET`)
//   reread-error OFFSET      once a read has delivered byte OFFSET, any later
//                            read of it fails EIO
//   change-after OFFSET AT   once a read has delivered byte OFFSET, another
//                            writer puts 32 bytes of 'x' at AT
//   write-error OFFSET       a write from OFFSET on fails ENOSPC, writing
//                            nothing; one that spans it writes the bytes
//                            before OFFSET and returns their count
//   later-writes-error       every write after the first fails ENOSPC
//   fsync-error EINVAL|EIO   fsync answers that error, doing nothing
//   fsync-stall              fsync creates NAME.held, waits until it is
//                            removed, then syncs and succeeds
//   read-block               a read on a file opened O_NONBLOCK fails EAGAIN;
//                            otherwise it stalls as fsync-stall does
//   truncate-after OFFSET SIZE
//                            once a read has delivered byte OFFSET, the file
//                            is cut to SIZE bytes, as another program might
//   close-error              the flush of a close fails EIO, as where the
//                            storage refuses what the close pushes out
//                            (logged as `close failed`)
//   read-delay MS            each read waits MS milliseconds before it is
//                            answered, as a slow card does
// Each write request appends `write SIZE@OFFSET` to BACKING_DIR/NAME.log (as
// requested, before any fault), and each fsync appends `fsync`. Files named
// *.faults, *.log and *.held are not served.

#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct fault_set {
    bool read_error = false, write_error = false, fsync_stall = false, read_block = false, truncate_after = false;
    bool short_read = false, reread_error = false, change_after = false, later_writes_error = false;
    bool close_error = false;
    off_t read_error_offset = 0, write_error_offset = 0, truncate_offset = 0, truncate_size = 0;
    off_t short_read_offset = 0, reread_offset = 0, change_offset = 0, change_at = 0;
    std::string bad_line; // the first word of a line that is no fault, if any
    unsigned long read_error_times = 0;
    int fsync_error = 0;
    long long read_delay = 0; // milliseconds
};

std::string backing_dir;
bool write_back = false;
// The control files are never rewritten, so a read-error's spent failures
// must be remembered here.
std::map<std::string, unsigned long> failed_reads;
// The bytes that reads have delivered, per NAME: up to this offset.
std::map<std::string, off_t> delivered;
// The write requests answered, per NAME.
std::map<std::string, unsigned long> writes;
// Whether a short-read fault has cut its read, per NAME.
std::map<std::string, bool> cut_short;

bool is_control_name(std::string_view name)
{
    return name.ends_with(".faults") || name.ends_with(".log") || name.ends_with(".held");
}

// The name of the served file that a path names, or empty when the path
// names nothing that is served (the root, a control file, anything deeper).
std::string served_name(const char *path)
{
    std::string_view name(path);
    if (!name.starts_with('/'))
        return {};
    name.remove_prefix(1);
    if (name.empty() || name.find('/') != std::string_view::npos || is_control_name(name))
        return {};
    return std::string(name);
}

std::string backing_path(const std::string &name, const char *suffix = "") { return backing_dir + "/" + name + suffix; }

// A whole decimal number, or false.
bool number(const std::string &word, long long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtoll(word.c_str(), &end, 10);
    return !word.empty() && *end == '\0' && errno == 0 && value >= 0;
}

fault_set read_faults(const std::string &name)
{
    fault_set faults;
    FILE *file = std::fopen(backing_path(name, ".faults").c_str(), "re");
    if (file == nullptr)
        return faults;
    char text[256];
    while (std::fgets(text, sizeof text, file) != nullptr) {
        std::vector<std::string> words;
        for (char *word = std::strtok(text, " \t\n"); word != nullptr; word = std::strtok(nullptr, " \t\n"))
            words.emplace_back(word);
        if (words.empty())
            continue;
        const std::string &kind = words[0];
        const std::size_t args = words.size() - 1;
        long long first = 0, second = 0;
        const bool one = args == 1 && number(words[1], first);
        const bool two = args == 2 && number(words[1], first) && number(words[2], second);
        if (kind == "read-error" && two) {
            faults.read_error = true;
            faults.read_error_offset = static_cast<off_t>(first);
            faults.read_error_times = static_cast<unsigned long>(second);
        } else if (kind == "write-error" && one) {
            faults.write_error = true;
            faults.write_error_offset = static_cast<off_t>(first);
        } else if (kind == "fsync-error" && args == 1 && (words[1] == "EINVAL" || words[1] == "EIO")) {
            faults.fsync_error = words[1] == "EINVAL" ? EINVAL : EIO;
        } else if (kind == "fsync-stall" && args == 0) {
            faults.fsync_stall = true;
        } else if (kind == "read-block" && args == 0) {
            faults.read_block = true;
        } else if (kind == "short-read" && one) {
            faults.short_read = true;
            faults.short_read_offset = static_cast<off_t>(first);
        } else if (kind == "reread-error" && one) {
            faults.reread_error = true;
            faults.reread_offset = static_cast<off_t>(first);
        } else if (kind == "change-after" && two) {
            faults.change_after = true;
            faults.change_offset = static_cast<off_t>(first);
            faults.change_at = static_cast<off_t>(second);
        } else if (kind == "later-writes-error" && args == 0) {
            faults.later_writes_error = true;
        } else if (kind == "close-error" && args == 0) {
            faults.close_error = true;
        } else if (kind == "read-delay" && one && first > 0) {
            faults.read_delay = first;
        } else if (kind == "truncate-after" && two) {
            faults.truncate_after = true;
            faults.truncate_offset = static_cast<off_t>(first);
            faults.truncate_size = static_cast<off_t>(second);
        } else {
            // A typo would otherwise silently turn a fault test into a pass:
            // every request fails, and the log says why.
            faults.bad_line = kind;
        }
    }
    std::fclose(file);
    return faults;
}

void append_log(const std::string &name, const std::string &line)
{
    // Opened for each line so that a test reading the log mid-run sees every
    // request that has been answered.
    const int fd = open(backing_path(name, ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (const std::string text = line + "\n"; write(fd, text.data(), text.size()) < 0)
        std::perror("faulty_fs: log");
    close(fd);
}

// A control file with a line that is no fault fails every request, and
// says so in the log.
bool unusable(const std::string &name, const fault_set &faults)
{
    if (faults.bad_line.empty())
        return false;
    append_log(name, "no such fault: " + faults.bad_line);
    return true;
}

// Holds the request until the test removes NAME.held, and at most a minute;
// the test learns that the request has arrived from the file's appearance.
// A process waits for a request that has reached us whatever signal it gets,
// even SIGKILL: without the bound, a tool that blocks where it should not
// would hold its test forever instead of failing it.
int stall(const std::string &name)
{
    const std::string held = backing_path(name, ".held");
    const int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    close(fd);
    fuse_session *session = fuse_get_session(fuse_get_context()->fuse);
    for (int waited = 0; access(held.c_str(), F_OK) == 0; ++waited) {
        // A single-threaded daemon stuck here would never see SIGTERM's
        // request to stop, and the test's teardown would hang.
        if (fuse_session_exited(session) || waited == 6000)
            return -EIO;
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

void *fs_init(fuse_conn_info *conn, fuse_config *config)
{
    // Each of the tool's calls must reach us as it was made, neither answered
    // from the kernel's cache nor deferred, or a fault would hit some other
    // request than the tool's.
    if (write_back)
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    else
        conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    config->direct_io = write_back ? 0 : 1;
    config->kernel_cache = config->auto_cache = 0;
    config->attr_timeout = config->entry_timeout = config->negative_timeout = 0;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    if (std::string_view(path) == "/")
        return lstat(backing_dir.c_str(), st) < 0 ? -errno : 0;
    const std::string name = served_name(path);
    if (name.empty())
        return -ENOENT;
    if (lstat(backing_path(name).c_str(), st) < 0)
        return -errno;
    return S_ISREG(st->st_mode) ? 0 : -ENOENT;
}

int fs_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (std::string_view(path) != "/")
        return -ENOENT;
    DIR *dir = opendir(backing_dir.c_str());
    if (dir == nullptr)
        return -errno;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    while (const dirent *entry = readdir(dir)) {
        struct stat st {
        };
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || is_control_name(name))
            continue;
        if (lstat(backing_path(entry->d_name).c_str(), &st) < 0 || !S_ISREG(st.st_mode))
            continue;
        fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    closedir(dir);
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi)
{
    const std::string name = served_name(path);
    if (name.empty())
        return -ENOENT;
    const int fd = open(backing_path(name).c_str(), (fi->flags & O_ACCMODE) | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = write_back ? 0 : 1;
    fi->keep_cache = 0;
    return 0;
}

int fs_read(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    const std::string name = served_name(path);
    const fault_set faults = read_faults(name);
    if (unusable(name, faults))
        return -EIO;
    if (faults.read_delay > 0) {
        const timespec delay {static_cast<time_t>(faults.read_delay / 1000), static_cast<long>(faults.read_delay % 1000) * 1000000};
        static_cast<void>(nanosleep(&delay, nullptr));
    }
    if (faults.read_block) {
        if (fi->flags & O_NONBLOCK)
            return -EAGAIN;
        if (const int result = stall(name); result < 0)
            return result;
    }
    if (faults.read_error) {
        unsigned long &failed = failed_reads[name];
        if (faults.read_error_times == 0 || failed < faults.read_error_times) {
            const off_t bad = faults.read_error_offset;
            if (offset == bad) {
                ++failed;
                return -EIO;
            }
            if (offset < bad && bad - offset < static_cast<off_t>(size))
                size = static_cast<size_t>(bad - offset);
        }
    }
    if (faults.short_read && !cut_short[name] && offset < faults.short_read_offset
        && faults.short_read_offset - offset < static_cast<off_t>(size)) {
        size = static_cast<size_t>(faults.short_read_offset - offset);
        cut_short[name] = true;
        // The outcome can be that of a whole read: the log shows the cut.
        append_log(name, "read cut short at " + std::to_string(faults.short_read_offset));
    }
    off_t &seen = delivered[name];
    if (faults.reread_error && seen > faults.reread_offset && offset <= faults.reread_offset
        && faults.reread_offset < offset + static_cast<off_t>(size))
        return -EIO;
    const ssize_t got = pread(static_cast<int>(fi->fh), buffer, size, offset);
    if (got < 0)
        return -errno;
    if (offset + got > seen)
        seen = offset + got;
    if (faults.change_after && offset <= faults.change_offset && faults.change_offset < offset + got) {
        const std::string other(32, 'x');
        if (pwrite(static_cast<int>(fi->fh), other.data(), other.size(), faults.change_at)
            != static_cast<ssize_t>(other.size()))
            return -errno;
    }
    // Cutting again to the same size changes nothing, so no count is kept.
    if (faults.truncate_after && offset <= faults.truncate_offset && faults.truncate_offset < offset + got
        && ftruncate(static_cast<int>(fi->fh), faults.truncate_size) != 0)
        return -errno;
    return static_cast<int>(got);
}

int fs_write(const char *path, const char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    const std::string name = served_name(path);
    append_log(name, "write " + std::to_string(size) + "@" + std::to_string(offset));
    const fault_set faults = read_faults(name);
    if (unusable(name, faults))
        return -EIO;
    if (faults.later_writes_error && writes[name]++ > 0)
        return -ENOSPC;
    if (faults.write_error) {
        const off_t full = faults.write_error_offset;
        if (offset >= full)
            return -ENOSPC;
        if (full - offset < static_cast<off_t>(size))
            size = static_cast<size_t>(full - offset);
    }
    const ssize_t put = pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int fs_fsync(const char *path, int, fuse_file_info *fi)
{
    const std::string name = served_name(path);
    append_log(name, "fsync");
    const fault_set faults = read_faults(name);
    if (unusable(name, faults))
        return -EIO;
    if (faults.fsync_error != 0)
        return -faults.fsync_error;
    if (const int result = faults.fsync_stall ? stall(name) : 0; result < 0)
        return result;
    return fsync(static_cast<int>(fi->fh)) < 0 ? -errno : 0;
}

// Nothing is buffered here, so a close has nothing to push out, unless the
// close is to fail, which the log shows: where the outcome is the same
// either way, the test sees that the fault came.
int fs_flush(const char *path, fuse_file_info *)
{
    const std::string name = served_name(path);
    if (name.empty())
        return 0;
    const fault_set faults = read_faults(name);
    if (unusable(name, faults) || faults.close_error) {
        append_log(name, "close failed");
        return -EIO;
    }
    return 0;
}

int fs_release(const char *, fuse_file_info *fi) { return close(static_cast<int>(fi->fh)) < 0 ? -errno : 0; }

int fs_statfs(const char *, struct statvfs *st) { return statvfs(backing_dir.c_str(), st) < 0 ? -errno : 0; }

int fs_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    if (fi != nullptr)
        return ftruncate(static_cast<int>(fi->fh), size) < 0 ? -errno : 0;
    const std::string name = served_name(path);
    if (name.empty())
        return -ENOENT;
    return truncate(backing_path(name).c_str(), size) < 0 ? -errno : 0;
}

// Behind a write-back cache the kernel keeps the files' times and hands them
// over at a sync.
int fs_utimens(const char *path, const timespec times[2], fuse_file_info *fi)
{
    if (fi != nullptr)
        return futimens(static_cast<int>(fi->fh), times) < 0 ? -errno : 0;
    const std::string name = served_name(path);
    if (name.empty())
        return -ENOENT;
    return utimensat(AT_FDCWD, backing_path(name).c_str(), times, 0) < 0 ? -errno : 0;
}

} // namespace

int main(int argc, char **argv)
{
    write_back = argc == 4 && std::string_view(argv[1]) == "--write-back";
    if (write_back) {
        --argc;
        ++argv;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: faulty_fs [--write-back] BACKING_DIR MOUNTPOINT\n");
        return 2;
    }
    // Absolute, so that the backing files stay reachable whatever the
    // working directory becomes.
    char resolved[PATH_MAX];
    if (realpath(argv[1], resolved) == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    backing_dir = resolved;

    fuse_operations operations{};
    operations.init = fs_init;
    operations.getattr = fs_getattr;
    operations.readdir = fs_readdir;
    operations.open = fs_open;
    operations.read = fs_read;
    operations.write = fs_write;
    operations.fsync = fs_fsync;
    operations.flush = fs_flush;
    operations.release = fs_release;
    operations.statfs = fs_statfs;
    operations.truncate = fs_truncate;
    operations.utimens = fs_utimens;

    // Single-threaded, so that requests are answered in the order they came
    // and a stalled one holds back the rest, as a stalled device does.
    char program[] = "faulty_fs", foreground[] = "-f", single[] = "-s", option[] = "-o";
    char options[] = "fsname=faulty_fs,subtype=faulty_fs";
    char *fuse_argv[] = {program, foreground, single, option, options, argv[2], nullptr};
    return fuse_main(6, fuse_argv, &operations, nullptr);
}
