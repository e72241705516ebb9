// End-to-end tests: the tool runs as a process on files in a temporary
// directory, and the tests check all that a user sees: standard output,
// standard error, the exit status, and the file's bytes afterwards.
//
// Usage: main_test [gtest flags] TOOL [ARGS...]
// TOOL [ARGS...] is the command line that runs the tool, e.g. an emulator
// followed by the tool's path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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
    environment env{};         // added to the tool's environment
    int input = -1;            // its standard input; /dev/null if -1
    unsigned limit_seconds = 0; // unless 0, a run still going then is killed
    unsigned closed = 0;       // the standard descriptors it starts without
};

// Runs the tool with `args` in directory `cwd`. A run that outlives its limit
// ends with status 1000 + SIGALRM: where a fault would make the tool block,
// its test fails instead of hanging the suite.
run_result run_tool(const std::vector<std::string> &args, const fs::path &cwd, const run_options &options = {})
{
    std::vector<std::string> words = tool_command;
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    FILE *out = tmpfile();
    FILE *err = tmpfile();
    if (out == nullptr || err == nullptr)
        std::abort();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard input is /dev/null unless given, whatever the suite was started with.
        const int input = options.input >= 0 ? options.input : open("/dev/null", O_RDONLY);
        if (chdir(cwd.c_str()) != 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0 || input < 0
            || dup2(input, 0) < 0)
            _exit(126);
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            if ((options.closed & (1U << fd)) != 0)
                close(fd);
        }
        alarm(options.limit_seconds);
        for (const auto &[name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run_result result{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status),
                      slurp(out), slurp(err)};
    fclose(out);
    fclose(err);
    return result;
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

void write_file(const fs::path &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A fresh directory for each test, removed afterwards.
class tool_test : public testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/markpatch-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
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
        if (!set_immutable(file, true))
            GTEST_SKIP() << "running as root and the file system cannot make " << file << " immutable";
    } else {
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    const run_result run = run_tool({file}, dir);

    if (geteuid() == 0)
        set_immutable(file, false);
    expect_not_opened(run);
    EXPECT_EQ(read_file(file), original);
}

TEST_F(tool_test, read_failure_is_reported)
{
    // Opening this process's memory succeeds; reading its first page fails.
    const run_result run = run_tool({"/proc/self/mem"}, dir);
    EXPECT_EQ(run.out, "read error\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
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
// `why`: attaching one needs root.
std::string attach_loop(const fs::path &backing, bool read_only, std::string &why)
{
    if (geteuid() != 0) {
        why = "making a loop device needs root";
        return "";
    }
    const std::string device = command_output(std::string("losetup --find --show ") + (read_only ? "--read-only " : "")
                                               + backing.string() + " 2>/dev/null");
    if (device.empty())
        why = "losetup could not attach " + backing.string() + " to a loop device";
    return device;
}

bool detach_loop(const std::string &device)
{
    return command_output("losetup --detach " + device + " && echo detached") == "detached";
}

// A block device is patched in place, as a regular file is, unless the
// kernel says that it is read-only: then it is refused before a byte is read,
// as a read-only file is, not after a read up to the occurrence.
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
    const fs::path backing = dir / "disk.img";
    const std::string content = zeros(4096 - 6) + hex_digit + zeros(8192 - 4096 - 26);
    write_file(backing, content);
    std::string why;
    const std::string device = attach_loop(backing, c.read_only, why);
    if (device.empty())
        GTEST_SKIP() << why;

    const run_result run = run_tool({device}, dir);
    const bool detached = detach_loop(device);

    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(detached) << device;
    EXPECT_EQ(read_file(backing), c.status == 0 ? patched(content, 4096 - 6, word_run) : content);
}

INSTANTIATE_TEST_SUITE_P(loop, block_device_test,
                         testing::Values(device_case{"writable", false, progress(6) + found(4096 - 6), 0},
                                         device_case{"read_only", true, "no file\n", 1}),
                         [](const testing::TestParamInfo<device_case> &p) { return std::string(p.param.name); });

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

// How two files differ, for a message that does not print them whole.
std::string difference(const std::string &before, const std::string &after)
{
    std::size_t changed = 0;
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i)
        changed += before[i] != after[i];
    return std::to_string(changed) + " bytes changed, length " + std::to_string(before.size()) + " -> "
         + std::to_string(after.size());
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
// Each stream call of a run failing in turn, through a preloaded library that
// makes the call fail as the C library would (see faulty_io.cpp).

enum class target { file, loop_device, read_only_loop_device };

struct fault_case {
    const char *name;
    const char *fault;
    std::string content;
    std::string out;
    int status;
    const char *calls; // the calls on the tool's stream; the failed one in capitals
    bool patched;      // whether the write reached the file
    unsigned closed = 0;
    target on = target::file;
};

std::ostream &operator<<(std::ostream &os, const fault_case &c) { return os << c.name; }

class fault_test : public tool_test, public testing::WithParamInterface<fault_case> {};

TEST_P(fault_test, reports_failure_and_keeps_file)
{
    const char *library = std::getenv("MARKPATCH_FAULT_LIBRARY");
    if (library == nullptr)
        GTEST_SKIP() << "MARKPATCH_FAULT_LIBRARY is not set: no fault injection for this build of the tool";
    const fault_case &c = GetParam();
    const fs::path file = dir / "file.bin";
    const fs::path log = dir / "calls.log";
    write_file(file, c.content);
    std::string device;
    if (c.on != target::file) {
        std::string why;
        device = attach_loop(file, c.on == target::read_only_loop_device, why);
        if (device.empty())
            GTEST_SKIP() << why;
    }
    const fs::path snapshot = dir / "at_sync.bin";
    const char *asan = std::getenv("ASAN_OPTIONS");
    // The sanitizer runtime need not come first when the fault library is preloaded.
    const environment env{{"LD_PRELOAD", library},
                          {"MARKPATCH_FAULT", c.fault},
                          {"MARKPATCH_FAULT_LOG", log},
                          {"MARKPATCH_FAULT_SNAPSHOT", snapshot},
                          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};

    const run_result run = run_tool({device.empty() ? file.string() : device}, dir, {.env = env, .closed = c.closed});
    if (!device.empty()) {
        EXPECT_TRUE(detach_loop(device)) << device;
    }

    if ((c.closed & stdout_bit) == 0) {
        EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
    // How many reads a run makes depends on its read size: a run of them
    // counts as one.
    std::string calls = read_file(log);
    calls.erase(std::unique(calls.begin(), calls.end(), [](char a, char b) { return a == 'r' && b == 'r'; }),
                calls.end());
    EXPECT_EQ(calls, c.calls);
    const std::string patched_content = reference_run(c.content, false).content;
    EXPECT_TRUE(read_file(file) == (c.patched ? patched_content : c.content))
        << (c.patched ? "the file is not patched as expected" : "the file changed");
    if (calls.find_first_of("yY") != std::string::npos) {
        EXPECT_TRUE(read_file(snapshot) == patched_content) << "the sync came before the replacement reached the file";
    }
}

const std::string small = zeros(300) + hex_digit + zeros(268);
const std::string small_straddling = zeros(250) + hex_digit + zeros(318);
const std::string small_without_text = zeros(600);
const std::string text_after_a_mib = zeros(std::size_t{1} << 20) + hex_digit + zeros(68);
// With the first read cut short at byte 1000, a pending match ends it.
const std::string text_across_reads = zeros(1000 - 6) + hex_digit + zeros(1000);
const std::string text_after_short_read = zeros(5000) + hex_digit + zeros(100);
// A block device holds whole sectors of its backing file.
const std::string sectors = zeros(300) + hex_digit + zeros(1024 - 332);

INSTANTIATE_TEST_SUITE_P(
    calls, fault_test,
    testing::Values(
        fault_case{"none", "", small, found(300), 0, "otrswfyc", true},
        // A closed standard descriptor is opened on /dev/null before the file.
        fault_case{"stdin_closed", "", small, found(300), 0, "notrswfyc", true, stdin_bit},
        fault_case{"all_standard_closed", "", small, "", 0, "nnnotrswfyc", true, stdin_bit | stdout_bit | stderr_bit},
        // Without /dev/null the file could take the closed descriptor: refused.
        fault_case{"dev_null_missing", "null", small, "no file\n", 1, "N", false, stdin_bit},
        // The file got a standard descriptor all the same: refused unread.
        fault_case{"dev_null_left_closed", "null-unopened", small, "no file\n", 1, "Noc", false, stdin_bit},
        fault_case{"open", "open", small, "no file\n", 1, "O", false},
        fault_case{"stat", "stat", small, "no file\n", 1, "oTc", false},
        fault_case{"first_read", "read@0", small, "read error\n", 1, "otRc", false},
        fault_case{"middle_read", "read@1048576", text_after_a_mib, "read error\n", 1, "otrRc", false},
        fault_case{"read_completing_pending", "short@1000,read@1000", text_across_reads,
                   progress(6) + "read error\n", 1, "otrRc", false},
        fault_case{"read_at_end_of_file", "read@600", small_without_text, "read error\n", 1, "otrRc", false},
        // Blocks after a short read start where it ended, and offsets stay right.
        fault_case{"short_read", "short@1000", text_after_short_read, found(5000), 0, "otrswfyc", true},
        fault_case{"seek", "seek", small, found(300), 255, "otrSc", false},
        fault_case{"write", "write", small, found(300), 255, "otrsWc", false},
        // The write lands in the buffer; the flush that carries it fails.
        fault_case{"write_failing_at_flush", "write-late", small, found(300), 255, "otrswFc", false},
        // The bytes reached the file, but storage did not confirm them.
        fault_case{"sync", "sync", small, found(300), 255, "otrswfYc", true},
        // A file that cannot be synced by its nature does not fail the patch.
        fault_case{"sync_not_supported", "sync-einval", small, found(300), 0, "otrswfYc", true},
        fault_case{"close_after_sync", "close", small, found(300), 255, "otrswfyC", true},
        fault_case{"close_after_straddle", "close", small_straddling, progress(6) + found(250), 255, "otrswfyC",
                   true},
        // Nothing was written, so nothing is lost: "nothing to patch" stands.
        fault_case{"close_without_occurrence", "close", small_without_text, "", 0, "otrC", false},
        // Block devices ask the kernel whether they are read-only (b).
        fault_case{"block_device", "", sectors, found(300), 0, "otbrswfyc", true, 0, target::loop_device},
        fault_case{"read_only_block_device", "", sectors, "no file\n", 1, "otbc", false, 0,
                   target::read_only_loop_device},
        fault_case{"block_device_said_read_only", "blkro", sectors, "no file\n", 1, "otBc", false, 0,
                   target::loop_device},
        // Where the kernel cannot tell, the patch goes on.
        fault_case{"block_device_read_only_unknown", "blkro-error", sectors, found(300), 0, "otBrswfyc", true, 0,
                   target::loop_device}),
    [](const testing::TestParamInfo<fault_case> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Offsets past what 32 bits hold.

constexpr int64_t gib = int64_t{1} << 30;

class large_file_test : public tool_test, public testing::WithParamInterface<int64_t> {};

// Sparse files whose text straddles a block boundary past 2 GiB, where a
// signed 32-bit offset turns negative, and past 4 GiB, where any 32-bit
// offset wraps.
INSTANTIATE_TEST_SUITE_P(offsets, large_file_test, testing::Values(2 * gib + 256 * 2 - 5, 4 * gib + 256 * 3 - 5),
                         [](const testing::TestParamInfo<int64_t> &p) { return "at_" + std::to_string(p.param); });

TEST_P(large_file_test, patches_at_the_right_offset)
{
    const int64_t at = GetParam();
    const int64_t size = at + 1000;
    const fs::path file = dir / "sparse.bin";
    {
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, hex_digit.data(), hex_digit.size(), at), static_cast<ssize_t>(hex_digit.size()));
        close(fd);
    }

    const run_result run = run_tool({file}, dir);

    EXPECT_EQ(run.out, progress(5) + found(at));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), size);
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string around(96, 'x');
    ASSERT_EQ(pread(fd, around.data(), around.size(), at - 32), static_cast<ssize_t>(around.size()));
    close(fd);
    EXPECT_EQ(around, zeros(32) + word_run + zeros(32));
}

// ---------------------------------------------------------------------------
// Random files against a reference: the leftmost occurrence of the search
// text in the whole file, and the progress lines that a block-by-block scan
// must print before it.

// A file with pieces of both texts put near block boundaries.
std::string random_file(std::mt19937 &rng)
{
    auto below = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    static const std::string alphabets[] = {std::string(1, '\0'), "0123456789abcdef", "quambel7",
                                            "7b1ac9e03d68f2a4c5e19b07d3a8f62cquambel\xff"};
    const std::string &alphabet = alphabets[below(std::size(alphabets))];
    std::string content(below(1400), '\0');
    for (char &c : content)
        c = alphabet[below(alphabet.size())];

    const std::size_t pieces = 1 + below(4);
    for (std::size_t i = 0; i < pieces; ++i) {
        const bool hex = below(2) == 0;
        const std::string &text = hex ? hex_digit : word_run;
        // A head of the text whose tail is also a head of it: 23 characters
        // of the hex-digit text end before its second '7'; the word-run text
        // repeats every 7.
        const std::size_t overlapping = hex ? 23 : 7 * (1 + below(4));
        std::string piece;
        std::size_t cut = 0; // where the piece should meet a block boundary
        switch (below(6)) {
        case 0: piece = text; break;
        case 1: piece = head(text, 1 + below(31)); break;
        case 2: piece = tail_from(text, 1 + below(31)); break;
        case 3: piece = head(text, overlapping) + text; cut = overlapping + 1; break;
        case 4: piece = text; piece[below(32)] = 'z'; break;
        default: piece = head(text, 1 + below(31)) + zeros(below(300)) + tail_from(text, below(32)); break;
        }
        if (cut == 0 || below(2) == 0)
            cut = below(piece.size() + 1);
        const std::size_t boundary = 256 * (1 + below(5));
        const std::size_t at = boundary > cut ? boundary - cut : 0;
        if (content.size() < at + piece.size())
            content.resize(at + piece.size(), alphabet[0]);
        content.replace(at, piece.size(), piece);
    }
    return content;
}

TEST_F(tool_test, random_files_match_reference)
{
    std::mt19937 rng(20261213);
    const fs::path file = dir / "file.bin";
    int with_occurrence = 0;
    constexpr int files = 400;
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
    return RUN_ALL_TESTS();
}
