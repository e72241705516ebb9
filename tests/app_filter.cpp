// Runs a program under the app system-call filter of one release of the
// devices' platform, as a terminal app's process runs: a seccomp-bpf filter
// that allows the release's calls for the ABI (tests/app_syscalls.txt) and
// answers any other, or a process of another ABI, with SECCOMP_RET_TRAP,
// whose SIGSYS ends the process ("Bad system call", status 159 in a shell).
//
// Usage: app_filter TABLE ABI RELEASE PROGRAM [ARGS...]
//        app_filter TABLE ABI RELEASE --call NAME
// The second form makes the call NAME itself, with no arguments, once the
// filter is in place, and exits 0 if it returns: a control that a call
// outside the list dies, and one inside it lives.
//
// Built for the ABI that it filters, it knows the ABI's call numbers from
// the build's table of them (old_kernel_calls.h).

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "old_kernel_calls.h"

namespace {

const std::map<std::string, long> &numbers()
{
    static const std::map<std::string, long> table = [] {
        std::map<std::string, long> made;
#define KNOWN(number, name) made[#name] = (number);
#define NEWER KNOWN
        OLD_KERNEL_CALLS
#undef KNOWN
#undef NEWER
#if defined(__arm__)
        // ARM's private calls, outside the table's numbering.
        made["cacheflush"] = 0xf0002;
        made["set_tls"] = 0xf0005;
#endif
        return made;
    }();
    return table;
}

// The ABI that this build runs, as the table and the filter name it.
#if defined(__arm__)
constexpr const char *own_abi = "arm";
constexpr unsigned own_arch = AUDIT_ARCH_ARM;
#elif defined(__aarch64__)
constexpr const char *own_abi = "arm64";
constexpr unsigned own_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr const char *own_abi = "x86";
constexpr unsigned own_arch = AUDIT_ARCH_I386;
#elif defined(__x86_64__)
constexpr const char *own_abi = "x86_64";
constexpr unsigned own_arch = AUDIT_ARCH_X86_64;
#endif

// The numbers of the calls that `release` allows on `abi`, or an empty list
// where the table has no such release.
std::vector<long> allowed(const char *table, const std::string &abi, const std::string &release)
{
    std::ifstream in(table);
    std::vector<std::string> releases;
    std::vector<long> calls;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name, first, last;
        words >> kind >> name >> first >> last;
        if (kind == "release") {
            releases.push_back(name);
            continue;
        }
        if (kind != abi)
            continue;
        const auto index = [&releases](const std::string &r) {
            for (std::size_t i = 0; i < releases.size(); ++i) {
                if (releases[i] == r)
                    return static_cast<long>(i);
            }
            return -1L;
        };
        const long at = index(release);
        if (at < 0 || at < index(first) || (!last.empty() && at > index(last)))
            continue;
        const auto number = numbers().find(name);
        if (number != numbers().end())
            calls.push_back(number->second);
    }
    return calls;
}

bool install(const std::vector<long> &calls)
{
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_arch, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const long call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: app_filter TABLE ABI RELEASE PROGRAM [ARGS...]\n"
                             "       app_filter TABLE ABI RELEASE --call NAME\n");
        return 2;
    }
    const std::string abi = argv[2];
    if (abi != own_abi) {
        std::fprintf(stderr, "app_filter: built for %s, asked for %s\n", own_abi, abi.c_str());
        return 2;
    }
    const std::vector<long> calls = allowed(argv[1], abi, argv[3]);
    if (calls.empty()) {
        std::fprintf(stderr, "app_filter: %s has no calls for %s in release %s\n", argv[1], argv[2], argv[3]);
        return 2;
    }
    const bool control = std::strcmp(argv[4], "--call") == 0;
    const auto call = control && argc > 5 ? numbers().find(argv[5]) : numbers().end();
    if (control && call == numbers().end()) {
        std::fprintf(stderr, "app_filter: no call %s on %s\n", argc > 5 ? argv[5] : "", own_abi);
        return 2;
    }
    // Output is flushed now: nothing but the program's own calls may follow.
    std::fflush(nullptr);
    if (!install(calls)) {
        std::perror("app_filter: the filter could not be installed");
        return 2;
    }
    if (control) {
        syscall(call->second, 0, 0, 0, 0, 0, 0);
        return 0;
    }
    execv(argv[4], argv + 4);
    return 127;
}
