// The old-kernel shim answers a guest as the target's oldest kernel
// would (Linux 2.6.35 or 3.10), where qemu alone answers as the host's newer
// kernel does: run inside it, this program makes the calls itself, without
// the C library's fallbacks, and checks each answer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "old_kernel_calls.h" // OLD_KERNEL_RELEASE

namespace {

struct call_case {
    std::string name;
    std::function<long(int fd)> call; // given a descriptor of an open file
    int error;                        // the errno it must answer, or 0 for success
};

std::ostream &operator<<(std::ostream &os, const call_case &c) { return os << c.name; }

// The plain fstat and fstatat of the target: the 64-bit ones on 32-bit targets.
#ifdef SYS_fstat64
constexpr long SYS_fstat_call = SYS_fstat64;
constexpr long SYS_fstatat_call = SYS_fstatat64;
#else
constexpr long SYS_fstat_call = SYS_fstat;
constexpr long SYS_fstatat_call = SYS_newfstatat;
#endif

// Room for whichever structure a call fills in.
alignas(8) unsigned char scratch[512];

constexpr bool on_2_6_35 = std::string_view(OLD_KERNEL_RELEASE) == "2.6.35";

std::vector<call_case> call_cases()
{
    std::vector<call_case> cases{
        // Newer than either old kernel, although qemu carries each out on any host.
        {"statx_4_11", [](int fd) { return syscall(SYS_statx, fd, "", AT_EMPTY_PATH, 0x7ffU, scratch); }, ENOSYS},
        {"getrandom_3_17", [](int) { return syscall(SYS_getrandom, scratch, 4, 0); }, ENOSYS},
        // What both have.
        {"fstat", [](int fd) { return syscall(SYS_fstat_call, fd, scratch); }, 0},
        {"fstatat_plain", [](int) { return syscall(SYS_fstatat_call, AT_FDCWD, "/", scratch, 0); }, 0},
        {"fstatat_nofollow",
         [](int) { return syscall(SYS_fstatat_call, AT_FDCWD, "/", scratch, AT_SYMLINK_NOFOLLOW); }, 0},
        {"clock_gettime", [](int) { return syscall(SYS_clock_gettime, CLOCK_MONOTONIC, scratch); }, 0},
        // A flag that came in 2.6.39: 2.6.35 does not know it, 3.10 does.
        {"fstatat_empty_path_2_6_39", [](int fd) { return syscall(SYS_fstatat_call, fd, "", scratch, AT_EMPTY_PATH); },
         on_2_6_35 ? EINVAL : 0},
    };
#ifdef SYS_clock_gettime64
    cases.push_back({"clock_gettime64_5_1", [](int) { return syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, scratch); },
                     ENOSYS});
#endif
#ifdef SYS_accept
    cases.push_back({"accept_not_a_socket", [](int fd) { return syscall(SYS_accept, fd, nullptr, nullptr); }, ENOTSOCK});
#endif
    return cases;
}

class stand_in : public testing::TestWithParam<call_case> {};

TEST_P(stand_in, answers_as_the_old_kernel)
{
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    errno = 0;
    const long result = GetParam().call(fileno(file));
    const int error = errno;
    fclose(file);
    if (GetParam().error == 0) {
        EXPECT_GE(result, 0) << "errno " << error;
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(calls, stand_in, testing::ValuesIn(call_cases()),
                         [](const testing::TestParamInfo<call_case> &p) { return p.param.name; });

TEST(old_kernel_shim, uname_says_the_old_release)
{
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_STREQ(name.release, OLD_KERNEL_RELEASE);
}

// qemu makes some host calls itself, past the shim's reach: accept4
// (2.6.36), or memfd_create (3.17) through the host's C library. The
// shim sees it answer and kills the run rather than let it pass.
TEST(old_kernel_shim, new_call_it_cannot_refuse_ends_the_run)
{
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const long result = on_2_6_35 ? syscall(SYS_accept4, fileno(file), nullptr, nullptr, 0)
                                      : syscall(SYS_memfd_create, "shim", 0);
        _exit(result == -1 && errno == ENOSYS ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fclose(file);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// What the 1.1.0 device build met on 2.6.35: this C library's fstat, built
// for Linux 3.2 and later, fails on every file there; on 3.10 it works.
TEST(old_kernel_shim, glibc_fstat_answers_as_on_the_device)
{
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    struct stat status {};
    errno = 0;
    const int result = fstat(fileno(file), &status);
    fclose(file);
    if (on_2_6_35) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EINVAL);
    } else {
        EXPECT_EQ(result, 0) << strerror(errno);
    }
}

} // namespace
