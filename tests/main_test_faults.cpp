// End-to-end cases: calls that fail, faked in the process (faulty_io.cpp),
// and storage that fails for real (faulty_fs.cpp).

#include "main_test.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

using namespace end_to_end;

namespace {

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
    std::string told; // on standard error, where that is a terminal: a pattern, or "" for nothing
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
    if (c.out == "no file\n") {
        expect_not_opened(run, c.told);
    } else {
        expect_told(run, c.told);
    }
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
    EXPECT_EQ(first("k"), none) << "the descriptor that only asks of the file read or wrote it";
    if (run.out == "no file\n") {
        EXPECT_EQ(first("rpwuy"), none) << "a refused file was read, written or synced";
    }
    // Nothing is written before the 32 bytes are read again; a file left
    // patched took one write; the sync comes before the close, which comes
    // once where the file was opened and the run was not ended by a signal.
    if (first("wu") != none) {
        EXPECT_LT(first("p"), first("wu")) << "written before it was read again";
    }
    if (c.file == after::patched) {
        EXPECT_EQ(count("wu"), 1) << "a patch is one write";
    }
    if (first("y") != none) {
        EXPECT_GT(last("c"), last("y")) << "closed before it was synced";
    }
    if (first("oO") == none || calls.find('O') != none || c.status >= 1000) {
        EXPECT_EQ(count("c"), 0);
    } else {
        EXPECT_EQ(count("c"), 1) << "closed once";
    }
    const std::string expected = c.file == after::unchanged ? c.content
                               : c.file == after::patched   ? reference_run(c.content, false).content
                                                            : c.other;
    EXPECT_TRUE(read_file(file) == expected) << "the file is not as expected: " << difference(expected, read_file(file));
    // The sync comes after the file holds what it is left with: the
    // replacement, or the text put back where the write failed.
    if (calls.find_first_of("y") != std::string::npos) {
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
        fault_case{"none", "", small, found(300), "", 0, 0, true, after::patched},
        // A closed standard descriptor is opened on /dev/null before the file.
        fault_case{"stdin_closed", "", small, found(300), "", 0, 0, true, after::patched, "", stdin_bit},
        fault_case{"all_standard_closed", "", small, "", "", 0, 0, true, after::patched, "",
                   stdin_bit | stdout_bit | stderr_bit},
        // Without /dev/null the file could take the closed descriptor: refused.
        fault_case{"dev_null_missing", "null", small, "no file\n", "closed.*/dev/null", 1, 'N', false, after::unchanged, "", stdin_bit},
        fault_case{"look", "look", small, "no file\n", "(I/O|[Ii]nput/output) error", 1, 'L', false, after::unchanged},
        // The raw-flash block driver rewrites whole erase blocks: refused unopened.
        fault_case{"raw_flash_block_device", "mtd", small, "no file\n", "raw.flash", 1, 0, false, after::unchanged},
        // Another file took the path between the stat and the open.
        fault_case{"swapped_before_open", "swap", small, "no file\n", "changed", 1, 0, true, after::unchanged},
        fault_case{"open", "open", small, "no file\n", "[Pp]ermission denied", 1, 'O', true, after::unchanged},
        fault_case{"stat", "stat", small, "no file\n", "(I/O|[Ii]nput/output) error", 1, 'T', true, after::unchanged},
        // SIGTERM during the write takes effect once the write is whole.
        fault_case{"terminated_during_write", "term-in-write", small, found(300), "", 1000 + SIGTERM, 0, true,
                   after::patched},
        // A write that the file-size limit would cut is not started: no
        // re-read, no write, and a sync of what is unchanged.
        fault_case{"file_size_limit_inside_text", "", zeros(2040) + hex_digit + zeros(6120), progress(8) + found(2040), "not patched.*file-size limit.*hold the old text",
                   255, 0, true, after::unchanged, "", 0, target::file, 2 * 1024},
        // Block devices ask the kernel whether they are read-only (b).
        fault_case{"block_device", "", sectors, found(300), "", 0, 0, true, after::patched, "", 0,
                   target::loop_device},
        fault_case{"read_only_block_device", "", sectors, "no file\n", "[Rr]ead-only", 1, 0, true, after::unchanged, "", 0,
                   target::read_only_loop_device},
        fault_case{"block_device_said_read_only", "blkro", sectors, "no file\n", "read-only device", 1, 'B', true, after::unchanged, "",
                   0, target::loop_device},
        // Where the kernel cannot tell, the patch goes on.
        fault_case{"block_device_read_only_unknown", "blkro-error", sectors, found(300), "", 0, 'B', true,
                   after::patched, "", 0, target::loop_device},
        // The file-size limit binds regular files only: a block device is
        // patched past it.
        fault_case{"block_device_past_file_size_limit", "", sectors, found(300), "", 0, 0, true, after::patched, "",
                   0, target::loop_device, 256},
        // Where the terminal cannot be asked its size, it is a terminal all
        // the same; where it cannot be asked at all, nothing is told.
        fault_case{"terminal_size_denied", "window-size-denied", small_without_text, "",
                   "no [^\r\n]* in its [0-9]+ bytes", 0, 0, true, after::unchanged},
        fault_case{"terminal_denied", "terminal-denied", small_without_text, "", "", 0, 0, true, after::unchanged}),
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
    // Each named by its type, as the tool's table names it.
    for (const auto &[name, type] : kernel_types) {
        const std::string told = "kernel.s interfaces \\(" + std::string(name).substr(0, std::string(name).find("_rust")) + "\\)";
        cases.push_back(fault_case{name, fault(type), small, "no file\n", told, 1, 0, false, after::unchanged});
    }
    // The control: storage that has no device of its own is patched; but
    // not where its type cannot be told.
    cases.push_back(fault_case{"tmpfs", fault(TMPFS_MAGIC), small, found(300), "", 0, 0, true, after::patched});
    cases.push_back(fault_case{"type_unknown", fault(TMPFS_MAGIC) + ",query", small, "no file\n", "type", 1, 'F', false,
                               after::unchanged});
    // The path led elsewhere for the query alone: the opened file is asked
    // again, and refused unread, also where it cannot be told.
    cases.push_back(fault_case{"type_of_opened_file", "opened-" + fault(PROC_SUPER_MAGIC), small, "no file\n", "kernel.s interfaces \\(proc\\)", 1, 0,
                               true, after::unchanged});
    cases.push_back(fault_case{"type_of_opened_file_unknown", fault(TMPFS_MAGIC) + ",opened-query", small,
                               "no file\n", "type", 1, 'F', true, after::unchanged});
    // The read lease refused: another program has the file open for
    // writing; but not where NFS or SMB answer so, which they do without a
    // delegation or an oplock of their server's. Granted, and then broken by
    // a writer that came since: refused, and the kernel's SIGIO ends nothing.
    cases.push_back(fault_case{"lease_refused", "lease-again", small, "no file\n", "held open", 1, 'E', false, after::unchanged});
    for (const auto &[name, type] : {std::pair{"lease_refused_by_nfs", 0x6969UL}, {"lease_refused_by_smb", 0xff534d42UL},
                                     {"lease_refused_by_smb2", 0xfe534d42UL}})
        cases.push_back(fault_case{name, fault(type) + ",lease-again", small, found(300), "", 0, 0, true, after::patched});
    cases.push_back(fault_case{"lease_broken", "lease-break", small, "no file\n", "held open", 1, 0, false, after::unchanged});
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
    const char *told; // on standard error, where that is a terminal: a pattern, or "" for nothing
};

std::ostream &operator<<(std::ostream &os, const storage_case &c) { return os << c.name; }

class failing_storage_test : public storage_test, public testing::WithParamInterface<storage_case> {};

TEST_P(failing_storage_test, outcome_matches_the_fault)
{
    const storage_case &c = GetParam();
    const fs::path file = make_file(c.content, c.faults);

    const run_result run = run_tool({file}, dir, {.limit_seconds = blocking_limit_seconds});

    EXPECT_EQ(run.out, c.out);
    expect_told(run, c.told);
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
                     "write 32@4090\nfsync\n", ""},
        // Reads of the first occurrence's second half fail twice, then work.
        // The bytes before the failure are searched as blocks: the last, of
        // 16 bytes, ends in the text's first byte.
        storage_case{"read_failing_inside_first_occurrence", two_occurrences, "read-error 129552 2",
                     progress(8) + progress(1) + "read error\n", 1, after::unchanged, "", "", "read error at byte 129552: [^\r\n]*(I/O|[Ii]nput/output)"},
        storage_case{"read_failing_before_only_occurrence", late_text, "read-error 200000 1", "read error\n", 1,
                     after::unchanged, "", "", "read error at byte 200000: [^\r\n]*(I/O|[Ii]nput/output)"},
        // A read that fails well past the occurrence, in the same request:
        // the occurrence is found in the bytes before the failure.
        storage_case{"read_failing_after_occurrence", text_at_1000, "read-error 100000 0", progress(24) + found(1000), 0,
                     after::patched, "", "write 32@1000\nfsync\n", ""},
        // Failing inside it, in the middle of a block or at a block's start:
        // the head that ran into the failure is reported, then the error.
        storage_case{"read_failing_inside_occurrence", text_at_1000, "read-error 1010 0", progress(10) + "read error\n",
                     1, after::unchanged, "", "", "read error at byte 1010: [^\r\n]*(I/O|[Ii]nput/output)"},
        storage_case{"read_failing_at_block_inside_occurrence", text_at_1000, "read-error 1024 0",
                     progress(24) + "read error\n", 1, after::unchanged, "", "", "read error at byte 1024: [^\r\n]*(I/O|[Ii]nput/output)"},
        storage_case{"read_failing_before_occurrence", text_at_1000, "read-error 500 0", "read error\n", 1,
                     after::unchanged, "", "", "read error at byte 500: [^\r\n]*(I/O|[Ii]nput/output)"},
        // The page after the boundary cannot be written: the first 16 bytes
        // are written, then put back.
        storage_case{"write_failing_past_a_page", zeros(4080) + hex_digit + zeros(1000), "write-error 4096",
                     progress(16) + found(4080), 255, after::unchanged, "", "write 32@4080\nwrite 16@4080\nfsync\n", "not patched.*write.*hold the old text"},
        // A write-back that failed comes back from the sync as the device's
        // error, EINVAL among them.
        storage_case{"sync_einval", across_a_page, "fsync-error EINVAL", progress(6) + found(4090), 255, after::patched,
                     "", "write 32@4090\nfsync\n", "not patched.*sync.*[Ii]nvalid argument.*hold the new text"},
        storage_case{"sync_eio", across_a_page, "fsync-error EIO", progress(6) + found(4090), 255, after::patched, "",
                     "write 32@4090\nfsync\n", "not patched.*sync.*(I/O|[Ii]nput/output).*hold the new text"},
        // The file was cut inside the occurrence after it was read: nothing
        // is written, and the file keeps its new length.
        storage_case{"cut_after_it_was_read", small, "truncate-after 331 316", found(300), 255, after::other,
                     small.substr(0, 316), "fsync\n", "not patched.*no longer the text.*hold what that program left"},
        // A file whose read would block gives a read error, not a hang.
        storage_case{"read_would_block", small, "read-block", "read error\n", 1, after::unchanged, "", "", "read error at byte 0: [^\r\n]*temporarily unavailable"},
        // The first read fails, one after a MiB of reads, and the one that
        // meets the end of the file.
        storage_case{"first_read", small, "read-error 0 0", "read error\n", 1, after::unchanged, "", "", "read error at byte 0: [^\r\n]*(I/O|[Ii]nput/output)"},
        storage_case{"middle_read", text_after_a_mib, "read-error 1048576 0", "read error\n", 1, after::unchanged, "",
                     "", "read error at byte 1048576: [^\r\n]*(I/O|[Ii]nput/output)"},
        storage_case{"read_at_end_of_file", small_without_text, "read-error 600 0", "read error\n", 1,
                     after::unchanged, "", "", "read error at byte 600: [^\r\n]*(I/O|[Ii]nput/output)"},
        // Blocks after a short read start every 256 bytes of the file still:
        // the occurrence that it cuts through is found.
        storage_case{"short_read", text_after_short_read, "short-read 1000", progress(10) + found(5110), 0,
                     after::patched, "", "read cut short at 1000\nwrite 32@5110\nfsync\n", ""},
        storage_case{"short_read_through_occurrence", two_occurrences, "short-read 129552",
                     progress(8) + found(129528), 0, after::patched, "",
                     "read cut short at 129552\nwrite 32@129528\nfsync\n", ""},
        // The re-read of the occurrence fails: nothing is written, and what
        // is unchanged is synced.
        storage_case{"reread_failing", small, "reread-error 300", found(300), 255, after::unchanged, "", "fsync\n", "not patched.*read again.*(I/O|[Ii]nput/output).*hold what they held"},
        // Another writer changed the file since it was read: nothing is written.
        storage_case{"changed_before_write", small, "change-after 331 300", found(300), 255, after::other, overwritten,
                     "fsync\n", "not patched.*no longer the text.*hold what that program left"},
        // Only its first byte, or only its last.
        storage_case{"first_byte_changed_before_write", small, "change-after 331 269", found(300), 255, after::other,
                     patched(small, 269, std::string(32, 'x')), "fsync\n", "not patched.*no longer the text.*hold what that program left"},
        storage_case{"last_byte_changed_before_write", small, "change-after 331 331", found(300), 255, after::other,
                     patched(small, 331, std::string(32, 'x')), "fsync\n", "not patched.*no longer the text.*hold what that program left"},
        // A write that fails is undone: the text is put back, all of it
        // where the write said nothing of what it wrote; where the write
        // came up short and the put-back fails too, the file keeps the half
        // of each.
        storage_case{"write_failing", small, "write-error 300", found(300), 255, after::unchanged, "",
                     "write 32@300\nwrite 32@300\nfsync\n", "not patched.*write.*may hold part of each"},
        storage_case{"write_and_put_back_failing", small, "write-error 316\nlater-writes-error", found(300), 255,
                     after::other, torn, "write 32@300\nwrite 16@300\nfsync\n", "not patched.*write.*may hold part of each"},
        // The close fails after the sync: the bytes are there, but the
        // storage did not take the close. (The first close is of the
        // descriptor that asked for a lease, before the file was opened to
        // be patched: nothing was written through it.)
        storage_case{"close_after_sync", small, "close-error", found(300), 255, after::patched, "",
                     "close failed\nwrite 32@300\nfsync\nclose failed\n", "not patched.*close.*hold the new text"},
        storage_case{"close_after_straddle", small_straddling, "close-error", progress(6) + found(250), 255,
                     after::patched, "", "close failed\nwrite 32@250\nfsync\nclose failed\n", "not patched.*close.*hold the new text"},
        // Nothing was written, so nothing is lost: "nothing to patch" stands.
        storage_case{"close_without_occurrence", small_without_text, "close-error", "", 0, after::unchanged, "",
                     "close failed\nclose failed\n", "no [^\r\n]* in its [0-9]+ bytes"}),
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
    expect_told(run, failing ? "not patched.*sync" : "");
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

// Storage that takes more than a second to read, a slow card: at a terminal
// the progress line comes, and is cleared before the run ends; in a pipe,
// nothing comes. Each read of the tool's waits at least 2 x 300 ms, so that
// the run outlasts the second after which progress is shown.
class slow_storage_test : public storage_test, public testing::WithParamInterface<error_to> {};

TEST_P(slow_storage_test, progress_only_at_a_terminal)
{
    const std::string content = zeros((1 << 20) - 1000) + hex_digit + zeros(968);
    const fs::path file = make_file(content, "read-delay 300");

    const run_result run = run_tool({file}, dir, {.limit_seconds = blocking_limit_seconds, .errors = GetParam()});

    EXPECT_EQ(run.out, found((1 << 20) - 1000));
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(read_file(backing / "file.bin") == patched(content, (1 << 20) - 1000, word_run));
    expect_told(run, "");
    if (GetParam() == error_to::terminal) {
        EXPECT_TRUE(matches(run.terminal, "\rmarkpatch: [0-9.]+ [KM]iB of 1\\.0 MiB read \\([0-9]+%\\), "
                                          "[0-9.]+ (bytes|[KMG]iB)/s\x1b\\[K"))
            << "no progress line: " << testing::PrintToString(run.terminal);
    }
}

INSTANTIATE_TEST_SUITE_P(storage, slow_storage_test, testing::Values(error_to::terminal, error_to::pipe),
                         [](const testing::TestParamInfo<error_to> &p) {
                             return std::string(p.param == error_to::terminal ? "terminal" : "pipe");
                         });

// A file that another program makes longer while it is read: the share
// shown is of the size that the file has by then, never past the whole.
TEST_F(storage_test, progress_of_a_growing_file_stays_within_its_size)
{
    const fs::path file = make_file(zeros(128 * 1024), "read-delay 300\ntruncate-after 1000 1048576");

    const run_result run = run_tool({file}, dir, {.limit_seconds = blocking_limit_seconds, .errors = error_to::terminal});

    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 0);
    expect_told(run, "^markpatch: [^\r\n]*no [^\r\n]* in its 1048576 bytes[^\r\n]*\r\n$");
    EXPECT_TRUE(matches(run.terminal, "\rmarkpatch: [^\r]* read \\([0-9]+%\\)")) << "no share shown: "
                                                                                 << testing::PrintToString(run.terminal);
    EXPECT_FALSE(matches(run.terminal, "\\(([0-9]{4,}|[2-9][0-9][0-9]|1[1-9][0-9]|10[1-9])%\\)"))
        << testing::PrintToString(run.terminal);
}

// Standard output on the same terminal, with a line for nearly every
// block: each line lands whole, on a line of its own, and the progress line
// is shown again after them.
TEST_F(storage_test, progress_gives_way_to_output_on_its_terminal)
{
    const std::string content = blocks_ending_in_heads(hex_digit, 4096);
    const fs::path file = make_file(content, "read-delay 300");

    const run_result run = run_tool({file}, dir,
                                    {.limit_seconds = blocking_limit_seconds, .errors = error_to::terminal,
                                     .output_to_terminal = true});

    EXPECT_EQ(run.status, 0);
    std::string lines;
    for (int block = 0; block < 4096; ++block)
        lines += "find 1st " + std::to_string(block % 31 + 1) + "\r\n";
    const std::string shown = without_progress(run.terminal);
    EXPECT_EQ(shown.substr(0, lines.size()), lines);
    EXPECT_TRUE(matches(shown.substr(std::min(lines.size(), shown.size())), "^markpatch: [^\r\n]*no .* in its 1048576 bytes[^\r\n]*\r\n$"))
        << testing::PrintToString(shown.substr(std::min(lines.size(), shown.size())));
    // Shown at the read after the first second, and again after each lot of
    // lines that the rest of that read gives.
    int drawn = 0;
    for (std::size_t at = run.terminal.find("\rmarkpatch: "); at != std::string::npos;
         at = run.terminal.find("\rmarkpatch: ", at + 1))
        ++drawn;
    EXPECT_GE(drawn, 2) << "the progress line was not shown again after the lines";
    expect_told(run, "no [^\r\n]* in its 1048576 bytes");
    EXPECT_TRUE(read_file(backing / "file.bin") == content);
}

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

} // namespace
