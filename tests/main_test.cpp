// End-to-end tests: the tool runs as a process on files in a temporary
// directory, and the tests check all that a user sees: standard output,
// standard error, the exit status, and the file's bytes afterwards.
//
// Usage: main_test [gtest flags] TOOL [ARGS...]
// TOOL [ARGS...] is the command line that runs the tool, e.g. an emulator
// followed by the tool's path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <poll.h>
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

#include "kernel_file_systems.hpp"
#include "reference.hpp"
#include "texts.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> tool_command;

struct run_result {
    int status; // the exit status, or 1000 + the signal that ended the run
    std::string out;
    std::string err;
};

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

using environment = std::vector<std::pair<std::string, std::string>>;

// Standard descriptors that a run starts without, as a bit each.
constexpr unsigned stdin_bit = 1U << STDIN_FILENO;
constexpr unsigned stdout_bit = 1U << STDOUT_FILENO;
constexpr unsigned stderr_bit = 1U << STDERR_FILENO;

struct run_options {
    environment env{};          // added to the tool's environment
    int input = -1;             // its standard input; /dev/null if -1
    int output = -1;            // its standard output, if not -1; then run_result::out stays empty
    int error_output = -1;      // its standard error, if not -1; then run_result::err stays empty
    bool output_unread = false; // its standard output is a pipe that nobody reads
    // Unless 0, a run still going then is killed: no run hangs the suite.
    unsigned limit_seconds = 300;
    unsigned closed = 0;        // the standard descriptors it starts without
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t stack_limit = RLIM_INFINITY; // RLIM_INFINITY: as the suite has it
    rlim_t descriptor_limit = RLIM_INFINITY; // unless infinite, it starts with only 0, 1 and 2 open
    bool without_lease = false; // as root without CAP_LEASE, so that no lease on another's file tells of writers
    bool without_sys = false;   // in a mount namespace of its own where /sys is an empty tmpfs (as root)
};

// A run of the tool that has started and not yet been waited for.
struct started_run {
    pid_t pid;
    FILE *out; // what it writes on standard output, so far
    FILE *err;
    const char *killed_in = nullptr; // the call that the suite killed it in
};

// Starts the tool with `args` in directory `cwd`. A run that outlives its
// limit ends with status 1000 + SIGALRM: where a fault would make the tool
// block, its test fails instead of hanging the suite.
started_run start_tool(const std::vector<std::string> &args, const fs::path &cwd, const run_options &options = {})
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
    const int error_output = options.error_output >= 0 ? options.error_output : fileno(err);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard input is /dev/null unless given, whatever the suite was started with.
        const int input = options.input >= 0 ? options.input : open("/dev/null", O_RDONLY);
        // The hard limit stays, so that a preloaded fault library can lift
        // the soft one for its own files.
        const rlimit file_size{options.file_size_limit, RLIM_INFINITY};
        const rlimit stack{options.stack_limit, options.stack_limit};
        if (chdir(cwd.c_str()) != 0 || dup2(output, 1) < 0 || dup2(error_output, 2) < 0 || input < 0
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
    return {pid, out, err};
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
    while (waitpid(run.pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    keep_run_log(run);
    run_result result{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status),
                      slurp(run.out), slurp(run.err)};
    fclose(run.out);
    fclose(run.err);
    return result;
}

run_result run_tool(const std::vector<std::string> &args, const fs::path &cwd, const run_options &options = {})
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

// The first `size` bytes of `path`, or fewer where it ends before.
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

// How two files differ, for a message that does not print them whole.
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

// A fresh directory for each test, removed afterwards, and what a case set
// up beside it undone, also where it failed half-way.
class tool_test : public testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/markpatch-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = fs::canonical(pattern);
        tell_janitor('+', dir);
    }
    void TearDown() override
    {
        for (auto step = undo.rbegin(); step != undo.rend(); ++step)
            (*step)();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        tell_janitor('-', dir);
    }

    // Runs `step` at the case's end, the last one given first.
    void at_end(std::function<void()> step) { undo.push_back(std::move(step)); }

    // Mounts a file system of `type` from `source` on `at`, unmounted at the end.
    bool mount_here(const char *source, const fs::path &at, const char *type, const std::string &options = "")
    {
        fs::create_directories(at);
        if (mount(source, at.c_str(), type, 0, options.c_str()) != 0)
            return false;
        at_end([at] { umount2(at.c_str(), MNT_DETACH); });
        return true;
    }

    fs::path dir;

private:
    std::vector<std::function<void()>> undo;
};

// ---------------------------------------------------------------------------
// Files whose layout decides the outcome.

struct file_case {
    std::string name;
    bool reverse;
    std::string content;
    std::string out;
    int64_t patched_at; // -1: the file stays as it was
};

std::ostream &operator<<(std::ostream &os, const file_case &c) { return os << c.name; }

std::vector<file_case> file_cases()
{
    const std::string &hex = hex_digit;
    std::vector<file_case> cases{
        {"empty", false, "", "", -1},
        {"only_nul_bytes", false, zeros(600), "", -1},
        {"text_at_start", false, hex + zeros(100), found(0), 0},
        {"text_ends_first_block", false, zeros(224) + hex + zeros(50), found(224), 224},
        {"text_starts_second_block", false, zeros(256) + hex + zeros(10), found(256), 256},
        {"last_block_one_byte_completes", false, zeros(225) + hex, progress(31) + found(225), 225},
        {"last_block_too_short", false, zeros(240) + head(hex, 30), progress(16), -1},
        {"last_block_too_short_reverse", true, zeros(240) + head(word_run, 30), progress(16) + progress(9), -1},
        {"pending_dropped_then_whole", false, zeros(252) + head(hex, 4) + zeros(40) + hex + zeros(8),
         progress(4) + found(296), 296},
        {"pending_lives_one_block", false,
         zeros(252) + head(hex, 4) + zeros(256) + tail_from(hex, 4) + zeros(50), progress(4), -1},
        // The pending 24 bytes end in the first character, where the
        // occurrence that the next block completes begins.
        {"occurrence_begins_inside_pending", false, zeros(232) + head(hex, 23) + hex + zeros(100),
         progress(24) + found(255), 255},
        {"occurrence_begins_inside_broken_candidate", false, zeros(10) + head(hex, 23) + hex + zeros(100),
         found(33), 33},
        {"first_of_two", false, zeros(10) + hex + zeros(58) + hex + zeros(20), found(10), 10},
        {"other_texts_only_forward", false, zeros(100) + word_run + zeros(300), "", -1},
        {"other_texts_only_reverse", true, zeros(100) + hex + zeros(300), "", -1},
        {"reverse_text_at_start", true, word_run + zeros(10), found(0), 0},
        {"nul_free_file", false, std::string(1000, 'x') + hex + std::string(100, '7'), progress(24) + found(1000), 1000},
        // Across the tool's reads of 256 KiB: the head ends one read, the
        // rest begins the next.
        {"straddles_two_reads", false, zeros(262144 - 10) + hex + zeros(100), progress(10) + found(262134), 262134},
    };
    // Hundreds of blocks that end in prefixes of every length: the lines come
    // out whole and in order, before the result line and at the file's end.
    std::string prefixes;
    std::string lines;
    for (std::size_t block = 0; block < 300; ++block) {
        const std::size_t k = block % 31 + 1;
        prefixes += zeros(256 - k) + head(hex, k);
        lines += progress(static_cast<int>(k));
    }
    cases.push_back({"many_progress_lines", false, prefixes + zeros(8), lines, -1});
    cases.push_back({"many_progress_lines_then_found", false, prefixes + zeros(8) + hex,
                     lines + found(static_cast<int64_t>(prefixes.size()) + 8), static_cast<int64_t>(prefixes.size()) + 8});
    for (int k = 1; k <= 31; ++k) {
        cases.push_back({"straddle_" + std::to_string(k), false, zeros(256 - static_cast<std::size_t>(k)) + hex + zeros(300),
                         progress(k) + found(256 - k), 256 - k});
    }
    for (int k : {1, 7, 31}) {
        cases.push_back({"straddle_reverse_" + std::to_string(k), true,
                         zeros(512 - static_cast<std::size_t>(k)) + word_run + zeros(5), progress(k) + found(512 - k),
                         512 - k});
    }
    return cases;
}

class layout_test : public tool_test, public testing::WithParamInterface<file_case> {};

TEST_P(layout_test, prints_and_patches_as_expected)
{
    const file_case &c = GetParam();
    const fs::path file = dir / "file.bin";
    write_file(file, c.content);

    const run_result run = run_tool(mode_args(c.reverse, file), dir);

    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    const std::string expected =
        c.patched_at < 0 ? c.content : patched(c.content, c.patched_at, c.reverse ? hex_digit : word_run);
    EXPECT_EQ(read_file(file), expected);
}

INSTANTIATE_TEST_SUITE_P(files, layout_test, testing::ValuesIn(file_cases()),
                         [](const testing::TestParamInfo<file_case> &p) { return p.param.name; });

// ---------------------------------------------------------------------------

TEST_F(tool_test, reverse_run_undoes_forward_run)
{
    for (std::size_t at : {250, 300}) {
        SCOPED_TRACE(at);
        const std::string original = zeros(at) + hex_digit + zeros(600 - at - 32);
        const fs::path file = dir / "file.bin";
        write_file(file, original);
        const std::string expected_out = (at == 250 ? progress(6) : "") + found(static_cast<int64_t>(at));

        const run_result forward = run_tool({file}, dir);
        EXPECT_EQ(forward.out, expected_out);
        EXPECT_EQ(forward.status, 0);
        EXPECT_EQ(read_file(file), patched(original, static_cast<int64_t>(at), word_run));

        const run_result reverse = run_tool({"-r", file}, dir);
        EXPECT_EQ(reverse.out, expected_out);
        EXPECT_EQ(reverse.status, 0);
        EXPECT_EQ(read_file(file), original);
    }
}

TEST_F(tool_test, each_run_patches_the_next_occurrence)
{
    const std::string original = zeros(10) + hex_digit + zeros(58) + hex_digit + zeros(20);
    const fs::path file = dir / "file.bin";
    write_file(file, original);

    EXPECT_EQ(run_tool({file}, dir).out, found(10));
    const run_result second = run_tool({file}, dir);
    EXPECT_EQ(second.out, found(100));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(read_file(file), patched(patched(original, 10, word_run), 100, word_run));

    const run_result third = run_tool({file}, dir);
    EXPECT_EQ(third.out, "");
    EXPECT_EQ(third.status, 0);
}

// ---------------------------------------------------------------------------
// The command line: which argument names the file, and in which mode.

struct argument_case {
    const char *name;
    std::vector<std::string> args; // run in the test's directory
    const char *file;              // created there before the run, or null
    std::string out;
    int status;
    const std::string *written; // what the file's head becomes, or null
};

std::ostream &operator<<(std::ostream &os, const argument_case &c) { return os << c.name; }

class argument_test : public tool_test, public testing::WithParamInterface<argument_case> {};

TEST_P(argument_test, picks_mode_and_file)
{
    const argument_case &c = GetParam();
    // Both texts, so that either mode has something to patch.
    const std::string original = hex_digit + word_run;
    if (c.file != nullptr)
        write_file(dir / c.file, original);

    const run_result run = run_tool(c.args, dir);

    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
    if (c.file != nullptr) {
        const std::string expected =
            c.written == nullptr ? original
                                 : patched(original, c.written == &word_run ? 0 : 32, *c.written);
        EXPECT_EQ(read_file(dir / c.file), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    args, argument_test,
    testing::Values(
        argument_case{"forward", {"f"}, "f", found(0), 0, &word_run},
        argument_case{"reverse", {"-r", "f"}, "f", found(32), 0, &hex_digit},
        argument_case{"forward_extra_arguments_ignored", {"f", "-r", "g"}, "f", found(0), 0, &word_run},
        argument_case{"reverse_extra_arguments_ignored", {"-r", "f", "g"}, "f", found(32), 0, &hex_digit},
        argument_case{"upper_case_r_is_a_file_name", {"-R"}, "-R", found(0), 0, &word_run},
        argument_case{"longer_option_is_a_file_name", {"-rf"}, "-rf", found(0), 0, &word_run},
        argument_case{"no_arguments", {}, nullptr, "no file\n", 1, nullptr},
        argument_case{"reverse_without_file", {"-r"}, "-r", "no file\n", 1, nullptr},
        argument_case{"empty_file_name", {""}, nullptr, "no file\n", 1, nullptr}),
    [](const testing::TestParamInfo<argument_case> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Files that cannot be patched.

void expect_not_opened(const run_result &run)
{
    EXPECT_EQ(run.out, "no file\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
}

TEST_F(tool_test, missing_file_is_not_created)
{
    expect_not_opened(run_tool({dir / "missing"}, dir));
    expect_not_opened(run_tool({"-r", dir / "missing"}, dir));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(tool_test, directory_is_not_opened)
{
    fs::create_directory(dir / "sub");
    expect_not_opened(run_tool({dir / "sub"}, dir));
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
    expect_not_opened(run);
    EXPECT_EQ(read_file(file), original);
}

// A FIFO, opened for reading and writing, would never see an end of file:
// the tool must refuse it rather than wait.
// Generous for an emulator, short against a hang.
constexpr unsigned blocking_limit_seconds = 20;

TEST_F(tool_test, fifo_is_refused)
{
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    expect_not_opened(run_tool({fifo}, dir, {.limit_seconds = blocking_limit_seconds}));
    expect_not_opened(run_tool({"-r", fifo}, dir, {.limit_seconds = blocking_limit_seconds}));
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

    expect_not_opened(run);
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
        expect_not_opened(run_tool({device}, dir, {.limit_seconds = blocking_limit_seconds}));
        expect_not_opened(run_tool({"-r", device}, dir, {.limit_seconds = blocking_limit_seconds}));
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
    expect_not_opened(run_tool({terminal}, dir, {.limit_seconds = blocking_limit_seconds}));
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
    expect_not_opened(run_tool({path}, dir, {.limit_seconds = blocking_limit_seconds}));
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

    expect_not_opened(run_tool({fifo}, dir, {.limit_seconds = blocking_limit_seconds}));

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
        expect_not_opened(run_tool({*path}, dir, {.limit_seconds = blocking_limit_seconds}));
        expect_not_opened(run_tool({"-r", *path}, dir, {.limit_seconds = blocking_limit_seconds}));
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
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(read_file(file) == content) << difference(content, read_file(file));
}

INSTANTIATE_TEST_SUITE_P(
    descriptors, own_output_test,
    testing::Values(own_output_case{"stdout_appends_to_it", 1, O_WRONLY | O_APPEND, false, ""},
                    own_output_case{"stdout_reads_and_writes_it", 1, O_RDWR, true, ""},
                    own_output_case{"stderr_appends_to_it", 2, O_WRONLY | O_APPEND, false, "no file\n"},
                    own_output_case{"stderr_reads_and_writes_it", 2, O_RDWR, true, "no file\n"}),
    [](const testing::TestParamInfo<own_output_case> &p) { return std::string(p.param.name); });

// The process environment: resource limits, and standard output a closed
// pipe: what the process is given, not the file. The patch and the status
// must not change with them, and the file must hold one text or the other,
// whole.
struct environment_case {
    const char *name;
    run_options options;
    std::string content;
    std::string out; // checked unless standard output goes to the closed pipe
    int status;
    int64_t patched_at; // -1: the file stays as it was
};

std::ostream &operator<<(std::ostream &os, const environment_case &c) { return os << c.name; }

class environment_test : public tool_test, public testing::WithParamInterface<environment_case> {};

TEST_P(environment_test, leaves_the_outcome_alone)
{
    const environment_case &c = GetParam();
    const fs::path file = dir / "file.bin";
    write_file(file, c.content);
    // A time long past, which any write would move: a write cut short and
    // undone leaves the bytes as they were, but not this.
    const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0) << strerror(errno);
    run_options options = c.options;
    options.limit_seconds = blocking_limit_seconds;

    const run_result run = run_tool({file}, dir, options);

    EXPECT_EQ(run.status, c.status);
    if (!c.options.output_unread) {
        EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(run.err, "");
    const std::string expected = c.patched_at < 0 ? c.content : patched(c.content, c.patched_at, word_run);
    EXPECT_TRUE(read_file(file) == expected) << difference(expected, read_file(file));
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec == long_ago[1].tv_sec, c.patched_at < 0) << "written to, or patched unwritten";
}

// Every block ends in a head of the text, for more lines than a pipe holds.
std::string many_heads(bool with_text)
{
    std::string content;
    for (std::size_t block = 0; block < 4096; ++block)
        content += zeros(256 - (block % 31 + 1)) + head(hex_digit, block % 31 + 1);
    return content + (with_text ? hex_digit : "") + zeros(100);
}

constexpr rlim_t kib = 1024;
// The file-size limit of these cases binds the emulator too, which writes
// the log of a run's calls (qemu -strace, a few KiB) from the tool's process:
// far above that, so that no log is cut.
constexpr rlim_t size_limit = 1024 * kib;
constexpr auto at_limit = static_cast<std::size_t>(size_limit);

INSTANTIATE_TEST_SUITE_P(
    process_environment, environment_test,
    testing::Values(
        // A write that the file-size limit would cut is never started.
        environment_case{"file_size_limit_inside_text", {.file_size_limit = size_limit},
                         zeros(at_limit - 8) + hex_digit + zeros(6120), progress(8) + found(at_limit - 8), 255, -1},
        // The limit binds only bytes past it.
        environment_case{"file_size_limit_at_text_end", {.file_size_limit = size_limit},
                         zeros(at_limit - 32) + hex_digit + zeros(6120), found(at_limit - 32), 0,
                         static_cast<int64_t>(at_limit) - 32},
        environment_case{"file_size_limit_past_text", {.file_size_limit = size_limit},
                         zeros(at_limit - 48) + hex_digit + zeros(6160), found(at_limit - 48), 0,
                         static_cast<int64_t>(at_limit) - 48},
        // No stack limit reaches the read buffer.
        environment_case{"small_stack", {.stack_limit = 256 * kib}, zeros(300) + hex_digit + zeros(300), found(300), 0,
                         300},
        // Nobody reads the output: the lines are lost, the patch is not.
        environment_case{"output_to_closed_pipe", {.output_unread = true}, many_heads(true), "", 0,
                         static_cast<int64_t>(many_heads(false).size()) - 100},
        environment_case{"output_to_closed_pipe_nothing_found", {.output_unread = true}, many_heads(false), "", 0, -1}),
    [](const testing::TestParamInfo<environment_case> &p) { return std::string(p.param.name); });

// Standard output appended to a log that is already past the file-size
// limit: the lines cannot be written, and the run goes on rather than end
// at the first of them, before the file is touched.
TEST_F(tool_test, output_past_file_size_limit)
{
    const fs::path log = dir / "run.log";
    const std::string logged(at_limit + 4 * kib, 'l');
    write_file(log, logged);
    const fs::path file = dir / "file.bin";
    const std::string content = zeros(300) + hex_digit + zeros(300);
    write_file(file, content);
    const int output = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(output, 0);

    const run_result run = run_tool({file}, dir, {.output = output, .file_size_limit = size_limit});
    close(output);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(read_file(log) == logged);
    EXPECT_TRUE(read_file(file) == patched(content, 300, word_run));
}

TEST_F(tool_test, small_stack_without_file)
{
    expect_not_opened(run_tool({dir / "missing"}, dir, {.stack_limit = 256 * kib}));
}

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
    const bool detached = loop >= 0 && ioctl(loop, LOOP_CLR_FD, 0) == 0;
    if (loop >= 0)
        close(loop);
    const fs::path bound = "/sys/block/" + fs::path(device).filename().string() + "/loop";
    for (int tries = 0; detached && tries < 1000 && fs::exists(bound); ++tries)
        usleep(10000);
    return detached && !fs::exists(bound);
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
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(after == (c.status == 0 ? patched(content, 4096 - 6, word_run) : content))
        << difference(content, after);
}

INSTANTIATE_TEST_SUITE_P(devices, block_device_test,
                         testing::Values(device_case{"writable", false, progress(6) + found(4096 - 6), 0},
                                         device_case{"read_only", true, "no file\n", 1}),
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
    expect_not_opened(run);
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

    expect_not_opened(run);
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
        expect_not_opened(run_tool({partition}, dir, {.limit_seconds = blocking_limit_seconds}));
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
        EXPECT_EQ(held_run.status, 0);
        EXPECT_TRUE(after_held == patched(content, 4090, word_run)) << difference(content, after_held);
        return;
    }
    EXPECT_EQ(held_run.out, "no file\n");
    EXPECT_EQ(held_run.err, "");
    EXPECT_EQ(held_run.status, 1);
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

// ---------------------------------------------------------------------------
// Standard descriptors closed when the tool starts, as a service or a
// daemon's child may start it. A file opened then would take the lowest
// closed one, and the tool's output lines would go into it. Every block of
// these files ends in a head of the text, so that there are more lines than
// a stream buffers.

struct closed_case {
    unsigned closed;
    bool occurrence;
    bool reverse;
};

std::ostream &operator<<(std::ostream &os, const closed_case &c)
{
    os << (c.closed & stdin_bit ? "stdin_" : "") << (c.closed & stdout_bit ? "stdout_" : "")
       << (c.closed & stderr_bit ? "stderr_" : "") << "closed" << (c.occurrence ? "_found" : "_none")
       << (c.reverse ? "_reverse" : "_forward");
    return os;
}

std::vector<closed_case> closed_cases()
{
    std::vector<closed_case> cases;
    for (unsigned closed = 1; closed <= (stdin_bit | stdout_bit | stderr_bit); ++closed) {
        for (const bool occurrence : {true, false}) {
            for (const bool reverse : {false, true})
                cases.push_back({closed, occurrence, reverse});
        }
    }
    return cases;
}

class closed_descriptor_test : public tool_test, public testing::WithParamInterface<closed_case> {};

TEST_P(closed_descriptor_test, output_never_reaches_the_file)
{
    const closed_case &c = GetParam();
    const std::string &text = c.reverse ? word_run : hex_digit;
    std::string content;
    for (std::size_t block = 0; block < 512; ++block) {
        const std::size_t k = block % 31 + 1;
        content += zeros(256 - k) + head(text, k);
    }
    content += (c.occurrence ? text : "") + zeros(100);
    const fs::path file = dir / "file.bin";
    write_file(file, content);
    const expected_run expected = reference_run(content, c.reverse);

    const run_result run = run_tool(mode_args(c.reverse, file), dir, {.closed = c.closed});

    EXPECT_EQ(run.status, 0);
    const std::string after = read_file(file);
    EXPECT_TRUE(after == expected.content) << "expected " << difference(content, expected.content) << ", got "
                                           << difference(content, after);
    if ((c.closed & stdout_bit) == 0) {
        EXPECT_EQ(run.out, expected.out);
    }
    if ((c.closed & stderr_bit) == 0) {
        EXPECT_EQ(run.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(descriptors, closed_descriptor_test, testing::ValuesIn(closed_cases()),
                         [](const testing::TestParamInfo<closed_case> &p) { return testing::PrintToString(p.param); });

// ---------------------------------------------------------------------------
// Each call of a run on the file failing in turn, through a preloaded library
// that makes the call fail as the kernel would, or changes the file under
// the tool (see faulty_io.cpp).

enum class target { file, loop_device, read_only_loop_device };

// What the file holds after the run.
enum class after { unchanged, patched, other };

struct fault_case {
    const char *name;
    std::string fault;
    std::string content;
    std::string out;
    int status;
    char failed; // the call on the tool's file that the fault fails (faulty_io.cpp's letter), or 0
    bool opens;  // whether the tool opens the file for writing
    after file;  // other: `other` below
    std::string other{};
    unsigned closed = 0;
    target on = target::file;
    rlim_t file_size_limit = RLIM_INFINITY;
};

std::ostream &operator<<(std::ostream &os, const fault_case &c) { return os << c.name; }

class fault_test : public tool_test, public testing::WithParamInterface<fault_case> {};

TEST_P(fault_test, outcome_matches_the_fault)
{
    const char *library = std::getenv("MARKPATCH_FAULT_LIBRARY");
    ASSERT_NE(library, nullptr) << "MARKPATCH_FAULT_LIBRARY is not set";
    const fault_case &c = GetParam();
    const fs::path file = dir / "file.bin";
    const fs::path log = dir / "calls.log";
    write_file(file, c.content);
    // What the swap fault renames over the file, between the stat and the open.
    write_file(dir / "file.bin.other", c.content);
    std::string device;
    if (c.on != target::file) {
        std::string why;
        device = attach_loop(file, c.on == target::read_only_loop_device, why);
        ASSERT_FALSE(device.empty()) << why;
    }
    const fs::path snapshot = dir / "at_sync.bin";
    const char *asan = std::getenv("ASAN_OPTIONS");
    // The sanitizer runtime need not come first when the fault library is preloaded.
    const environment env{{"LD_PRELOAD", library},
                          {"MARKPATCH_FAULT", c.fault},
                          {"MARKPATCH_FAULT_LOG", log},
                          {"MARKPATCH_FAULT_SNAPSHOT", snapshot},
                          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};

    const run_result run = run_tool({device.empty() ? file.string() : device}, dir,
                                    {.env = env, .closed = c.closed, .file_size_limit = c.file_size_limit});
    if (!device.empty()) {
        EXPECT_TRUE(detach_loop(device)) << device;
    }

    if ((c.closed & stdout_bit) == 0) {
        EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
    // What the tool promises of its calls on the file, whatever their order
    // otherwise (the letters of faulty_io.cpp; capitals for a failed call).
    const std::string calls = read_file(log);
    const auto first = [&](const char *letters) { return calls.find_first_of(letters); };
    const auto last = [&](const char *letters) { return calls.find_last_of(letters); };
    const auto count = [&](const char *letters) {
        return std::count_if(calls.begin(), calls.end(), [&](char call) { return std::strchr(letters, call) != nullptr; });
    };
    constexpr auto none = std::string::npos;
    SCOPED_TRACE("calls: " + calls);
    if (c.failed != 0) {
        EXPECT_NE(calls.find(c.failed), none) << "the fault never came";
    }
    EXPECT_EQ(first("oO") != none, c.opens) << "opened, or not, for writing";
    if (run.out == "no file\n") {
        EXPECT_EQ(first("rRpPwWuUyY"), none) << "a refused file was read, written or synced";
    }
    // Nothing is written before the 32 bytes are read again; a file left
    // patched took one write; the sync comes before the close, which comes
    // once where the file was opened and the run was not ended by a signal.
    if (first("wWuU") != none) {
        EXPECT_LT(first("pP"), first("wWuU")) << "written before it was read again";
    }
    if (c.file == after::patched) {
        EXPECT_EQ(count("wWuU"), 1) << "a patch is one write";
    }
    if (first("yY") != none) {
        EXPECT_GT(last("cC"), last("yY")) << "closed before it was synced";
    }
    if (first("oO") == none || calls.find('O') != none || c.status >= 1000) {
        EXPECT_EQ(count("cC"), 0);
    } else {
        EXPECT_EQ(count("cC"), 1) << "closed once";
    }
    const std::string expected = c.file == after::unchanged ? c.content
                               : c.file == after::patched   ? reference_run(c.content, false).content
                                                            : c.other;
    EXPECT_TRUE(read_file(file) == expected) << "the file is not as expected: " << difference(expected, read_file(file));
    // The sync comes after the file holds what it is left with: the
    // replacement, or the text put back where the write failed.
    if (calls.find_first_of("yY") != std::string::npos) {
        EXPECT_TRUE(read_file(snapshot) == expected) << "the sync came before the file held what it is left with";
    }
}

const std::string small = zeros(300) + hex_digit + zeros(268);
const std::string small_straddling = zeros(250) + hex_digit + zeros(318);
const std::string small_without_text = zeros(600);
const std::string text_after_a_mib = zeros(std::size_t{1} << 20) + hex_digit + zeros(68);
// Its head ends the block at 5,120: a run whose blocks started again after a
// short read at 1,000 would not print the progress line.
const std::string text_after_short_read = zeros(5110) + hex_digit + zeros(100);
const std::string text_at_1000 = zeros(1000) + hex_digit + zeros(200000);
// Two occurrences; the first straddles the block boundary at 129,536, and a
// read that comes up short or fails at 129,552 cuts through it.
const std::string two_occurrences = zeros(129528) + hex_digit + zeros(300000 - 129560) + hex_digit + zeros(99968);
// A block device holds whole sectors of its backing file.
const std::string sectors = zeros(300) + hex_digit + zeros(1024 - 332);
// The write cut after 16 bytes, and the put-back failing too: half of each.
const std::string torn = patched(small, 300, head(word_run, 16));
const std::string overwritten = patched(small, 300, std::string(32, 'x'));

INSTANTIATE_TEST_SUITE_P(
    calls, fault_test,
    testing::Values(
        fault_case{"none", "", small, found(300), 0, 0, true, after::patched},
        // A closed standard descriptor is opened on /dev/null before the file.
        fault_case{"stdin_closed", "", small, found(300), 0, 0, true, after::patched, "", stdin_bit},
        fault_case{"all_standard_closed", "", small, "", 0, 0, true, after::patched, "",
                   stdin_bit | stdout_bit | stderr_bit},
        // Without /dev/null the file could take the closed descriptor: refused.
        fault_case{"dev_null_missing", "null", small, "no file\n", 1, 'N', false, after::unchanged, "", stdin_bit},
        fault_case{"look", "look", small, "no file\n", 1, 'L', false, after::unchanged},
        // The raw-flash block driver rewrites whole erase blocks: refused unopened.
        fault_case{"raw_flash_block_device", "mtd", small, "no file\n", 1, 0, false, after::unchanged},
        // Another file took the path between the stat and the open.
        fault_case{"swapped_before_open", "swap", small, "no file\n", 1, 0, true, after::unchanged},
        fault_case{"open", "open", small, "no file\n", 1, 'O', true, after::unchanged},
        fault_case{"stat", "stat", small, "no file\n", 1, 'T', true, after::unchanged},
        // SIGTERM during the write takes effect once the write is whole.
        fault_case{"terminated_during_write", "term-in-write", small, found(300), 1000 + SIGTERM, 0, true,
                   after::patched},
        // A write that the file-size limit would cut is not started: no
        // re-read, no write, and a sync of what is unchanged.
        fault_case{"file_size_limit_inside_text", "", zeros(2040) + hex_digit + zeros(6120), progress(8) + found(2040),
                   255, 0, true, after::unchanged, "", 0, target::file, 2 * 1024},
        // Block devices ask the kernel whether they are read-only (b).
        fault_case{"block_device", "", sectors, found(300), 0, 0, true, after::patched, "", 0,
                   target::loop_device},
        fault_case{"read_only_block_device", "", sectors, "no file\n", 1, 0, true, after::unchanged, "", 0,
                   target::read_only_loop_device},
        fault_case{"block_device_said_read_only", "blkro", sectors, "no file\n", 1, 'B', true, after::unchanged, "",
                   0, target::loop_device},
        // Where the kernel cannot tell, the patch goes on.
        fault_case{"block_device_read_only_unknown", "blkro-error", sectors, found(300), 0, 'B', true,
                   after::patched, "", 0, target::loop_device},
        // The file-size limit binds regular files only: a block device is
        // patched past it.
        fault_case{"block_device_past_file_size_limit", "", sectors, found(300), 0, 0, true, after::patched, "",
                   0, target::loop_device, 256}),
    [](const testing::TestParamInfo<fault_case> &p) { return std::string(p.param.name); });

// Every type of file system that serves the kernel's state, faked (fs-type):
// refused after the stat of the path and the query of its file system, before
// the open. The kernel_state rows above mount those that a test machine can;
// these show each number of the tool's list, also of those that need
// firmware, a security module, a connection or other hardware to mount with
// a file in them. The numbers are the kernel's: from its header where it has
// them there, otherwise from the source that names them, beside each; the
// tool's own table must hold exactly these (kernel_file_system_table).
struct file_system_type {
    const char *name;
    unsigned long type;
};

const file_system_type kernel_types[] = {
    {"proc", PROC_SUPER_MAGIC},
    {"sysfs", SYSFS_MAGIC},
    {"debugfs", DEBUGFS_MAGIC},
    {"tracefs", TRACEFS_MAGIC},
    {"securityfs", SECURITYFS_MAGIC},
    {"configfs", 0x62656570},      // fs/configfs/mount.c
    {"cgroup", CGROUP_SUPER_MAGIC},
    {"cgroup2", CGROUP2_SUPER_MAGIC},
    {"efivarfs", EFIVARFS_MAGIC},
    {"pstore", PSTOREFS_MAGIC},
    {"bpf", BPF_FS_MAGIC},
    {"selinuxfs", SELINUX_MAGIC},
    {"smackfs", SMACK_MAGIC},
    {"binfmt_misc", BINFMTFS_MAGIC},
    {"fusectl", 0x65735543},       // fs/fuse/control.c
    {"mqueue", 0x19800202},        // ipc/mqueue.c
    {"functionfs", 0xa647361},     // drivers/usb/gadget/function/f_fs.c
    {"gadgetfs", 0xaee71ee7},      // drivers/usb/gadget/legacy/inode.c
    {"usbfs", USBDEVICE_SUPER_MAGIC},
    {"rpc_pipefs", 0x67596969},    // net/sunrpc/rpc_pipe.c
    {"nfsd", 0x6e667364},          // fs/nfsd/nfsctl.c
    {"xenfs", XENFS_SUPER_MAGIC},
    {"ocfs2_dlmfs", 0x76a9f425},   // fs/ocfs2/dlmfs/userdlm.h
    {"resctrl", RDTGROUP_SUPER_MAGIC},
    {"apparmorfs", AAFS_MAGIC},
    {"nsfs", NSFS_MAGIC},
    {"pidfs", 0x50494446},         // include/uapi/linux/magic.h from Linux 6.9
    {"binderfs", BINDERFS_SUPER_MAGIC},
    {"binderfs_rust", 0x6c6f6f71}, // drivers/android/binder/rust_binder_internal.h
    {"anon_inodefs", ANON_INODE_FS_MAGIC},
    {"secretmem", SECRETMEM_MAGIC},
    {"oprofilefs", 0x6f70726f},    // drivers/oprofile/oprofilefs.c, to Linux 5.x
    {"ibmasmfs", 0x66726f67},      // drivers/misc/ibmasm/ibmasmfs.c
    {"ipathfs", 0x726a77},         // drivers/infiniband/hw/qib/qib_fs.c
    {"s390_hypfs", 0x687970},      // arch/s390/hypfs/inode.c
    {"spufs", 0x23c9b64e},         // arch/powerpc/platforms/cell/spufs/spufs.h
    {"openpromfs", OPENPROM_SUPER_MAGIC},
    {"hppfs", 0xb00000ee},         // fs/hppfs/hppfs.c, to Linux 3.x
};

std::vector<fault_case> file_system_type_cases()
{
    const auto fault = [](unsigned long type) {
        std::ostringstream out;
        out << "fs-type=" << std::hex << type;
        return out.str();
    };
    std::vector<fault_case> cases;
    for (const auto &[name, type] : kernel_types)
        cases.push_back(fault_case{name, fault(type), small, "no file\n", 1, 0, false, after::unchanged});
    // The control: storage that has no device of its own is patched; but
    // not where its type cannot be told.
    cases.push_back(fault_case{"tmpfs", fault(TMPFS_MAGIC), small, found(300), 0, 0, true, after::patched});
    cases.push_back(fault_case{"type_unknown", fault(TMPFS_MAGIC) + ",query", small, "no file\n", 1, 'F', false,
                               after::unchanged});
    // The path led elsewhere for the query alone: the opened file is asked
    // again, and refused unread, also where it cannot be told.
    cases.push_back(fault_case{"type_of_opened_file", "opened-" + fault(PROC_SUPER_MAGIC), small, "no file\n", 1, 0,
                               true, after::unchanged});
    cases.push_back(fault_case{"type_of_opened_file_unknown", fault(TMPFS_MAGIC) + ",opened-query", small,
                               "no file\n", 1, 'F', true, after::unchanged});
    // The read lease refused: another program has the file open for
    // writing; but not where NFS or SMB answer so, which they do without a
    // delegation or an oplock of their server's. Granted, and then broken by
    // a writer that came since: refused, and the kernel's SIGIO ends nothing.
    cases.push_back(fault_case{"lease_refused", "lease-again", small, "no file\n", 1, 'E', false, after::unchanged});
    for (const auto &[name, type] : {std::pair{"lease_refused_by_nfs", 0x6969UL}, {"lease_refused_by_smb", 0xff534d42UL},
                                     {"lease_refused_by_smb2", 0xfe534d42UL}})
        cases.push_back(fault_case{name, fault(type) + ",lease-again", small, found(300), 0, 0, true, after::patched});
    cases.push_back(fault_case{"lease_broken", "lease-break", small, "no file\n", 1, 0, false, after::unchanged});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(file_system_types, fault_test, testing::ValuesIn(file_system_type_cases()),
                         [](const testing::TestParamInfo<fault_case> &p) { return std::string(p.param.name); });

// The tool refuses exactly the types above, each under its name: a number
// wrong in its table, one missing, or one more than the tests fake, fails.
TEST(kernel_file_system_table, is_the_kernels)
{
    std::vector<std::pair<unsigned long, std::string>> tested;
    for (const auto &[name, type] : kernel_types)
        tested.emplace_back(type, std::string(name).substr(0, std::string(name).find("_rust")));
    std::vector<std::pair<unsigned long, std::string>> refused;
    for (const kernel_file_system &kind : kernel_file_systems)
        refused.emplace_back(kind.type, kind.name);
    std::sort(tested.begin(), tested.end());
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, tested);
}

// ---------------------------------------------------------------------------
// Storage that fails for real: the tool's file on a FUSE file system of ours
// (faulty_fs.cpp) whose reads, writes and syncs fail as a worn card, a full
// disk or a stalled device makes them fail. The kernel carries the tool's
// calls out, so every build meets the same failures, the device build under
// its emulator too.

class storage_test : public tool_test {
protected:
    void SetUp() override
    {
        tool_test::SetUp();
        const char *server = std::getenv("MARKPATCH_FAULTY_FS");
        ASSERT_NE(server, nullptr) << "MARKPATCH_FAULTY_FS is not set";
        ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0) << "/dev/fuse: " << strerror(errno);
        backing = dir / "backing";
        mount_point = dir / "mnt";
        fs::create_directory(backing);
        fs::create_directory(mount_point);
        server_pid = fork();
        if (server_pid == 0) {
            if (write_back)
                execl(server, server, "--write-back", backing.c_str(), mount_point.c_str(), static_cast<char *>(nullptr));
            else
                execl(server, server, backing.c_str(), mount_point.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(server_pid, 0);
        // Mounted once the mount point is on another device than its directory.
        struct stat outer {};
        struct stat inner {};
        ASSERT_EQ(stat(dir.c_str(), &outer), 0);
        for (int tries = 0; tries < 1000 && (stat(mount_point.c_str(), &inner) != 0 || inner.st_dev == outer.st_dev);
             ++tries)
            usleep(10000);
        ASSERT_NE(inner.st_dev, outer.st_dev) << "the failing storage did not mount on " << mount_point;
    }

    void TearDown() override
    {
        if (server_pid > 0) {
            // A request held by a stall must be let go, or the server cannot stop.
            for (const auto &entry : fs::directory_iterator(backing)) {
                if (entry.path().extension() == ".held")
                    fs::remove(entry.path());
            }
            kill(server_pid, SIGTERM);
            int status = 0;
            waitpid(server_pid, &status, 0);
            umount2(mount_point.c_str(), MNT_DETACH); // in case the server died without unmounting
        }
        tool_test::TearDown();
    }

    // Puts `content` in the file NAME, with `faults` as its control file.
    fs::path make_file(const std::string &content, const std::string &faults, const std::string &name = "file.bin")
    {
        write_file(backing / name, content);
        if (!faults.empty())
            write_file(backing / (name + ".faults"), faults + "\n");
        return mount_point / name;
    }

    // The requests that reached the storage: each write, its size and
    // offset, and each sync.
    std::string requests(const std::string &name = "file.bin") const
    {
        return fs::exists(backing / (name + ".log")) ? read_file(backing / (name + ".log")) : "";
    }

    fs::path backing;
    fs::path mount_point;
    pid_t server_pid = -1;
    bool write_back = false; // the kernel caches writes and writes them back at the sync
};

struct storage_case {
    const char *name;
    std::string content;
    const char *faults; // the control file's lines
    std::string out;
    int status;
    after file;
    std::string other; // for after::other
    const char *requests;
};

std::ostream &operator<<(std::ostream &os, const storage_case &c) { return os << c.name; }

class failing_storage_test : public storage_test, public testing::WithParamInterface<storage_case> {};

TEST_P(failing_storage_test, outcome_matches_the_fault)
{
    const storage_case &c = GetParam();
    const fs::path file = make_file(c.content, c.faults);

    const run_result run = run_tool({file}, dir, {.limit_seconds = blocking_limit_seconds});

    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
    const std::string expected = c.file == after::unchanged ? c.content
                               : c.file == after::patched   ? reference_run(c.content, false).content
                                                            : c.other;
    const std::string held = read_file(backing / "file.bin");
    EXPECT_TRUE(held == expected) << "the file is not as expected: " << difference(expected, held);
    EXPECT_EQ(requests(), c.requests);
}

const std::string across_a_page = zeros(4090) + hex_digit + zeros(1000);
const std::string late_text = zeros(600000) + hex_digit + zeros(1000);

INSTANTIATE_TEST_SUITE_P(
    storage, failing_storage_test,
    testing::Values(
        // The 32 bytes cross a page: one write all the same.
        storage_case{"one_write_across_a_page", across_a_page, "", progress(6) + found(4090), 0, after::patched, "",
                     "write 32@4090\nfsync\n"},
        // Reads of the first occurrence's second half fail twice, then work.
        // The bytes before the failure are searched as blocks: the last, of
        // 16 bytes, ends in the text's first byte.
        storage_case{"read_failing_inside_first_occurrence", two_occurrences, "read-error 129552 2",
                     progress(8) + progress(1) + "read error\n", 1, after::unchanged, "", ""},
        storage_case{"read_failing_before_only_occurrence", late_text, "read-error 200000 1", "read error\n", 1,
                     after::unchanged, "", ""},
        // A read that fails well past the occurrence, in the same request:
        // the occurrence is found in the bytes before the failure.
        storage_case{"read_failing_after_occurrence", text_at_1000, "read-error 100000 0", progress(24) + found(1000), 0,
                     after::patched, "", "write 32@1000\nfsync\n"},
        // Failing inside it, in the middle of a block or at a block's start:
        // the head that ran into the failure is reported, then the error.
        storage_case{"read_failing_inside_occurrence", text_at_1000, "read-error 1010 0", progress(10) + "read error\n",
                     1, after::unchanged, "", ""},
        storage_case{"read_failing_at_block_inside_occurrence", text_at_1000, "read-error 1024 0",
                     progress(24) + "read error\n", 1, after::unchanged, "", ""},
        storage_case{"read_failing_before_occurrence", text_at_1000, "read-error 500 0", "read error\n", 1,
                     after::unchanged, "", ""},
        // The page after the boundary cannot be written: the first 16 bytes
        // are written, then put back.
        storage_case{"write_failing_past_a_page", zeros(4080) + hex_digit + zeros(1000), "write-error 4096",
                     progress(16) + found(4080), 255, after::unchanged, "", "write 32@4080\nwrite 16@4080\nfsync\n"},
        // A write-back that failed comes back from the sync as the device's
        // error, EINVAL among them.
        storage_case{"sync_einval", across_a_page, "fsync-error EINVAL", progress(6) + found(4090), 255, after::patched,
                     "", "write 32@4090\nfsync\n"},
        storage_case{"sync_eio", across_a_page, "fsync-error EIO", progress(6) + found(4090), 255, after::patched, "",
                     "write 32@4090\nfsync\n"},
        // The file was cut inside the occurrence after it was read: nothing
        // is written, and the file keeps its new length.
        storage_case{"cut_after_it_was_read", small, "truncate-after 331 316", found(300), 255, after::other,
                     small.substr(0, 316), "fsync\n"},
        // A file whose read would block gives a read error, not a hang.
        storage_case{"read_would_block", small, "read-block", "read error\n", 1, after::unchanged, "", ""},
        // The first read fails, one after a MiB of reads, and the one that
        // meets the end of the file.
        storage_case{"first_read", small, "read-error 0 0", "read error\n", 1, after::unchanged, "", ""},
        storage_case{"middle_read", text_after_a_mib, "read-error 1048576 0", "read error\n", 1, after::unchanged, "",
                     ""},
        storage_case{"read_at_end_of_file", small_without_text, "read-error 600 0", "read error\n", 1,
                     after::unchanged, "", ""},
        // Blocks after a short read start every 256 bytes of the file still:
        // the occurrence that it cuts through is found.
        storage_case{"short_read", text_after_short_read, "short-read 1000", progress(10) + found(5110), 0,
                     after::patched, "", "read cut short at 1000\nwrite 32@5110\nfsync\n"},
        storage_case{"short_read_through_occurrence", two_occurrences, "short-read 129552",
                     progress(8) + found(129528), 0, after::patched, "",
                     "read cut short at 129552\nwrite 32@129528\nfsync\n"},
        // The re-read of the occurrence fails: nothing is written, and what
        // is unchanged is synced.
        storage_case{"reread_failing", small, "reread-error 300", found(300), 255, after::unchanged, "", "fsync\n"},
        // Another writer changed the file since it was read: nothing is written.
        storage_case{"changed_before_write", small, "change-after 331 300", found(300), 255, after::other, overwritten,
                     "fsync\n"},
        // Only its first byte, or only its last.
        storage_case{"first_byte_changed_before_write", small, "change-after 331 269", found(300), 255, after::other,
                     patched(small, 269, std::string(32, 'x')), "fsync\n"},
        storage_case{"last_byte_changed_before_write", small, "change-after 331 331", found(300), 255, after::other,
                     patched(small, 331, std::string(32, 'x')), "fsync\n"},
        // A write that fails is undone: the text is put back, all of it
        // where the write said nothing of what it wrote; where the write
        // came up short and the put-back fails too, the file keeps the half
        // of each.
        storage_case{"write_failing", small, "write-error 300", found(300), 255, after::unchanged, "",
                     "write 32@300\nwrite 32@300\nfsync\n"},
        storage_case{"write_and_put_back_failing", small, "write-error 316\nlater-writes-error", found(300), 255,
                     after::other, torn, "write 32@300\nwrite 16@300\nfsync\n"},
        // The close fails after the sync: the bytes are there, but the
        // storage did not take the close. (The first close is of the
        // descriptor that asked for a lease, before the file was opened to
        // be patched: nothing was written through it.)
        storage_case{"close_after_sync", small, "close-error", found(300), 255, after::patched, "",
                     "close failed\nwrite 32@300\nfsync\nclose failed\n"},
        storage_case{"close_after_straddle", small_straddling, "close-error", progress(6) + found(250), 255,
                     after::patched, "", "close failed\nwrite 32@250\nfsync\nclose failed\n"},
        // Nothing was written, so nothing is lost: "nothing to patch" stands.
        storage_case{"close_without_occurrence", small_without_text, "close-error", "", 0, after::unchanged, "",
                     "close failed\nclose failed\n"}),
    [](const testing::TestParamInfo<storage_case> &p) { return std::string(p.param.name); });

// Storage behind a write-back cache, as a phone's shared storage is from
// release 11 on: the write is done once the kernel has it, and the storage's
// failure to take it comes back only from the sync. 255, and the file holds
// the old text whole; where the storage takes it, 0 and the new text.
class write_back_storage_test : public storage_test, public testing::WithParamInterface<bool> {
protected:
    write_back_storage_test() { write_back = true; }
};

TEST_P(write_back_storage_test, failed_write_back_is_reported)
{
    const bool failing = GetParam();
    const fs::path file = make_file(across_a_page, failing ? "write-error 0" : "");

    const run_result run = run_tool({file}, dir, {.limit_seconds = blocking_limit_seconds});

    EXPECT_EQ(run.out, progress(6) + found(4090));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, failing ? 255 : 0);
    const std::string held = read_file(backing / "file.bin");
    const std::string expected = failing ? across_a_page : patched(across_a_page, 4090, word_run);
    EXPECT_TRUE(held == expected) << difference(expected, held);
    // The write reached the storage; the sync, only after a write-back that
    // the storage took.
    const std::string log = requests();
    EXPECT_NE(log.find("write "), std::string::npos) << log;
    EXPECT_EQ(log.find("fsync") != std::string::npos, !failing) << log;
}

INSTANTIATE_TEST_SUITE_P(storage, write_back_storage_test, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "storage_failing" : "storage_taking");
                         });

// Kills a run of the tool that is held in the call `in_call`, as its log
// will say (keep_run_log).
void kill_run(started_run &run, const char *in_call)
{
    run.killed_in = in_call;
    kill(run.pid, SIGKILL);
}

// A sync that hangs: by then the result line is out, so a supervisor that
// kills the run has the record of the change that the file already holds.
TEST_F(storage_test, result_line_is_out_before_a_stalled_sync)
{
    const fs::path file = make_file(across_a_page, "fsync-stall");
    started_run run = start_tool({file}, dir, {.limit_seconds = blocking_limit_seconds});
    const fs::path held = backing / "file.bin.held";
    // Until the tool syncs, or its run ends: at the latest at its limit.
    siginfo_t ended {};
    while (!fs::exists(held) && waitid(P_PID, static_cast<id_t>(run.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0
           && ended.si_pid == 0)
        usleep(10000);
    ASSERT_TRUE(fs::exists(held)) << "the tool never synced";

    const std::string out_so_far = slurp(run.out);
    const std::string file_so_far = read_file(backing / "file.bin");
    kill_run(run, "fsync");
    fs::remove(held);
    const run_result result = finish_tool(run);

    EXPECT_EQ(out_so_far, progress(6) + found(4090));
    EXPECT_TRUE(file_so_far == patched(across_a_page, 4090, word_run));
    EXPECT_EQ(result.status, 1000 + SIGKILL);
}

// ---------------------------------------------------------------------------
// Offsets past what 32 bits hold.

constexpr int64_t gib = int64_t{1} << 30;

class large_file_test : public tool_test, public testing::WithParamInterface<int64_t> {};

// Sparse files whose text straddles a block boundary past 2 GiB, where a
// signed 32-bit offset turns negative, and past 4 GiB, where any 32-bit
// offset wraps.
INSTANTIATE_TEST_SUITE_P(offsets, large_file_test, testing::Values(2 * gib + 256 * 2 - 5, 4 * gib + 256 * 3 - 5),
                         [](const testing::TestParamInfo<int64_t> &p) {
                             return std::string(p.param < 4 * gib ? "past_2_gib" : "past_4_gib");
                         });

TEST_P(large_file_test, patches_at_the_right_offset)
{
    const int64_t at = GetParam();
    const int64_t size = at + 1000;
    // In a tmpfs of the case's own where the run may mount one: there a hole
    // reads as zeros at once, where a disk file system such as ext4 fills
    // the page cache with them, seconds of kernel time a GiB. The tool's
    // offsets are the same on either.
    const fs::path mount_point = dir / "sparse";
    fs::create_directory(mount_point);
    const bool mounted = mount("markpatch-test", mount_point.c_str(), "tmpfs", 0, "size=1m") == 0;
    const fs::path file = (mounted ? mount_point : dir) / "sparse.bin";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    const bool made = fd >= 0 && ftruncate(fd, size) == 0
                      && pwrite(fd, hex_digit.data(), hex_digit.size(), at) == static_cast<ssize_t>(hex_digit.size());
    if (fd >= 0)
        close(fd);

    const run_result run = made ? run_tool({file}, dir) : run_result{};

    struct stat after {};
    std::string around(96, 'x');
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read_back = fd >= 0 && fstat(fd, &after) == 0
                           && pread(fd, around.data(), around.size(), at - 32) == static_cast<ssize_t>(around.size());
    if (fd >= 0)
        close(fd);
    if (mounted) {
        EXPECT_EQ(umount2(mount_point.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
    ASSERT_TRUE(made && read_back) << file << ": " << strerror(errno);
    EXPECT_EQ(run.out, progress(5) + found(at));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(after.st_size, size);
    EXPECT_EQ(around, zeros(32) + word_run + zeros(32));
}

// ---------------------------------------------------------------------------
// Random files against a reference: the leftmost occurrence of the search
// text in the whole file, and the progress lines that a block-by-block scan
// must print before it. The block loop takes hundreds of them in-process
// (loop_test.cpp); the first few go through the tool itself here.

TEST_F(tool_test, random_files_match_reference)
{
    std::mt19937 rng(20261213);
    const fs::path file = dir / "file.bin";
    int with_occurrence = 0;
    constexpr int files = 24;
    for (int i = 0; i < files && !HasFailure(); ++i) {
        const std::string content = random_file(rng);
        for (const bool reverse : {false, true}) {
            SCOPED_TRACE(testing::Message() << "file " << i << (reverse ? " reverse" : " forward"));
            write_file(file, content);
            const run_result run = run_tool(mode_args(reverse, file), dir);
            const expected_run expected = reference_run(content, reverse);
            with_occurrence += expected.content != content;
            EXPECT_EQ(run.out, expected.out);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(read_file(file), expected.content);
        }
    }
    // The generator must keep producing both outcomes, or the test proves little.
    EXPECT_GT(with_occurrence, files / 4);
    EXPECT_LT(with_occurrence, 2 * files - files / 4);
}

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
    {"kernel_mounts", "tracefs, securityfs, binfmt_misc, mqueue and both cgroup versions to mount"},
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
    if (word == "block_device")
        return std::getenv("MARKPATCH_BLOCK_DEVICE") != nullptr || (root && access("/dev/loop-control", W_OK) == 0)
                 ? "yes: a block device is named, or loop devices can be made"
                 : "no";
    if (!root)
        return "";
    if (word == "kernel_mounts") {
        for (const char *type : {"tracefs", "securityfs", "binfmt_misc", "mqueue", "cgroup2"}) {
            if (!mounts_here(type, type, ""))
                return "no";
        }
        return mounts_here("cgroup", "cgroup", "none,name=markpatch_probe") ? "yes: all of them mount" : "no";
    }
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
