// End-to-end tests: the tool runs as a process on files in a temporary
// directory, and the tests check all that a user sees: standard output,
// standard error, the exit status, and the file's bytes afterwards. This
// file runs the tool and knows where each case runs; the cases are in
// main_test_*.cpp, by behaviour (tests/README.md).
//
// Usage: main_test [gtest flags] TOOL [ARGS...]
// TOOL [ARGS...] is the command line that runs the tool, e.g. an emulator
// followed by the tool's path.

#include "main_test.hpp"


#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <poll.h>
#include <regex.h>
#include <sys/inotify.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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


namespace end_to_end {

std::vector<std::string> tool_command;


std::string slurp(FILE *file)
{
    std::string text;
    rewind(file);
    char chunk[4096];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    return text;
}

started_run start_tool(const std::vector<std::string> &args, const fs::path &cwd, const run_options &options)
{
    std::vector<std::string> words = tool_command;
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    FILE *out = tmpfile();
    FILE *err = tmpfile();
    int unread[2] = {-1, -1};
    if (out == nullptr || err == nullptr || (options.output_unread && pipe(unread) != 0))
        std::abort();
    if (options.output_unread)
        close(unread[0]);
    const int output = options.output_unread ? unread[1] : options.output >= 0 ? options.output : fileno(out);
    // Standard error a pseudo-terminal, as a person's shell has it, or a
    // pipe, as a script's capture has it: the place says which.
    static const char *const place_errors = std::getenv("MARKPATCH_STDERR");
    const bool in_place = options.error_output < 0 && options.errors == error_to::place;
    const bool to_pipe = options.error_output < 0 && options.errors == error_to::pipe;
    const bool to_terminal =
        options.error_output < 0
        && (options.errors == error_to::terminal
            || (in_place && place_errors != nullptr && std::string_view(place_errors) == "terminal"));
    int reader = -1;
    int writer = -1;
    if (to_terminal) {
        reader = posix_openpt(O_RDWR | O_NOCTTY);
        if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0
            || (writer = open(ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0
            || fcntl(reader, F_SETFD, FD_CLOEXEC) != 0)
            std::abort();
    } else if (in_place || to_pipe) {
        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC) != 0)
            std::abort();
        reader = ends[0];
        writer = ends[1];
    }
    if (reader >= 0 && fcntl(reader, F_SETFL, O_NONBLOCK) != 0)
        std::abort();
    const int error_output = options.error_output >= 0 ? options.error_output : writer >= 0 ? writer : fileno(err);
    const int terminal_output = to_terminal && options.output_to_terminal ? writer : output;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard input is /dev/null unless given, whatever the suite was started with.
        const int input = options.input >= 0 ? options.input : open("/dev/null", O_RDONLY);
        // The hard limit stays, so that a preloaded fault library can lift
        // the soft one for its own files.
        const rlimit file_size{options.file_size_limit, RLIM_INFINITY};
        const rlimit stack{options.stack_limit, options.stack_limit};
        if (chdir(cwd.c_str()) != 0 || dup2(terminal_output, 1) < 0 || dup2(error_output, 2) < 0 || input < 0
            || dup2(input, 0) < 0
            || (options.file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &file_size) != 0)
            || (options.stack_limit != RLIM_INFINITY && setrlimit(RLIMIT_STACK, &stack) != 0))
            _exit(126);
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            if ((options.closed & (1U << fd)) != 0)
                close(fd);
        }
        if (options.descriptor_limit != RLIM_INFINITY) {
            for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd)
                close(fd);
            const rlimit descriptors{options.descriptor_limit, options.descriptor_limit};
            if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
                _exit(126);
        }
        if ((options.without_lease && prctl(PR_CAPBSET_DROP, CAP_LEASE) != 0)
            || (options.without_sys
                && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/sys", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                    || mount("none", "/sys", "tmpfs", 0, "size=4k") != 0)))
            _exit(126);
        alarm(options.limit_seconds);
        for (const auto &[name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        // qemu-user gives its guest a stack of at least 8 MiB, whatever the
        // limit: told the limit, it gives the stack that a kernel would.
        if (options.stack_limit != RLIM_INFINITY)
            setenv("QEMU_STACK_SIZE", std::to_string(options.stack_limit).c_str(), 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (options.output_unread)
        close(unread[1]);
    if (writer >= 0)
        close(writer);
    const std::size_t named = !args.empty() && args[0] == "-r" ? 1 : 0;
    return {pid, out, err, reader, to_terminal, nullptr, args.size() > named ? args[named] : ""};
}

// Reads what has come on standard error so far, from the terminal or pipe
// `reader`, into `shown`.
void read_errors(int reader, std::string &shown)
{
    char chunk[4096];
    for (ssize_t got = 0; (got = read(reader, chunk, sizeof chunk)) > 0;)
        shown.append(chunk, static_cast<std::size_t>(got));
}

// Where the emulator logs each run's calls, by its process ID (qemu -strace
// -D DIR/%d.log, for syscall_audit.sh), MARKPATCH_RUN_LOGS names DIR: each
// run's log is renamed as it ends, to run-N.log by the run's number, so that
// a process ID used again cannot write over it, and to
// run-N.killed-in-CALL.log where the suite killed it in CALL, the one place
// where a log may end in mid-call.
void keep_run_log(const started_run &run)
{
    static int runs = 0;
    const char *logs = std::getenv("MARKPATCH_RUN_LOGS");
    if (logs == nullptr)
        return;
    const std::string name = "run-" + std::to_string(++runs)
                           + (run.killed_in != nullptr ? std::string(".killed-in-") + run.killed_in : "") + ".log";
    std::error_code unlogged; // a run that never started the emulator
    fs::rename(fs::path(logs) / (std::to_string(run.pid) + ".log"), fs::path(logs) / name, unlogged);
}

run_result finish_tool(const started_run &run)
{
    int wait_status = 0;
    std::string shown;
    // Read while the run goes on, as a person's terminal or a script's
    // pipe is: one that nobody read would fill and stop the run.
    for (pid_t ended = 0; ended == 0;) {
        if (run.errors >= 0) {
            read_errors(run.errors, shown);
            pollfd ready{run.errors, POLLIN, 0};
            poll(&ready, 1, 20);
        }
        ended = waitpid(run.pid, &wait_status, run.errors >= 0 ? WNOHANG : 0);
        if (ended < 0 && errno != EINTR)
            break;
        if (ended < 0)
            ended = 0;
    }
    if (run.errors >= 0) {
        read_errors(run.errors, shown);
        close(run.errors);
    }
    keep_run_log(run);
    run_result result{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status),
                      slurp(run.out), run.on_terminal ? slurp(run.err) : slurp(run.err) + shown, run.on_terminal,
                      run.on_terminal ? shown : "", run.file};
    fclose(run.out);
    fclose(run.err);
    return result;
}

run_result run_tool(const std::vector<std::string> &args, const fs::path &cwd, const run_options &options)
{
    return finish_tool(start_tool(args, cwd, options));
}

std::vector<std::string> mode_args(bool reverse, const fs::path &file)
{
    return reverse ? std::vector<std::string>{"-r", file} : std::vector<std::string>{file};
}

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_file_head(const fs::path &path, std::size_t size)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(size, '\0');
    in.read(head.data(), static_cast<std::streamsize>(size));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

void write_file(const fs::path &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string difference(const std::string &before, const std::string &after)
{
    std::size_t changed = 0;
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i)
        changed += before[i] != after[i];
    return std::to_string(changed) + " bytes changed, length " + std::to_string(before.size()) + " -> "
         + std::to_string(after.size());
}

// The suite's janitor: a process that outlives the suite, to which each
// case's directory is told as it is made and as it is removed. Where the
// suite ends with one still there (a signal stopped it, or a hang's limit),
// the janitor ends the processes that hold files in it, unmounts what is
// mounted in it, detaches the loop devices over files in it, and removes
// it.
int janitor = -1;

// Tells the janitor of `dir`, made ('+') or removed ('-').
void tell_janitor(char sign, const fs::path &dir)
{
    const std::string line = std::string(1, sign) + dir.string() + "\n";
    if (janitor >= 0 && write(janitor, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fprintf(stderr, "main_test: the janitor was not told of %s\n", dir.c_str());
}

// Whether `path` lies in one of `dirs`.
bool inside(const std::string &path, const std::vector<std::string> &dirs)
{
    return std::any_of(dirs.begin(), dirs.end(), [&](const std::string &dir) { return path.rfind(dir + "/", 0) == 0; });
}

// Undoes what the suite left in `dirs`: see `janitor`.
void sweep(const std::vector<std::string> &dirs)
{
    std::error_code error;
    for (const auto &process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == getpid())
            continue;
        // Its directory, a file that it holds, or one that it was started
        // on and may not have opened yet.
        bool holds = inside(fs::read_symlink(process.path() / "cwd", error).string(), dirs);
        for (const auto &fd : fs::directory_iterator(process.path() / "fd", error))
            holds = holds || inside(fs::read_symlink(fd.path(), error).string(), dirs);
        std::string words = read_file(process.path() / "cmdline");
        std::replace(words.begin(), words.end(), '\0', ' ');
        holds = holds || std::any_of(dirs.begin(), dirs.end(), [&](const std::string &dir) {
            return words.find(dir + "/") != std::string::npos;
        });
        if (holds)
            kill(std::stoi(pid), SIGKILL);
    }
    usleep(100000);
    std::vector<std::string> mounted;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        if (inside(point, dirs))
            mounted.push_back(point);
    }
    std::sort(mounted.begin(), mounted.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &point : mounted)
        umount2(point.c_str(), MNT_DETACH);
    for (const auto &device : fs::directory_iterator("/sys/block", error)) {
        const std::string backing = read_file(device.path() / "loop" / "backing_file");
        if (!backing.empty() && inside(backing, dirs)) {
            const int loop = open(("/dev/" + device.path().filename().string()).c_str(), O_RDONLY | O_CLOEXEC);
            if (loop >= 0) {
                ioctl(loop, LOOP_CLR_FD, 0);
                close(loop);
            }
        }
    }
    for (const std::string &dir : dirs)
        fs::remove_all(dir, error);
}

// Starts the janitor. It stops at nothing that a person or a test runner
// sends the suite; it sweeps when the suite ends, which closes its pipe or,
// where a child of the suite's still holds that open, tells it by a signal.
void start_janitor()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    const pid_t suite = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[1]);
        for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM})
            signal(sig, SIG_IGN);
        struct sigaction told {};
        told.sa_handler = [](int) {};
        sigaction(SIGUSR1, &told, nullptr); // no SA_RESTART: the read below returns
        prctl(PR_SET_PDEATHSIG, SIGUSR1);
        std::vector<std::string> dirs;
        std::string pending;
        char chunk[4096];
        for (ssize_t got = 0; getppid() == suite && (got = read(ends[0], chunk, sizeof chunk)) != 0;) {
            if (got < 0)
                continue;
            pending.append(chunk, static_cast<std::size_t>(got));
            for (std::size_t end = 0; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string dir = pending.substr(1, end - 1);
                if (pending[0] == '+')
                    dirs.push_back(dir);
                else
                    std::erase(dirs, dir);
            }
        }
        sweep(dirs);
        _exit(0);
    }
    close(ends[0]);
    janitor = pid > 0 ? ends[1] : -1;
}

// A loop device over `backing`, read-only if asked, or "" with the reason in
// `why`: attaching one needs root. By the kernel's own calls, as losetup
// makes them, so that a guest without losetup has them too; another suite
// can take the free device first, and then the next one is asked for.
std::string attach_loop(const fs::path &backing, bool read_only, std::string &why)
{
    if (geteuid() != 0) {
        why = "making a loop device needs root";
        return "";
    }
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = open(backing.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    std::string device;
    for (int tries = 0; control >= 0 && file >= 0 && device.empty() && tries < 100; ++tries) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        const std::string name = "/dev/loop" + std::to_string(number);
        const int loop = open(name.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (loop >= 0 && ioctl(loop, LOOP_SET_FD, file) == 0)
            device = name;
        if (loop >= 0)
            close(loop);
    }
    if (device.empty())
        why = "could not attach " + backing.string() + " to a loop device: " + strerror(errno);
    for (const int fd : {control, file}) {
        if (fd >= 0)
            close(fd);
    }
    return device;
}

// Detaches the loop device, and waits until it has let its file go: the
// kernel does that at the device's last close, which another program that
// has it open (a probe of it, say) can put off.
bool detach_loop(const std::string &device)
{
    const int loop = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    // A device that is no longer bound (ENXIO) is detached already, or on
    // its way: the wait below tells which.
    const bool detached = loop >= 0 && (ioctl(loop, LOOP_CLR_FD, 0) == 0 || errno == ENXIO);
    if (loop >= 0)
        close(loop);
    const fs::path bound = "/sys/block/" + fs::path(device).filename().string() + "/loop";
    for (int tries = 0; detached && tries < 1000 && fs::exists(bound); ++tries)
        usleep(10000);
    return detached && !fs::exists(bound);
}

// The progress line is rewritten in place: a carriage return, the line, and
// the erasure of what is left of an older one; cleared, it is a carriage
// return and the erasure.
constexpr char progress_pattern[] = "\r(markpatch: [^\r\n]*)?\x1b\\[K";

bool matches(const std::string &text, const std::string &pattern)
{
    regex_t compiled {};
    if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "not a pattern: " << pattern;
        return false;
    }
    const bool found = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return found;
}

std::string without_progress(const std::string &shown)
{
    regex_t progress {};
    if (regcomp(&progress, progress_pattern, REG_EXTENDED) != 0)
        std::abort();
    std::string left;
    regmatch_t match {};
    for (std::size_t at = 0; at < shown.size();) {
        if (regexec(&progress, shown.c_str() + at, 1, &match, 0) != 0) {
            left += shown.substr(at);
            break;
        }
        left += shown.substr(at, static_cast<std::size_t>(match.rm_so));
        at += static_cast<std::size_t>(match.rm_eo);
    }
    regfree(&progress);
    return left;
}

void expect_told(const run_result &run, const std::string &told)
{
    EXPECT_EQ(run.err, "") << "standard error that is no terminal gets nothing";
    if (!run.on_terminal)
        return;
    const std::string shown = without_progress(run.terminal);
    if (told.empty()) {
        EXPECT_EQ(shown, "") << "the terminal showed more than progress";
    } else {
        EXPECT_TRUE(matches(shown, told)) << "the terminal showed: " << testing::PrintToString(run.terminal)
                                          << "\nwhere it should say: " << told;
        EXPECT_TRUE(shown.size() >= 2 && shown.compare(shown.size() - 2, 2, "\r\n") == 0)
            << "the terminal's last line was left unended: " << testing::PrintToString(run.terminal);
    }
    // Each progress line is rewritten or cleared before anything else comes:
    // a line written over it would leave the end of it standing.
    const std::string shown_progress = "\x1b[K";
    for (std::size_t at = run.terminal.find("\rmarkpatch: "); at != std::string::npos;
         at = run.terminal.find("\rmarkpatch: ", at + 1)) {
        const std::size_t end = run.terminal.find(shown_progress, at);
        if (end == std::string::npos || run.terminal.find_first_of("\r\n", at + 1) < end)
            continue; // a line of its own, not the progress line
        EXPECT_EQ(run.terminal.compare(end + shown_progress.size(), 1, "\r"), 0)
            << "the progress line was left standing: " << testing::PrintToString(run.terminal);
    }
}

void stop_point(const char *point)
{
    const char *stop_at = std::getenv("MARKPATCH_STOP_AT");
    if (stop_at != nullptr && std::strcmp(stop_at, point) == 0)
        kill(getpid(), SIGTERM);
}

void expect_not_opened(const run_result &run, const std::string &why)
{
    EXPECT_EQ(run.out, "no file\n");
    EXPECT_EQ(run.status, 1);
    // The name as given, which a pattern would have to spell out.
    std::string name;
    for (const char c : run.file) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
            name += '\\';
        name += c;
    }
    // One line: no part of the pattern may run across a line's end.
    std::string within_line;
    for (size_t i = 0; i < why.size(); ++i) {
        if (why.compare(i, 2, ".*") == 0) {
            within_line += "[^\r\n]*";
            ++i;
        } else {
            within_line += why[i];
        }
    }
    expect_told(run, "^markpatch: " + name + ": [^\r\n]*(" + within_line + ")[^\r\n]*\r\n$");
}

void expect_usage(const run_result &run)
{
    EXPECT_EQ(run.out, "no file\n");
    EXPECT_EQ(run.status, 1);
    expect_told(run, "^usage: markpatch [^\r\n]*FILE[^\r\n]*markpatch [0-9]+\\.[0-9]+\\.[0-9]+[^\r\n]*man[^\r\n]*\r\n$");
}

} // namespace end_to_end

using namespace end_to_end;

namespace {

// ---------------------------------------------------------------------------
// Where a case runs. Each place that runs this suite (a ctest entry, a
// guest's file system) names itself in MARKPATCH_PLACE, and what it lacks
// of the words of the first table is in the table of places that
// MARKPATCH_PLACES names (tests/places.txt), each with its reason; it has
// all the rest. The suite sees for itself whether it runs as root, and looks
// for what a place is said to lack, where it can: a place that has it after
// all fails the suite, so that no place leaves out cases by mistake. A case
// runs wherever nothing that the second table says it needs is lacking,
// every other case everywhere; those left out are counted and listed by
// what they lack. So a new need is met everywhere until a place says that
// it lacks it. Inside a case nothing is skipped: where its needs are met, a
// failure to set it up fails it.

struct need {
    const char *word;
    const char *meaning;
};

const need needs[] = {
    {"root", "root (not given: the suite checks)"},
    {"native", "the tool run without an emulator, which would hold descriptors of its own"},
    {"host_tools", "the host's mkfs.ext4, fuse2fs and qemu-system-x86_64"},
    {"fs_image", "a file system in a file to loop-mount: the host's mkfs.ext4, or MARKPATCH_FS_IMAGE (VFAT)"},
    {"mounted_partitions", "partitions that mounted file systems hold, to point the tool at: MARKPATCH_MOUNTED_PARTITIONS"},
    {"kernel_mounts", "tracefs, securityfs, mqueue and both cgroup versions to mount"},
    {"binfmt_misc", "binfmt_misc to mount, which kernels often build as a module"},
    {"usb_gadget", "configfs with USB gadget functions (libcomposite, usb_f_fs), to mount functionfs"},
    {"fault_library", "the tool preloaded with the fault library (MARKPATCH_FAULT_LIBRARY): a dynamic build"},
    {"failing_storage", "the failing storage (MARKPATCH_FAULTY_FS) mounted over FUSE"},
    {"block_device", "a block device to overwrite: MARKPATCH_BLOCK_DEVICE, or else a loop device"},
    {"special_files", "FIFOs and sockets in TMPDIR's file system"},
    {"permissions", "file modes, owners and the immutable flag in TMPDIR's file system"},
    {"files_past_2gib", "a sparse file past 2 GiB (in a tmpfs where the run may mount one), and the time to read it"},
    {"files_past_4gib", "a sparse file past 4 GiB (in a tmpfs where the run may mount one), and the time to read it"},
};

// Whether a program of this name is on PATH.
bool on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// Whether a file system of `type` mounts in a directory of its own here
// (as root), undone at once.
bool mounts_here(const char *type, const char *source, const char *options)
{
    char pattern[] = "/tmp/markpatch-probe-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    const bool mounted = mount(source, pattern, type, 0, options) == 0;
    if (mounted)
        umount2(pattern, MNT_DETACH);
    rmdir(pattern);
    return mounted;
}

// Whether this place has WORD after all, where the suite can tell: "yes"
// with what it found, "no", or "" where it cannot look.
std::string has(const std::string &word)
{
    const bool root = geteuid() == 0;
    const char *tmpdir = std::getenv("TMPDIR");
    const fs::path scratch = fs::path(tmpdir != nullptr ? tmpdir : "/tmp") / ("markpatch-probe-" + std::to_string(getpid()));
    if (word == "native") {
        const bool emulated = std::any_of(tool_command.begin(), tool_command.end(), [](const std::string &w) {
            return fs::path(w).filename().string().rfind("qemu-", 0) == 0;
        });
        return emulated ? "no" : "yes: the tool's command runs no emulator";
    }
    if (word == "host_tools")
        return on_path("mkfs.ext4") && on_path("fuse2fs") && on_path("qemu-system-x86_64") ? "yes: all three are on PATH"
                                                                                             : "no";
    if (word == "fs_image")
        return std::getenv("MARKPATCH_FS_IMAGE") != nullptr || on_path("mkfs.ext4") ? "yes: mkfs.ext4 or an image" : "no";
    if (word == "mounted_partitions")
        return std::getenv("MARKPATCH_MOUNTED_PARTITIONS") != nullptr ? "yes: MARKPATCH_MOUNTED_PARTITIONS is set" : "no";
    if (word == "fault_library")
        return std::getenv("MARKPATCH_FAULT_LIBRARY") != nullptr ? "yes: MARKPATCH_FAULT_LIBRARY is set" : "no";
    if (word == "failing_storage")
        return std::getenv("MARKPATCH_FAULTY_FS") != nullptr && access("/dev/fuse", R_OK | W_OK) == 0
                 ? "yes: MARKPATCH_FAULTY_FS is set and /dev/fuse opens"
                 : "no";
    // Any place can make them; where reading one takes too long, a place
    // leaves them to another, on purpose.
    if (word == "files_past_2gib" || word == "files_past_4gib")
        return "yes: a sparse file is made anywhere; a place that would take too long leaves it";
    if (word == "block_device")
        return std::getenv("MARKPATCH_BLOCK_DEVICE") != nullptr || (root && access("/dev/loop-control", W_OK) == 0)
                 ? "yes: a block device is named, or loop devices can be made"
                 : "no";
    if (!root)
        return "";
    if (word == "kernel_mounts") {
        for (const char *type : {"tracefs", "securityfs", "mqueue", "cgroup2"}) {
            if (!mounts_here(type, type, ""))
                return "no";
        }
        return mounts_here("cgroup", "cgroup", "none,name=markpatch_probe") ? "yes: all of them mount" : "no";
    }
    if (word == "binfmt_misc")
        return mounts_here("binfmt_misc", "binfmt_misc", "") ? "yes: it mounts" : "no";
    if (word == "usb_gadget") {
        char pattern[] = "/tmp/markpatch-probe-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return "";
        const bool mounted = mount("none", pattern, "configfs", 0, nullptr) == 0;
        const bool gadgets = mounted && fs::exists(fs::path(pattern) / "usb_gadget");
        if (mounted)
            umount2(pattern, MNT_DETACH);
        rmdir(pattern);
        return gadgets ? "yes: configfs has usb_gadget" : "no";
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    if (word == "special_files") {
        const bool made = mkfifo(scratch.c_str(), 0600) == 0;
        fs::remove(scratch, ignored);
        return made ? "yes: a FIFO is made in TMPDIR" : "no";
    }
    if (word == "permissions") {
        const int fd = open(scratch.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        const bool owned = fd >= 0 && fchown(fd, 65534, 65534) == 0;
        if (fd >= 0)
            close(fd);
        fs::remove(scratch, ignored);
        return owned ? "yes: a file in TMPDIR takes another owner" : "no";
    }
    return "";
}

// What this place lacks of the first table's words, with the reasons that
// the table of places gives, or false on a place or table that cannot be
// read, an unknown word, or a lack that the place turns out not to have.
bool place_lacks(std::vector<std::pair<std::string, std::string>> &lacking)
{
    const char *place = std::getenv("MARKPATCH_PLACE");
    const char *table = std::getenv("MARKPATCH_PLACES");
    if (place == nullptr || table == nullptr) {
        fprintf(stderr, "MARKPATCH_PLACE and MARKPATCH_PLACES name this place and the table of places "
                        "(tests/places.txt)\n");
        return false;
    }
    std::ifstream lines(table);
    if (!lines) {
        fprintf(stderr, "MARKPATCH_PLACES: cannot read %s\n", table);
        return false;
    }
    bool ok = true;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string pattern;
        std::string kind;
        std::string word;
        std::string reason;
        words >> pattern >> kind >> word;
        std::getline(words >> std::ws, reason);
        if (pattern.empty() || pattern[0] == '#' || pattern == "machine")
            continue;
        if ((kind != "lacks" && kind != "leaves") || word == "root"
            || std::none_of(std::begin(needs), std::end(needs), [&](const need &n) { return word == n.word; })
            || reason.empty()) {
            fprintf(stderr, "%s: cannot read this line: %s\n", table, line.c_str());
            ok = false;
            continue;
        }
        if (fnmatch(pattern.c_str(), place, 0) != 0)
            continue;
        const std::string found = kind == "lacks" ? has(word) : "";
        if (found.rfind("yes", 0) == 0) {
            fprintf(stderr, "%s: %s is said to lack %s (%s), but has it: %s\n", table, place, word.c_str(),
                    reason.c_str(), found.c_str());
            ok = false;
        }
        lacking.emplace_back(word, kind + ": " + reason);
    }
    return ok;
}

struct case_needs {
    const char *cases; // a GoogleTest pattern of full case names
    std::vector<const char *> words;
};

const case_needs where_cases_run[] = {
    {"calls/*", {"fault_library"}},
    {"file_system_types/*", {"fault_library"}},
    {"storage/*", {"root", "failing_storage"}},
    {"storage_test.*", {"root", "failing_storage"}},
    {"holders/loop_or_mount_test.*", {"root", "fs_image", "permissions"}},
    {"tool_test.mounted_partitions_are_refused", {"root", "mounted_partitions"}},
    {"holders/open_holder_test.*", {"root"}},
    {"holders/open_holder_test.*/qemu", {"host_tools"}},
    {"holders/open_holder_test.*/fuse2fs", {"host_tools"}},
    {"holders/open_holder_test.*/writer_unseen_without_lease", {"permissions"}},
    {"holders/*/too_few_descriptors", {"native"}},
    {"tool_test.read_only_mount_is_refused", {"root"}},
    {"devices/*", {"root", "block_device"}},
    {"kernel_state/*_mount", {"root", "kernel_mounts"}},
    {"kernel_state/*/binfmt_misc_mount", {"binfmt_misc"}},
    {"kernel_state/*/functionfs_gadget", {"root", "usb_gadget"}},
    {"kernel_state/*/kernel_log", {"root"}},
    {"kernel_state/*/sysfs", {"root"}},
    {"calls/*block_device*", {"root"}},
    {"offsets/*/past_2_gib", {"files_past_2gib"}},
    {"offsets/*/past_4_gib", {"files_past_4gib"}},
    {"tool_test.fifo_*", {"special_files"}},
    {"tool_test.socket_is_refused", {"special_files"}},
    {"tool_test.read_only_file_is_not_opened", {"permissions"}},
};

bool matches(const std::string &name, const std::string &patterns)
{
    std::istringstream list(patterns);
    for (std::string pattern; std::getline(list, pattern, ':');) {
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
            return true;
    }
    return false;
}

// What the run lacks for each case of `filter` that it leaves out, by case.
// Returns false on a word that the first table does not know, or a row of
// the second that names no case.
bool cases_left_out(const std::string &filter, std::vector<std::pair<std::string, std::string>> &left_out)
{
    std::vector<std::pair<std::string, std::string>> lacks_with_reasons;
    if (!place_lacks(lacks_with_reasons))
        return false;
    std::vector<std::string> lacking;
    if (geteuid() != 0)
        lacking.emplace_back("root");
    for (const auto &[word, reason] : lacks_with_reasons) {
        printf("main_test: %s lacks %s (%s)\n", std::getenv("MARKPATCH_PLACE"), word.c_str(), reason.c_str());
        lacking.push_back(word);
    }
    // A row whose need no place knows would run everywhere.
    for (const case_needs &row : where_cases_run) {
        for (const char *word : row.words) {
            if (std::none_of(std::begin(needs), std::end(needs), [&](const need &n) { return std::string(word) == n.word; })) {
                fprintf(stderr, "where cases run: %s needs %s, which the table of needs does not know\n", row.cases,
                        word);
                return false;
            }
        }
    }
    std::vector<std::string> cases;
    const testing::UnitTest &registered = *testing::UnitTest::GetInstance();
    for (int i = 0; i < registered.total_test_suite_count(); ++i) {
        const testing::TestSuite &suite = *registered.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j)
            cases.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
    }
    // A row that names no case would leave a case that it meant to run
    // everywhere.
    for (const case_needs &row : where_cases_run) {
        if (std::none_of(cases.begin(), cases.end(),
                         [&](const std::string &name) { return fnmatch(row.cases, name.c_str(), 0) == 0; })) {
            fprintf(stderr, "where cases run: no case is named %s\n", row.cases);
            return false;
        }
    }
    const std::size_t dash = filter.find('-');
    const std::string positive = dash == std::string::npos ? filter : filter.substr(0, dash);
    const std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
    for (const std::string &name : cases) {
        if (!matches(name, positive.empty() ? "*" : positive) || matches(name, negative))
            continue;
        std::string lacks;
        for (const case_needs &row : where_cases_run) {
            if (fnmatch(row.cases, name.c_str(), 0) != 0)
                continue;
            for (const char *word : row.words) {
                if (std::find(lacking.begin(), lacking.end(), word) != lacking.end()
                    && lacks.find(std::string(word) + " ") == std::string::npos)
                    lacks += std::string(word) + " ";
            }
        }
        if (!lacks.empty())
            left_out.emplace_back(name, lacks.substr(0, lacks.size() - 1));
    }
    return true;
}

} // namespace


int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s [gtest flags] TOOL [ARGS...]\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // The tool runs in the tests' own directories: a relative path would not resolve there.
        if (word.find('/') != std::string::npos && fs::exists(word))
            word = fs::absolute(word).string();
        tool_command.push_back(word);
    }

    // Listed, every case shows, whatever this place has.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    // As root, the suite's mounts (a tmpfs, kernel file systems, the failing
    // storage, what it looks for) go in a mount namespace of its own, so
    // that a run killed in mid-case leaves none of them behind; each case
    // undoes its own as well.
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fprintf(stderr, "main_test: the suite's mounts show outside it: %s\n", strerror(errno));
    start_janitor();
    std::vector<std::pair<std::string, std::string>> left_out;
    std::string filter = GTEST_FLAG_GET(filter);
    if (!cases_left_out(filter, left_out))
        return 2;
    if (!left_out.empty()) {
        filter += filter.find('-') == std::string::npos ? "-" : ":";
        for (const auto &[name, lacks] : left_out)
            filter += name + ":";
        filter.pop_back();
        GTEST_FLAG_SET(filter, filter);
    }
    const int status = RUN_ALL_TESTS();

    // Each case that this place lacks something for, then the counts.
    for (const auto &[name, lacks] : left_out)
        printf("not run here, for want of %s: %s\n", lacks.c_str(), name.c_str());
    const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
    // Of every case, which a filter from outside does not change: so the
    // runners can tell that a place ran all that it did not list.
    printf("main_test: %d passed, %d failed, %d skipped, %zu not run here, of %d\n", unit.successful_test_count(),
           unit.failed_test_count(), unit.skipped_test_count(), left_out.size(), unit.total_test_count());
    if (unit.skipped_test_count() > 0) {
        printf("main_test: a case skipped where what it needs is there\n");
        return 1;
    }
    if (unit.reportable_disabled_test_count() > 0) {
        printf("main_test: %d cases disabled\n", unit.reportable_disabled_test_count());
        return 1;
    }
    return status;
}

