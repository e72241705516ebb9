// The init of a guest that a real kernel boots under qemu-system, from an
// initramfs that scripts/test-kernels makes: it mounts what the end-to-end
// suite needs, loads the kernel's modules for the disk and its file systems,
// runs the suite (main_test, the same table of cases as on the host and under
// qemu-user) with each build of the tool on tmpfs, ext4, VFAT and a raw
// partition, and then gets ready for a power cut: it patches a file on each
// disk-backed file system and the raw partition, with status 0, writes a
// control that it does not sync on each, and one straight to the raw
// partition's disk that no flush covers, says so and waits for the host to
// stop the machine. The host then reads the disk back.
//
// It reads /guest.conf, lines of:
//   machine NAME            the machine, whose places are guest/NAME/TOOL/FS
//                           in /places.txt (tests/places.txt)
//   disk PATH               the disk, with partitions 1 (ext4), 2 (VFAT), 3 (raw)
//   module PATH             a module to load, in this order
//   tool NAME PATH          a build of the tool (NAME its preset) to run the
//                           suite with
//   foreign NAME PATH       a build that this machine must not run (ENOEXEC)
//   cut PATH                the build that patches before the power cut
//   layout M S C U          the power cut's file: the marker at M in S bytes;
//                           on the raw partition, the control at C and the
//                           unflushed write at U
//   filter NAME ABI         run the suite of tool NAME again under the app
//                           system-call filter of the oldest and the newest
//                           release for ABI, by /tools/app_filter-NAME and
//                           /app_syscalls.txt
// and prints "case NAME: ok" or "case NAME: FAILED" for each case, then
// "markpatch-guest: N passed, M failed" and "markpatch-guest: cut the power".
// /fs.img is an empty VFAT image for the suite's loop and mount cases.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "texts.hpp"

namespace {

int passed = 0;
int failed = 0;

// Prints the case's outcome, and on a failure `why`, on one line.
void report(const std::string &name, bool ok, std::string why = "")
{
    std::replace(why.begin(), why.end(), '\n', ' ');
    printf("case %s: %s%s%s\n", name.c_str(), ok ? "ok" : "FAILED", ok || why.empty() ? "" : ": ", ok ? "" : why.c_str());
    fflush(stdout);
    ++(ok ? passed : failed);
}

std::string error_text() { return strerror(errno); }

// Runs `argv` with `env` added to the environment; returns its wait status.
int run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
        const std::string &output = "")
{
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &entry : env)
            putenv(const_cast<char *>(entry.c_str()));
        if (!output.empty()) {
            const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                _exit(126);
            close(fd);
        }
        std::vector<char *> words;
        for (const std::string &word : argv)
            words.push_back(const_cast<char *>(word.c_str()));
        words.push_back(nullptr);
        // A run that hangs fails its case, well before the host gives up on
        // the guest (scripts/test-kernels).
        alarm(600);
        execv(words[0], words.data());
        _exit(errno == ENOEXEC ? 100 : 127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool exited(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool write_all(const std::string &path, const std::string &content, off_t at = 0)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    const bool ok = fd >= 0 && pwrite(fd, content.data(), content.size(), at) == static_cast<ssize_t>(content.size())
                 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Sets a kernel setting under /proc/sys, which takes no sync.
void set(const char *path, const char *value)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, value, strlen(value)) != static_cast<ssize_t>(strlen(value)))
        report(std::string("setting ") + path, false, error_text());
    if (fd >= 0)
        close(fd);
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void mount_or_report(const char *source, const char *target, const char *type, const char *options)
{
    mkdir(target, 0755);
    if (mount(source, target, type, 0, options) != 0)
        report(std::string("mount ") + type + " on " + target, false, error_text());
}

// The partition `number` of `disk`: a disk whose name ends in a digit puts a
// "p" between.
std::string partition(const std::string &disk, int number)
{
    const bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
    return disk + (digit ? "p" : "") + std::to_string(number);
}

// Where the host looks after the power cut (guest.conf's layout): the
// marker's offset in the file that it finds patched, and in the control,
// which it must find as it was; the file's size; where the raw partition's
// control lies, and its write that no flush covers.
struct cut_layout {
    off_t marker_at = -1;
    off_t file_size = -1;
    off_t control_at = -1;
    off_t unflushed_at = -1;
};

} // namespace

int main()
{
    mount_or_report("proc", "/proc", "proc", "");
    mount_or_report("sysfs", "/sys", "sysfs", "");
    mount_or_report("devtmpfs", "/dev", "devtmpfs", "");
    mount_or_report("devpts", "/dev/pts", "devpts", "");
    mount_or_report("tmpfs", "/tmp", "tmpfs", "");
    // The names that a system's device manager makes for a process's own
    // descriptors.
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    // The kernel's messages would come between the lines.
    set("/proc/sys/kernel/printk", "1\n");

    std::string machine;
    std::string disk;
    std::string cut_tool;
    std::vector<std::pair<std::string, std::string>> tools;
    std::vector<std::pair<std::string, std::string>> foreign;
    std::vector<std::pair<std::string, std::string>> filters;
    cut_layout layout;
    std::ifstream conf("/guest.conf");
    for (std::string line; std::getline(conf, line);) {
        std::istringstream words(line);
        std::string key;
        std::string first;
        std::string second;
        words >> key >> first >> second;
        if (key == "machine") {
            machine = first;
        } else if (key == "disk") {
            disk = first;
        } else if (key == "module") {
            const int fd = open(first.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || syscall(SYS_finit_module, fd, "", 0) != 0)
                report("module " + first, false, error_text());
            if (fd >= 0)
                close(fd);
        } else if (key == "tool") {
            tools.emplace_back(first, second);
        } else if (key == "foreign") {
            foreign.emplace_back(first, second);
        } else if (key == "cut") {
            cut_tool = first;
        } else if (key == "filter") {
            filters.emplace_back(first, second);
        } else if (key == "layout") {
            std::istringstream numbers(line.substr(key.size()));
            numbers >> layout.marker_at >> layout.file_size >> layout.control_at >> layout.unflushed_at;
        } else if (!key.empty()) {
            report("guest.conf line " + line, false, "unknown key " + key);
        }
    }

    report("layout", layout.unflushed_at >= 0 && layout.marker_at + 32 <= layout.file_size,
           "no layout line, or one that does not hold the marker");
    const std::string before_cut = zeros(static_cast<std::size_t>(layout.marker_at)) + hex_digit
                                 + zeros(static_cast<std::size_t>(layout.file_size - layout.marker_at - 32));

    const std::string raw = partition(disk, 3);
    bool appeared = false;
    for (int tries = 0; tries < 300 && !appeared; ++tries) {
        appeared = access(raw.c_str(), F_OK) == 0;
        if (!appeared)
            usleep(100000);
    }
    report("disk " + disk, appeared, appeared ? "" : raw + " did not appear");

    // From here on nothing reaches the disk unless synced: periodic write-back
    // an hour away, and ext4's journal committed as seldom.
    sync();
    set("/proc/sys/vm/dirty_writeback_centisecs", "360000\n");
    set("/proc/sys/vm/dirty_expire_centisecs", "360000\n");
    mount_or_report(partition(disk, 1).c_str(), "/mnt/ext4", "ext4", "commit=3600");
    mount_or_report(partition(disk, 2).c_str(), "/mnt/vfat", "vfat", "");
    mount_or_report("tmpfs", "/mnt/tmpfs", "tmpfs", "");

    // Each file system is a place of the suite's, guest/MACHINE/TOOL/FS,
    // whose lacks places.txt gives; the raw partition to overwrite is
    // tmpfs's.
    const struct {
        const char *where;
        const char *device;
    } places[] = {{"tmpfs", raw.c_str()}, {"ext4", ""}, {"vfat", ""}};
    // Runs the suite with `command` as the tool's command line in `place`,
    // with the tool's standard error a pipe, or a pseudo-terminal where
    // `on_terminal` says so.
    const auto run_suite = [&machine, &disk](const std::string &what, const std::string &name, const auto &place,
                                             const std::vector<std::string> &command, bool on_terminal) {
        const std::string dir = std::string("/mnt/") + place.where;
        // The suite's loop and mount cases take the file system in /fs.img,
        // an empty VFAT, and are pointed at the mounted ext4 and VFAT.
        std::vector<std::string> env{"TMPDIR=" + dir, "MARKPATCH_PLACES=/places.txt",
                                     "MARKPATCH_PLACE=guest/" + machine + "/" + name + "/" + place.where,
                                     "MARKPATCH_FS_IMAGE=/fs.img",
                                     "MARKPATCH_MOUNTED_PARTITIONS=" + partition(disk, 1) + "," + partition(disk, 2)};
        if (*place.device != '\0')
            env.push_back(std::string("MARKPATCH_BLOCK_DEVICE=") + place.device);
        if (on_terminal)
            env.push_back("MARKPATCH_STDERR=terminal");
        std::vector<std::string> argv{"/bin/main_test"};
        argv.insert(argv.end(), command.begin(), command.end());
        const int status = run(argv, env, "/tmp/suite.out");
        // The whole output, each test's start too: a run that hangs shows which.
        const std::string out = read_all("/tmp/suite.out");
        fwrite(out.data(), 1, out.size(), stdout);
        // Each case ran, or is listed as not run here: "N passed, F failed,
        // S skipped, M not run here, of T".
        const std::size_t counts = out.rfind("main_test: ");
        const std::string summary =
            counts == std::string::npos ? "no counts" : out.substr(counts + 11, out.find('\n', counts) - counts - 11);
        long passed = -1;
        long failed_cases = -1;
        long skipped = -1;
        long not_run = -1;
        long of = -2;
        const bool read = sscanf(summary.c_str(), "%ld passed, %ld failed, %ld skipped, %ld not run here, of %ld", &passed,
                                 &failed_cases, &skipped, &not_run, &of)
                       == 5;
        report(what + " on " + place.where + ": " + summary,
               exited(status, 0) && read && passed + failed_cases + skipped + not_run == of,
               "status " + std::to_string(status) + (read && passed + failed_cases + skipped + not_run != of
                                                         ? ", and cases neither run nor listed"
                                                         : ""));
    };
    for (const auto &[name, tool] : tools) {
        for (const auto &place : places)
            run_suite(name, name, place, {tool}, false);
    }

    // Under the app filter of the oldest release and the newest, with
    // standard error a terminal, where the tool tells most and makes the
    // most calls: every call of every case must be one that it allows. The control: statx, which
    // came to the filter in a later release, dies under the oldest's and
    // lives under the newest's.
    std::vector<std::string> releases;
    {
        std::istringstream table(read_all("/app_syscalls.txt"));
        for (std::string line; std::getline(table, line);) {
            if (line.rfind("release ", 0) == 0)
                releases.push_back(line.substr(8, line.find(' ', 8) - 8));
        }
    }
    for (const auto &[name, abi] : filters) {
        const auto tool = std::find_if(tools.begin(), tools.end(), [&](const auto &t) { return t.first == name; });
        const std::string filter = "/tools/app_filter-" + name;
        if (tool == tools.end() || releases.empty()) {
            report("app filter for " + name, false, "no such tool, or no releases in /app_syscalls.txt");
            continue;
        }
        const int dies = run({filter, "/app_syscalls.txt", abi, releases.front(), "--call", "statx"});
        const int lives = run({filter, "/app_syscalls.txt", abi, releases.back(), "--call", "statx"});
        report("statx under the " + abi + " app filter of " + releases.front() + " and " + releases.back(),
               WIFSIGNALED(dies) && WTERMSIG(dies) == SIGSYS && exited(lives, 0),
               "wait statuses " + std::to_string(dies) + " and " + std::to_string(lives));
        for (const std::string &release : {releases.front(), releases.back()}) {
            run_suite(name + " at a terminal under the " + abi + " app filter of " + release, name, places[0],
                      {filter, "/app_syscalls.txt", abi, release, tool->second}, true);
        }
    }

    for (const auto &[name, tool] : foreign) {
        const int status = run({tool, "/nonexistent"});
        report(name + " is not run here", exited(status, 100), "exec said " + std::to_string(status));
    }

    // The power cut: a patch with status 0 on each disk, then a control that
    // is never synced. The raw partition is held open from before the patch
    // on: its last close would write out what the tool left unsynced, and
    // the control too.
    const int held = open(raw.c_str(), O_WRONLY);
    report("held open: " + raw, held >= 0, error_text());
    // A progress line where the marker straddles a block.
    const off_t in_block = layout.marker_at % 256;
    const std::string expected_out = (in_block > 256 - 32 ? "find 1st " + std::to_string(256 - in_block) + "\n" : "")
                                   + "found: " + std::to_string(layout.marker_at) + "\n";
    const std::string targets[] = {"/mnt/ext4/cut.bin", "/mnt/vfat/cut.bin", raw};
    for (const std::string &target : targets) {
        const bool ready = write_all(target, before_cut)
                        && (target == raw ? write_all(raw, zeros(before_cut.size()), layout.control_at)
                                          : write_all(target.substr(0, target.size() - 7) + "ctl.bin", before_cut));
        if (!ready)
            report("ready for the power cut: " + target, false, error_text());
    }
    sync();
    for (const std::string &target : targets) {
        const int status = run({cut_tool, target}, {}, "/tmp/cut.out");
        const std::string out = read_all("/tmp/cut.out");
        report("patched before the power cut: " + target, exited(status, 0) && out == expected_out,
               "status " + std::to_string(status) + ", output " + out);
    }
    // Each control and the unflushed write read back before the cut, as the
    // host asks: where the disk afterwards holds the old bytes, that shows
    // the power cut lost them, not that they were never written.
    const auto written_back = [](int fd, const void *bytes, std::size_t size, off_t at) {
        std::string back(size, '\0');
        return pwrite(fd, bytes, size, at) == static_cast<ssize_t>(size)
            && pread(fd, back.data(), size, at) == static_cast<ssize_t>(size) && std::memcmp(back.data(), bytes, size) == 0;
    };
    for (const std::string &target : {std::string("/mnt/ext4/ctl.bin"), std::string("/mnt/vfat/ctl.bin")}) {
        const int fd = open(target.c_str(), O_RDWR);
        const bool written = fd >= 0 && written_back(fd, word_run.data(), word_run.size(), layout.marker_at);
        if (fd >= 0)
            close(fd);
        report("unsynced control, read back: " + target, written, error_text());
    }
    // Read back through a descriptor of its own, which stays open: the raw
    // partition's last close would write out the control.
    char raw_control[32] = {};
    const int raw_reader = open(raw.c_str(), O_RDONLY);
    const off_t control_at = layout.control_at + layout.marker_at;
    report("unsynced control, read back: " + raw,
           held >= 0 && raw_reader >= 0 && pwrite(held, word_run.data(), sizeof raw_control, control_at) == 32
               && pread(raw_reader, raw_control, sizeof raw_control, control_at) == 32
               && std::memcmp(raw_control, word_run.data(), sizeof raw_control) == 0,
           error_text());
    // A write that reaches the disk, past the page cache, with no flush
    // after it: the host knows whether the disk's cache loses it. Read back
    // past the page cache too.
    auto *const blocks = static_cast<char *>(std::aligned_alloc(4096, 8192));
    const int direct = open(raw.c_str(), O_RDWR | O_DIRECT);
    const bool direct_written = blocks != nullptr && direct >= 0 && std::memset(blocks, 'D', 4096) == blocks
                             && pwrite(direct, blocks, 4096, layout.unflushed_at) == 4096
                             && pread(direct, blocks + 4096, 4096, layout.unflushed_at) == 4096
                             && std::memcmp(blocks, blocks + 4096, 4096) == 0;
    report("unflushed write, read back: " + raw, direct_written, error_text());

    printf("markpatch-guest: %d passed, %d failed\nmarkpatch-guest: cut the power\n", passed, failed);
    fflush(stdout);
    for (;;)
        pause();
}
