// End-to-end cases: the files that the tool refuses, unread, and those that
// it patches all the same.

#include "main_test.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace end_to_end;

namespace {

// ---------------------------------------------------------------------------
// Files that cannot be patched.

TEST_F(tool_test, missing_file_is_not_created)
{
    expect_not_opened(run_tool({dir / "missing"}, dir), "[Nn]o such file");
    expect_not_opened(run_tool({"-r", dir / "missing"}, dir), "[Nn]o such file");
    EXPECT_TRUE(fs::is_empty(dir));
}

// A name that holds the terminal's own commands (here: retitle the window)
// is shown, not obeyed: its control characters come as \xHH.
TEST_F(tool_test, name_with_control_characters_is_shown_not_obeyed)
{
    // Each name as given, and as a terminal is shown it. (No newline in
    // them: the emulator's log of the run's calls, which the syscall audit
    // reads a line a call, would break the call in two.)
    const std::pair<std::string, std::string> names[] = {
        {"a\x1b]0;title\x07" "b", "a\\x1b]0;title\\x07b"}, // retitles the window
        {"c\xc2\x9b" "2J", "c\\xc2\\x9b2J"},             // U+009B, a C1 control that clears the screen
        {"d\x9b" "2J", "d\\x9b2J"},                      // the same control in a terminal of 8-bit code
        {"e\\x1b", "e\\\\x1b"},                        // a backslash, which would make it read as the first
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},      // UTF-8 that is shown as it is
    };
    for (const auto &[name, shown] : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        const run_result run = run_tool({name}, dir);
        EXPECT_EQ(run.out, "no file\n");
        EXPECT_EQ(run.status, 1);
        std::string pattern;
        for (const char c : shown) {
            if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
                pattern += '\\';
            pattern += c;
        }
        expect_told(run, "^markpatch: " + pattern + ": [^\r\n]*[Nn]o such file[^\r\n]*\r\n$");
    }
}

TEST_F(tool_test, directory_is_not_opened)
{
    fs::create_directory(dir / "sub");
    expect_not_opened(run_tool({dir / "sub"}, dir), "directory");
}

// Makes `path` unwritable even for root, where permission bits do not stop a
// write. Returns false when the file system cannot do it.
bool set_immutable(const fs::path &path, bool on)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
}

TEST_F(tool_test, read_only_file_is_not_opened)
{
    const fs::path file = dir / "file.bin";
    const std::string original = hex_digit + zeros(100);
    write_file(file, original);
    if (geteuid() == 0) {
        ASSERT_TRUE(set_immutable(file, true)) << "running as root, and the file system cannot make " << file
                                               << " immutable";
    } else {
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    const run_result run = run_tool({file}, dir);

    if (geteuid() == 0)
        set_immutable(file, false);
    expect_not_opened(run, "[Pp]ermission denied|[Oo]peration not permitted");
    EXPECT_EQ(read_file(file), original);
}

// A FIFO, opened for reading and writing, would never see an end of file:
// the tool must refuse it rather than wait.

TEST_F(tool_test, fifo_is_refused)
{
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    expect_not_opened(run_tool({fifo}, dir, {.limit_seconds = blocking_limit_seconds}), "FIFO");
    expect_not_opened(run_tool({"-r", fifo}, dir, {.limit_seconds = blocking_limit_seconds}), "FIFO");
}

// A pipe is refused before a byte is taken from it: what was written into it
// is all still there afterwards.
TEST_F(tool_test, pipe_is_refused_and_left_unread)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string content = hex_digit + zeros(100);
    ASSERT_EQ(write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(ends[1]);

    const run_result run = run_tool({"/dev/stdin"}, dir, {.input = ends[0], .limit_seconds = blocking_limit_seconds});

    expect_not_opened(run, "FIFO|pipe");
    std::string left(content.size() + 1, '\0');
    const ssize_t got = read(ends[0], left.data(), left.size());
    close(ends[0]);
    ASSERT_GE(got, 0);
    left.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(left, content);
}

// Character devices are refused at once, in both modes: an endless one would
// otherwise be read forever, and /dev/null is no empty file to patch.
TEST_F(tool_test, character_devices_are_refused)
{
    for (const char *device : {"/dev/zero", "/dev/urandom", "/dev/null"}) {
        SCOPED_TRACE(device);
        expect_not_opened(run_tool({device}, dir, {.limit_seconds = blocking_limit_seconds}), "character device");
        expect_not_opened(run_tool({"-r", device}, dir, {.limit_seconds = blocking_limit_seconds}), "character device");
    }
}

// A terminal, here the far end of a pseudo-terminal, is a character device too.
TEST_F(tool_test, terminal_is_refused)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    expect_not_opened(run_tool({terminal}, dir, {.limit_seconds = blocking_limit_seconds}), "character device");
    close(master);
}

TEST_F(tool_test, socket_is_refused)
{
    const fs::path path = dir / "socket";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    expect_not_opened(run_tool({path}, dir, {.limit_seconds = blocking_limit_seconds}), "socket");
    close(listener);
}

// A FIFO whose writer is blocked in its open: opening the FIFO would release
// the writer, which then dies of SIGPIPE once the tool closes it. The tool
// must not open it at all.
TEST_F(tool_test, fifo_writer_is_left_waiting)
{
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The test opens the FIFO itself only once this file exists: a writer
    // that finds it missing when its open returns was released by the tool,
    // however slowly either of them ran.
    const fs::path test_opens = dir / "test_opens";
    int about_to_open[2];
    ASSERT_EQ(pipe(about_to_open), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(about_to_open[0]);
        if (write(about_to_open[1], "w", 1) != 1)
            _exit(1);
        const int fd = open(fifo.c_str(), O_WRONLY);
        _exit(fd < 0 ? 1 : access(test_opens.c_str(), F_OK) == 0 ? 0 : 2);
    }
    close(about_to_open[1]);
    // The writer is waiting in its open once it sleeps after saying so.
    char said = 0;
    ASSERT_EQ(read(about_to_open[0], &said, 1), 1);
    close(about_to_open[0]);
    const fs::path writer_stat = "/proc/" + std::to_string(writer) + "/stat";
    bool waiting = false;
    for (int tries = 0; tries < 2000 && !waiting; ++tries) {
        const std::string stat_line = read_file(writer_stat);
        const std::size_t after_name = stat_line.rfind(") ");
        waiting = after_name != std::string::npos && stat_line.compare(after_name + 2, 1, "S") == 0;
        if (!waiting)
            usleep(10000);
    }
    ASSERT_TRUE(waiting) << "the writer never waited in its open";

    expect_not_opened(run_tool({fifo}, dir, {.limit_seconds = blocking_limit_seconds}), "FIFO");

    write_file(test_opens, "");
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    close(reader);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the tool's open released the FIFO's writer";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer ended with " << status;
}

// Files that the kernel serves from its own state are refused unread. As
// root the tool could open them all; /proc/kmsg would be drained of the
// system log's messages, then block for good. Each row takes the first of its
// files that this suite may open for reading and writing: one that is there
// already, or, where the row names a file system type, one in a fresh mount
// of that type, which the suite must be able to open for reading and writing
// itself. mqueue's file is a message queue that the row makes; functionfs's,
// the endpoint of a USB function that the row makes in configfs, as the
// platform's USB daemon does. The other types of the tool's table need
// modules, firmware, records, pinned objects, connections, hardware or a
// security module that a test machine seldom has, and a kernel locked down
// as this one is opens no debugfs file for writing: the fault library fakes
// each type (file_system_types below).
struct kernel_file_case {
    const char *name;
    std::vector<const char *> paths; // relative to the mount, where there is one
    const char *type = nullptr;
    const char *options = "";
};

std::ostream &operator<<(std::ostream &os, const kernel_file_case &c) { return os << c.name; }

class kernel_file_test : public tool_test, public testing::WithParamInterface<kernel_file_case> {};

TEST_P(kernel_file_test, is_refused_unread)
{
    const kernel_file_case &c = GetParam();
    const fs::path mount_point = dir / "kernel";
    std::vector<std::string> paths(c.paths.begin(), c.paths.end());
    // functionfs serves a USB gadget's function that configfs made, by its
    // name: as the platform's USB daemon (adbd) has it.
    const fs::path config = dir / "config";
    const fs::path gadget = config / "usb_gadget" / "markpatch_test";
    const bool usb_function = c.type != nullptr && std::string_view(c.type) == "functionfs";
    if (usb_function) {
        ASSERT_TRUE(mount_here("none", config, "configfs")) << "configfs: " << strerror(errno);
        for (const fs::path &made : {gadget, gadget / "functions" / "ffs.markpatch_test"}) {
            ASSERT_EQ(mkdir(made.c_str(), 0755), 0) << made << ": " << strerror(errno);
            at_end([made] { rmdir(made.c_str()); });
        }
    }
    if (c.type != nullptr) {
        ASSERT_TRUE(mount_here(usb_function ? "markpatch_test" : c.type, mount_point, c.type, c.options))
            << c.type << ": " << strerror(errno);
        for (std::string &path : paths)
            path = (mount_point / path).string();
        if (std::string_view(c.type) == "mqueue") {
            // Every mount of mqueue in an IPC namespace shows the same
            // queues: one of this suite's own, which a suite beside it does
            // not remove.
            paths.front() += "_" + std::to_string(getpid());
            close(open(paths.front().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
            at_end([queue = paths.front()] { unlink(queue.c_str()); });
        }
    }
    // A fresh mount's file is on that mount, and opens for reading and
    // writing here: so only the tool's own check can keep it from opening.
    struct stat mounted {};
    ASSERT_TRUE(c.type == nullptr || stat(mount_point.c_str(), &mounted) == 0);
    const auto path = std::find_if(paths.begin(), paths.end(), [&](const std::string &p) {
        if (c.type == nullptr)
            return access(p.c_str(), R_OK | W_OK) == 0;
        struct stat file {};
        const int fd = open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        const bool usable = fd >= 0 && fstat(fd, &file) == 0 && file.st_dev == mounted.st_dev;
        if (fd >= 0)
            close(fd);
        return usable;
    });
    if (path != paths.end()) {
        // Named by its file system's type.
        const std::string type = c.type != nullptr ? c.type : path->starts_with("/proc/") ? "proc" : "sysfs";
        const std::string why = "kernel's interfaces \\(" + type + "\\)";
        expect_not_opened(run_tool({*path}, dir, {.limit_seconds = blocking_limit_seconds}), why);
        expect_not_opened(run_tool({"-r", *path}, dir, {.limit_seconds = blocking_limit_seconds}), why);
    }
    ASSERT_NE(path, paths.end()) << "none of this row's files may be opened for reading and writing here";
}

INSTANTIATE_TEST_SUITE_P(
    kernel_state, kernel_file_test,
    testing::Values(kernel_file_case{"process_memory", {"/proc/self/mem"}},
                    kernel_file_case{"kernel_log", {"/proc/kmsg"}},
                    kernel_file_case{"sysfs", {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state"}},
                    kernel_file_case{"cgroup_mount", {"cgroup.procs"}, "cgroup", "none,name=markpatch_test"},
                    kernel_file_case{"cgroup2_mount", {"cgroup.procs"}, "cgroup2"},
                    kernel_file_case{"tracefs_mount", {"tracing_on", "tracing_thresh"}, "tracefs"},
                    kernel_file_case{"securityfs_mount", {"lockdown", "ima/policy"}, "securityfs"},
                    kernel_file_case{"binfmt_misc_mount", {"status"}, "binfmt_misc"},
                    kernel_file_case{"mqueue_mount", {"markpatch_test"}, "mqueue"},
                    // ep0 of a function that no daemon has set up: a read would wait for its events.
                    kernel_file_case{"functionfs_gadget", {"ep0"}, "functionfs"}),
    [](const testing::TestParamInfo<kernel_file_case> &p) { return std::string(p.param.name); });

// Standard output or error that is the file itself: the tool's own lines
// would land in it, so it is refused, and says nothing where the line would
// land in the file.
struct own_output_case {
    const char *name;
    int descriptor;   // 1 or 2: the one opened on the file
    int flags;        // how it is opened there
    bool by_its_name; // the tool is given /dev/stdout or /dev/stderr for the file
    std::string out;
    const char *told; // on standard error, where that is a terminal
};

std::ostream &operator<<(std::ostream &os, const own_output_case &c) { return os << c.name; }

class own_output_test : public tool_test, public testing::WithParamInterface<own_output_case> {};

TEST_P(own_output_test, file_is_refused_untouched)
{
    const own_output_case &c = GetParam();
    const fs::path file = dir / "img";
    // Its first five bytes end the first block, so that a run would print a
    // progress line before the result line.
    const std::string content = zeros(251) + head(hex_digit, 5) + zeros(144) + hex_digit + zeros(168);
    write_file(file, content);
    const int fd = open(file.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    const std::string name = !c.by_its_name ? file.string() : c.descriptor == 1 ? "/dev/stdout" : "/dev/stderr";

    run_options options{.limit_seconds = blocking_limit_seconds};
    (c.descriptor == 1 ? options.output : options.error_output) = fd;
    const run_result run = run_tool({name}, dir, options);
    close(fd);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    expect_told(run, c.told);
    EXPECT_TRUE(read_file(file) == content) << difference(content, read_file(file));
}

INSTANTIATE_TEST_SUITE_P(
    descriptors, own_output_test,
    testing::Values(own_output_case{"stdout_appends_to_it", 1, O_WRONLY | O_APPEND, false, "", "own.*output"},
                    own_output_case{"stdout_reads_and_writes_it", 1, O_RDWR, true, "", "own.*output"},
                    // Standard error is the file, and no terminal: nothing is told.
                    own_output_case{"stderr_appends_to_it", 2, O_WRONLY | O_APPEND, false, "no file\n", ""},
                    own_output_case{"stderr_reads_and_writes_it", 2, O_RDWR, true, "no file\n", ""}),
    [](const testing::TestParamInfo<own_output_case> &p) { return std::string(p.param.name); });

// The output of a command, without its last newline; empty if it failed.
std::string command_output(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    std::string out;
    char chunk[256];
    for (size_t got = 0; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, got);
    if (pclose(pipe) != 0)
        return "";
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A block device is patched in place, as a regular file is, unless the
// kernel says that it is read-only (here: BLKROSET, as a card's write-protect
// switch does): then it is refused before a byte is read, as a read-only file
// is, not after a read up to the occurrence. The device is a loop device over
// a file, or the one that MARKPATCH_BLOCK_DEVICE names (a real disk's spare
// partition, whose first bytes the test overwrites).
struct device_case {
    const char *name;
    bool read_only;
    std::string out;
    int status;
    const char *told;
};

std::ostream &operator<<(std::ostream &os, const device_case &c) { return os << c.name; }

class block_device_test : public tool_test, public testing::WithParamInterface<device_case> {};

TEST_P(block_device_test, is_patched_unless_read_only)
{
    const device_case &c = GetParam();
    const std::string content = zeros(4096 - 6) + hex_digit + zeros(8192 - 4096 - 26);
    const char *given = std::getenv("MARKPATCH_BLOCK_DEVICE");
    std::string device = given != nullptr ? given : "";
    if (device.empty()) {
        write_file(dir / "disk.img", content);
        std::string why;
        device = attach_loop(dir / "disk.img", false, why);
        ASSERT_FALSE(device.empty()) << why;
    } else {
        write_file(device, content);
    }
    int read_only = c.read_only ? 1 : 0;
    const int fd = open(device.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << device;
    EXPECT_EQ(ioctl(fd, BLKROSET, &read_only), 0) << device;

    const run_result run = run_tool({device}, dir);

    read_only = 0;
    EXPECT_EQ(ioctl(fd, BLKROSET, &read_only), 0) << device;
    close(fd);
    const std::string after = read_file_head(device, content.size());
    if (given == nullptr) {
        EXPECT_TRUE(detach_loop(device)) << device;
    }
    EXPECT_EQ(run.out, c.out);
    expect_told(run, c.told);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(after == (c.status == 0 ? patched(content, 4096 - 6, word_run) : content))
        << difference(content, after);
}

INSTANTIATE_TEST_SUITE_P(devices, block_device_test,
                         testing::Values(device_case{"writable", false, progress(6) + found(4096 - 6), 0, ""},
                                         device_case{"read_only", true, "no file\n", 1, "read-only"}),
                         [](const testing::TestParamInfo<device_case> &p) { return std::string(p.param.name); });

// A file on a file system mounted read-only opens for reading only: refused
// unread, and unchanged.
TEST_F(tool_test, read_only_mount_is_refused)
{
    const fs::path mount_point = dir / "ro";
    fs::create_directory(mount_point);
    ASSERT_EQ(mount("markpatch-test", mount_point.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    const std::string content = zeros(300) + hex_digit + zeros(100);
    write_file(mount_point / "file.bin", content);
    const bool remounted = mount("", mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;

    const run_result run = remounted ? run_tool({mount_point / "file.bin"}, dir) : run_result{};

    const std::string after = read_file(mount_point / "file.bin");
    umount2(mount_point.c_str(), MNT_DETACH);
    ASSERT_TRUE(remounted) << strerror(errno);
    expect_not_opened(run, "[Rr]ead-only file system");
    EXPECT_TRUE(after == content);
}

// A file system keeps its own copy of the blocks of its device, and writes
// it back over whatever was written to the device under it: the patch would
// be torn or lost after status 0. So a block device that a mounted file
// system holds is refused, and so is a file that a loop device serves,
// mounted or not, also by another name than the one it was attached by, and
// where the loop devices cannot be asked for want of descriptors, before a
// byte is read. The image is a file system over a loop device, ext4 with
// 1 KiB blocks, or where there is no mkfs.ext4 the VFAT image that
// MARKPATCH_FS_IMAGE names, and a file in it holds the text. It is another's and
// the tool runs without CAP_LEASE, so that the loop device's own hold on the
// image, which the read lease would see (open_holder_test), does not refuse
// it first: here the list of loop devices or the exclusive open must.
enum class loop_or_mount {
    device_of_mount,
    file_behind_mounted_loop,
    file_behind_loop,
    link_whose_first_name_is_gone,
    too_few_descriptors
};

std::ostream &operator<<(std::ostream &os, loop_or_mount h)
{
    switch (h) {
    case loop_or_mount::device_of_mount: return os << "device_of_mount";
    case loop_or_mount::file_behind_mounted_loop: return os << "file_behind_mounted_loop";
    case loop_or_mount::file_behind_loop: return os << "file_behind_loop";
    case loop_or_mount::link_whose_first_name_is_gone: return os << "link_whose_first_name_is_gone";
    case loop_or_mount::too_few_descriptors: return os << "too_few_descriptors";
    }
    return os;
}

class loop_or_mount_test : public tool_test, public testing::WithParamInterface<loop_or_mount> {};

// Whether `image` holds `content`, which holds `text` once: looked for by
// that text, since a search led by its thousand zeros through an image that
// is mostly zeros compares at nearly every byte, seconds under emulation.
bool holds(const std::string &image, const std::string &content, const std::string &text = hex_digit)
{
    const std::size_t text_at = content.find(text);
    for (std::size_t at = image.find(text); at != std::string::npos; at = image.find(text, at + 1))
        if (at >= text_at && image.compare(at - text_at, content.size(), content) == 0)
            return true;
    return false;
}

TEST_P(loop_or_mount_test, is_refused_unread)
{
    const fs::path image = dir / "fs.img";
    const fs::path mount_point = dir / "m";
    const char *given = std::getenv("MARKPATCH_FS_IMAGE");
    if (given != nullptr) {
        write_file(image, read_file(given));
    } else {
        const int fd = open(image.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
        ASSERT_NE(command_output("mkfs.ext4 -q -F -b 1024 " + image.string() + " 2>&1 && echo made").find("made"),
                  std::string::npos)
            << "mkfs.ext4 could not make a file system";
    }
    ASSERT_EQ(chown(image.c_str(), 65534, 65534), 0) << strerror(errno);
    std::string why;
    const std::string device = attach_loop(image, false, why);
    ASSERT_FALSE(device.empty()) << why;
    fs::create_directory(mount_point);
    const bool mounted = mount(device.c_str(), mount_point.c_str(), given != nullptr ? "vfat" : "ext4", 0, nullptr) == 0;
    const std::string content = zeros(1000) + hex_digit + zeros(8192 - 1032);
    run_result run{};
    // The loop device's first name gone, the file keeps a second.
    const fs::path link = dir / "link.img";
    if (mounted) {
        stop_point("mounted");
        write_file(mount_point / "f", content);
        sync();
        if (GetParam() == loop_or_mount::file_behind_loop)
            umount2(mount_point.c_str(), 0);
        fs::path target = image;
        if (GetParam() == loop_or_mount::link_whose_first_name_is_gone) {
            fs::create_hard_link(image, link);
            fs::remove(image);
            target = link;
        }
        // One descriptor for the tool beside 0, 1 and 2: the list of loop
        // devices; none for a loop device while the list is open.
        const run_options options{
            .descriptor_limit = GetParam() == loop_or_mount::too_few_descriptors ? 4 : RLIM_INFINITY,
            .without_lease = true};
        run = run_tool({GetParam() == loop_or_mount::device_of_mount ? device : target.string()}, dir, options);
        if (GetParam() != loop_or_mount::file_behind_loop)
            umount2(mount_point.c_str(), 0);
        if (GetParam() == loop_or_mount::link_whose_first_name_is_gone)
            fs::rename(link, image);
    }
    EXPECT_TRUE(detach_loop(device)) << device;
    ASSERT_TRUE(mounted) << strerror(errno);

    // What to do: unmount the file system, or detach the loop device that
    // it names; where the loop devices could not be asked, that they may.
    expect_not_opened(run, GetParam() == loop_or_mount::device_of_mount       ? "unmount"
                         : GetParam() == loop_or_mount::too_few_descriptors ? "loop device"
                                                                            : "loop[0-9]+.*detach");
    const std::string bytes = read_file(image);
    EXPECT_TRUE(holds(bytes, content)) << "the file in the file system lost its text";
    EXPECT_EQ(bytes.find(word_run), std::string::npos) << "the replacement reached the image";
}

INSTANTIATE_TEST_SUITE_P(holders, loop_or_mount_test,
                         testing::Values(loop_or_mount::device_of_mount, loop_or_mount::file_behind_mounted_loop,
                                         loop_or_mount::file_behind_loop, loop_or_mount::link_whose_first_name_is_gone,
                                         loop_or_mount::too_few_descriptors),
                         [](const testing::TestParamInfo<loop_or_mount> &p) {
                             std::ostringstream name;
                             name << p.param;
                             return name.str();
                         });

// The partitions of the place's own disk that its mounted file systems
// hold (MARKPATCH_MOUNTED_PARTITIONS, separated by commas): refused, as
// the exclusive open fails.
TEST_F(tool_test, mounted_partitions_are_refused)
{
    const char *given = std::getenv("MARKPATCH_MOUNTED_PARTITIONS");
    ASSERT_NE(given, nullptr) << "MARKPATCH_MOUNTED_PARTITIONS is not set";
    std::istringstream partitions(given);
    int refused = 0;
    for (std::string partition; std::getline(partitions, partition, ',');) {
        SCOPED_TRACE(partition);
        expect_not_opened(run_tool({partition}, dir, {.limit_seconds = blocking_limit_seconds}), "unmount");
        ++refused;
    }
    EXPECT_GT(refused, 0);
}

// Watches `path` for reads and writes (inotify: qemu-user, which runs this
// suite for the device builds, carries no fanotify out).
int watch_access(const fs::path &path)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, path.c_str(), IN_ACCESS | IN_MODIFY) < 0) {
        close(watch);
        return -1;
    }
    return watch;
}

// Whether anyone read or wrote the watched file since the last call.
bool accessed(int watch)
{
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (read(watch, events, sizeof events) > 0)
        any = true;
    return any;
}

// Another program that holds a file open for writing keeps its own copy of
// the file's blocks and writes it back over the patch: a virtual machine
// whose disk the file is, the FUSE server of a file system in it, a loop
// device, or any other writer. Each is refused before the tool reads a byte
// of the file, which stays as it was; let go, the same file is patched. A
// program that holds the file open only to read it is no reason to refuse,
// and where the kernel cannot tell of the writers (the tool without
// CAP_LEASE, on another's file), the file is patched as before. The loop
// device of 0 sectors (over a file shorter than a sector), which
// /proc/partitions leaves out, is read-only, so that only the list of loop
// devices can tell, also where there is no /sys; the overlay's loop device
// was attached by the merged name, and the tool is given the upper file's
// own, so that only the file's writers can tell. Not seen, as the holder
// has another inode than the one that the tool is given, and so not here: a
// FUSE view of the file's directory (bindfs; the platform's /sdcard over
// /data/media), and an overlay's merged name where the holder opened the
// upper file by its own.
enum class open_holder {
    writer,
    reader,
    writer_unseen_without_lease,
    qemu,
    fuse2fs,
    zero_sector_loop,
    zero_sector_loop_without_sys,
    overlay_loop
};

std::ostream &operator<<(std::ostream &os, open_holder h)
{
    switch (h) {
    case open_holder::writer: return os << "writer";
    case open_holder::reader: return os << "reader";
    case open_holder::writer_unseen_without_lease: return os << "writer_unseen_without_lease";
    case open_holder::qemu: return os << "qemu";
    case open_holder::fuse2fs: return os << "fuse2fs";
    case open_holder::zero_sector_loop: return os << "zero_sector_loop";
    case open_holder::zero_sector_loop_without_sys: return os << "zero_sector_loop_without_sys";
    case open_holder::overlay_loop: return os << "overlay_loop";
    }
    return os;
}

class open_holder_test : public tool_test, public testing::WithParamInterface<open_holder> {
protected:
    void SetUp() override
    {
        tool_test::SetUp();
        at_end([this] { release(); });
    }

    // Lets the file go: the holder ends, or the loop device is detached.
    void release()
    {
        if (held >= 0) {
            close(held);
            held = -1;
        }
        if (holder_pid > 0) {
            // A daemon is not this process's child: it is gone, and holds
            // no file any more, once its last thread has ended, which its
            // pidfd tells.
            const int process = static_cast<int>(syscall(SYS_pidfd_open, holder_pid, 0));
            // A FUSE server writes its cache out and ends once unmounted.
            if (server_mount.empty() || umount2(server_mount.c_str(), 0) != 0)
                kill(holder_pid, SIGKILL);
            int status = 0;
            if (waitpid(holder_pid, &status, 0) < 0 && process >= 0) {
                pollfd ended{process, POLLIN, 0};
                EXPECT_EQ(poll(&ended, 1, 10000), 1) << "the holder did not end";
            }
            if (process >= 0)
                close(process);
            holder_pid = -1;
        }
        if (!loop.empty()) {
            EXPECT_TRUE(detach_loop(loop)) << loop;
            loop.clear();
        }
    }

    // Starts `argv` as the holder.
    void start_holder(const std::vector<std::string> &argv)
    {
        holder_pid = fork();
        if (holder_pid == 0) {
            std::vector<char *> words;
            for (const std::string &word : argv)
                words.push_back(const_cast<char *>(word.c_str()));
            words.push_back(nullptr);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            execvp(words[0], words.data());
            _exit(127);
        }
    }

    // Whether the holder has `file` open, for writing if asked, by its
    // descriptors, within a few seconds: qemu looks at an image read-only
    // before it opens it to be written.
    bool holder_has_open(const fs::path &file, bool for_writing) const
    {
        const fs::path process = "/proc/" + std::to_string(holder_pid);
        for (int tries = 0; tries < 1000; ++tries) {
            std::error_code error;
            for (const auto &entry : fs::directory_iterator(process / "fd", error)) {
                if (!fs::equivalent(entry.path(), file, error))
                    continue;
                // "flags:\t0100002": the open's flags, in octal.
                const std::string info = read_file(process / "fdinfo" / entry.path().filename());
                const std::size_t at = info.find("flags:");
                const unsigned long flags =
                    at == std::string::npos ? 0 : std::strtoul(info.c_str() + at + 6, nullptr, 8);
                if (!for_writing || (flags & O_ACCMODE) != O_RDONLY)
                    return true;
            }
            usleep(10000);
        }
        return false;
    }

    pid_t holder_pid = -1;
    int held = -1; // a descriptor of the case's own, held until the holder is let go
    std::string loop;
    fs::path server_mount; // a FUSE server's, which ends with its unmount
};

TEST_P(open_holder_test, is_refused_unread_and_patched_once_let_go)
{
    const open_holder h = GetParam();
    const std::string content = zeros(4090) + hex_digit + zeros(10000);
    fs::path file = dir / "disk.img";
    switch (h) {
    case open_holder::writer:
    case open_holder::reader:
    case open_holder::writer_unseen_without_lease:
        write_file(file, content);
        // Another's file, whose lease only CAP_LEASE could take.
        if (h == open_holder::writer_unseen_without_lease) {
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0) << strerror(errno);
        }
        holder_pid = fork();
        if (holder_pid == 0) {
            if (open(file.c_str(), h == open_holder::reader ? O_RDONLY : O_RDWR) >= 0)
                pause();
            _exit(1);
        }
        ASSERT_TRUE(holder_has_open(file, h != open_holder::reader)) << "the holder never opened " << file;
        break;
    case open_holder::qemu: {
        write_file(file, content);
        // Stopped before its first instruction (-S): only its hold on the
        // image counts. As a daemon, it leaves its first process once its
        // devices are made, which read the image; after that it is idle.
        const fs::path pid_file = dir / "qemu.pid";
        start_holder({"qemu-system-x86_64", "-M", "pc", "-S", "-nodefaults", "-display", "none", "-monitor", "none",
                      "-daemonize", "-pidfile", pid_file.string(), "-drive",
                      "file=" + file.string() + ",format=raw,if=virtio"});
        int status = 0;
        ASSERT_EQ(waitpid(holder_pid, &status, 0), holder_pid);
        holder_pid = -1;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "qemu did not start: " << status;
        holder_pid = static_cast<pid_t>(std::strtol(read_file(pid_file).c_str(), nullptr, 10));
        ASSERT_GT(holder_pid, 0) << "no process in " << pid_file;
        ASSERT_TRUE(holder_has_open(file, true)) << "qemu never opened " << file << " to write it";
        stop_point("held by qemu");
        break;
    }
    case open_holder::fuse2fs: {
        {
            const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
            close(fd);
        }
        ASSERT_NE(command_output("mkfs.ext4 -q -F -b 1024 " + file.string() + " 2>&1 && echo made").find("made"),
                  std::string::npos);
        server_mount = dir / "m";
        fs::create_directory(server_mount);
        struct stat outer {};
        ASSERT_EQ(stat(dir.c_str(), &outer), 0);
        start_holder({"fuse2fs", "-f", file.string(), server_mount.string()});
        struct stat inner {};
        for (int tries = 0; tries < 1000 && (stat(server_mount.c_str(), &inner) != 0 || inner.st_dev == outer.st_dev);
             ++tries)
            usleep(10000);
        ASSERT_NE(inner.st_dev, outer.st_dev) << "fuse2fs did not mount " << file;
        // Written and synced through a descriptor held until the server is
        // let go: no request of the case's own is left for it meanwhile,
        // which would have it write the image while the tool runs.
        held = open((server_mount / "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(held, 0) << strerror(errno);
        ASSERT_EQ(write(held, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ASSERT_EQ(fsync(held), 0) << strerror(errno);
        break;
    }
    case open_holder::zero_sector_loop:
    case open_holder::zero_sector_loop_without_sys: {
        write_file(file, zeros(10) + hex_digit + zeros(58));
        std::string why;
        loop = attach_loop(file, true, why);
        ASSERT_FALSE(loop.empty()) << why;
        break;
    }
    case open_holder::overlay_loop: {
        const fs::path base = dir / "overlay";
        ASSERT_TRUE(mount_here("markpatch-test", base, "tmpfs", "size=1m")) << strerror(errno);
        for (const char *sub : {"lower", "upper", "work"})
            fs::create_directory(base / sub);
        ASSERT_TRUE(mount_here("overlay", base / "merged", "overlay",
                               "lowerdir=" + (base / "lower").string() + ",upperdir=" + (base / "upper").string()
                                   + ",workdir=" + (base / "work").string()))
            << strerror(errno);
        write_file(base / "merged" / "disk.img", content);
        std::string why;
        loop = attach_loop(base / "merged" / "disk.img", false, why);
        ASSERT_FALSE(loop.empty()) << why;
        file = base / "upper" / "disk.img";
        break;
    }
    }
    const std::string before = read_file(file);
    const int watch = watch_access(file);
    ASSERT_GE(watch, 0) << strerror(errno);
    static_cast<void>(accessed(watch)); // what came before the run
    // The holders are idle meanwhile: a read or a write is the tool's.
    const run_result held_run = run_tool({file}, dir,
                                         {.limit_seconds = blocking_limit_seconds,
                                          .without_lease = h == open_holder::writer_unseen_without_lease,
                                          .without_sys = h == open_holder::zero_sector_loop_without_sys});
    const bool read_held = accessed(watch);
    close(watch);
    release();
    const std::string after_held = read_file(file);

    if (h == open_holder::reader || h == open_holder::writer_unseen_without_lease) {
        EXPECT_EQ(held_run.out, progress(6) + found(4090));
        expect_told(held_run, "");
        EXPECT_EQ(held_run.status, 0);
        EXPECT_TRUE(after_held == patched(content, 4090, word_run)) << difference(content, after_held);
        return;
    }
    // Held open by another program, or by a loop device, which is named.
    const bool by_loop = h == open_holder::zero_sector_loop || h == open_holder::zero_sector_loop_without_sys;
    expect_not_opened(held_run, by_loop ? "loop[0-9]+.*detach" : h == open_holder::overlay_loop ? "held open|loop[0-9]+" : "held open");
    EXPECT_FALSE(read_held) << "the tool read or wrote the file that another program holds";
    // The FUSE server writes the image as it likes once let go; the tool did
    // not (above).
    if (h == open_holder::fuse2fs) {
        EXPECT_EQ(after_held.find(word_run), std::string::npos) << "the replacement reached the image";
    } else {
        EXPECT_TRUE(after_held == before) << "the held file changed: " << difference(before, after_held);
    }

    const run_result free = run_tool({file}, dir, {.limit_seconds = blocking_limit_seconds});
    const std::string after = read_file(file);
    EXPECT_EQ(free.status, 0) << free.out;
    expect_told(free, "");
    if (h == open_holder::fuse2fs) {
        EXPECT_TRUE(free.out.find("found: ") != std::string::npos) << free.out;
        EXPECT_TRUE(holds(after, patched(content, 4090, word_run), word_run)) << "the file in the image is not patched";
    } else {
        const expected_run expected = reference_run(before, false);
        EXPECT_EQ(free.out, expected.out);
        EXPECT_TRUE(after == expected.content) << difference(expected.content, after);
    }
}

INSTANTIATE_TEST_SUITE_P(holders, open_holder_test,
                         testing::Values(open_holder::writer, open_holder::reader,
                                         open_holder::writer_unseen_without_lease, open_holder::qemu,
                                         open_holder::fuse2fs, open_holder::zero_sector_loop,
                                         open_holder::zero_sector_loop_without_sys, open_holder::overlay_loop),
                         [](const testing::TestParamInfo<open_holder> &p) {
                             std::ostringstream name;
                             name << p.param;
                             return name.str();
                         });

} // namespace
