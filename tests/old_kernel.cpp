// A shim for a device build's oldest kernel (Linux 2.6.35 for armeabi
// and x86, 3.10 for arm64-v8a and x86_64) under qemu-user, which otherwise
// shows its guest a newer kernel than the host's: it carries a guest's
// syscall out with whatever the host offers, and where the host lacks it,
// with an older call. A guest's statx, say, works on any host, although
// neither 2.6.35 nor 3.10 had statx.
//
// This library is loaded into qemu twice over. As LD_PRELOAD, its
// definitions of the host calls that qemu imports come before the C
// library's; as a qemu plugin (-plugin), it learns which guest syscall qemu is
// carrying out. While that is one that the old kernel did not have, each of
// those host calls answers ENOSYS, and so the guest's call does too; and on
// 2.6.35, fstatat64 with a flag that it did not know answers EINVAL. qemu's
// own -r RELEASE sets the release that uname reports.
//
// qemu's guest shares its descriptors. A file that qemu opens for itself (its
// -D log) would take the lowest free one, so a guest started with standard
// output closed would find it open on qemu's log; the shim keeps qemu's
// own files above the standard descriptors, where a kernel has no file.
//
// qemu carries some calls out another way, by a system call of its own (its
// accept4, say): those the shim cannot refuse. But the plugin sees each
// guest call's result too, and kills the run with a message when a call that
// the old kernel lacked answered anything but ENOSYS. So a run that ends well
// saw only the old kernel's calls.
//
// Usage: LD_PRELOAD=old_kernel.so qemu-ARCH -r RELEASE -plugin old_kernel.so PROGRAM [ARGS...]

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

// OLD_KERNEL_RELEASE, OLD_KERNEL_EMPTY_PATH_CALL and OLD_KERNEL_CALLS, a list
// of KNOWN(number, name) and NEWER(number, name), made by the build.
#include "old_kernel_calls.h"
#include "qemu_plugin.h"

namespace {

// The calls that the old kernel has, by number.
constexpr int known_limit = 1024;
constexpr std::array<bool, known_limit> known_set = [] {
    std::array<bool, known_limit> set{};
#define KNOWN(number, name) set[number] = true;
#define NEWER(number, name)
    OLD_KERNEL_CALLS
#undef KNOWN
#undef NEWER
    return set;
}();


bool known(int64_t number) { return number >= 0 && number < known_limit && known_set[static_cast<std::size_t>(number)]; }

const char *call_name(int64_t number)
{
    switch (number) {
#define KNOWN(number, name) \
    case number: \
        return #name;
#define NEWER KNOWN
        OLD_KERNEL_CALLS
#undef KNOWN
#undef NEWER
    default:
        return "unnamed";
    }
}

// The guest syscall that qemu is carrying out on this thread, or -1.
thread_local int64_t guest_call = -1;

bool refused() { return guest_call >= 0 && !known(guest_call); }

int fail(int error)
{
    errno = error;
    return -1;
}

template <typename F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

void on_syscall(qemu_plugin_id_t, unsigned int, int64_t number, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                uint64_t, uint64_t, uint64_t)
{
    guest_call = number;
}

void on_syscall_return(qemu_plugin_id_t, unsigned int, int64_t number, int64_t result)
{
    guest_call = -1;
    if (!known(number) && result != -ENOSYS) {
        fprintf(stderr, "old-kernel shim: the guest's syscall %lld (%s), which Linux %s lacks, answered %lld"
                        " instead of ENOSYS\n",
                static_cast<long long>(number), call_name(number), OLD_KERNEL_RELEASE, static_cast<long long>(result));
        // Not abort(): qemu would take the signal for the guest's.
        kill(getpid(), SIGKILL);
    }
}

// Opens a file of qemu's own with the standard descriptors that are free
// held meanwhile, so that it lands above them.
FILE *open_above_standard(const char *name, const char *path, const char *mode)
{
    int held[3];
    int count = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (placeholder < 0)
                break;
            held[count++] = placeholder;
        }
    }
    FILE *file = next<FILE *(*)(const char *, const char *)>(name)(path, mode);
    for (int i = 0; i < count; ++i)
        close(held[i]);
    return file;
}

} // namespace

extern "C" {

// qemu's guest opens its files by system calls of qemu's, never by these.
FILE *fopen(const char *path, const char *mode) { return open_above_standard("fopen", path, mode); }

FILE *fopen64(const char *path, const char *mode) { return open_above_standard("fopen64", path, mode); }

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t *,
                                                                int, char **)
{
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    qemu_plugin_register_vcpu_syscall_ret_cb(id, on_syscall_return);
    return 0;
}

// qemu's own calls on the host: how it carries out statx, getrandom, prlimit64
// and the like.
long syscall(long number, ...)
{
    va_list list;
    va_start(list, number);
    long args[6];
    for (long &arg : args)
        arg = va_arg(list, long);
    va_end(list);
    if (refused())
        return fail(ENOSYS);
    return next<long (*)(long, ...)>("syscall")(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

// Where statx falls back to when the host lacks it, and the guest's fstatat64.
int fstatat64(int dirfd, const char *path, struct stat64 *status, int flags)
{
    if (refused())
        return fail(ENOSYS);
    // 2.6.35 knows AT_SYMLINK_NOFOLLOW alone; AT_EMPTY_PATH came in 2.6.39.
    if (guest_call == OLD_KERNEL_EMPTY_PATH_CALL && (flags & ~AT_SYMLINK_NOFOLLOW) != 0)
        return fail(EINVAL);
    return next<int (*)(int, const char *, struct stat64 *, int)>("fstatat64")(dirfd, path, status, flags);
}

// The 64-bit time calls of 32-bit guests (clock_gettime64 and the like) are
// carried out with the host's clock calls, which its vDSO answers without a
// system call.
int clock_gettime(clockid_t clock, struct timespec *time)
{
    if (refused())
        return fail(ENOSYS);
    return next<int (*)(clockid_t, struct timespec *)>("clock_gettime")(clock, time);
}

int clock_getres(clockid_t clock, struct timespec *resolution)
{
    if (refused())
        return fail(ENOSYS);
    return next<int (*)(clockid_t, struct timespec *)>("clock_getres")(clock, resolution);
}

} // extern "C"
