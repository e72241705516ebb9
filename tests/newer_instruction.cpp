// A control for the baseline guard of the arm64-v8a, x86 and x86_64 builds:
// runs one instruction of the build's baseline, or one just past it, which
// the emulator's baseline core must fault at (SIGILL). On x86_64 it holds an
// SSE3 instruction too, which qemu does not fault at: the binary test looks
// for those, and must find this one.
//
// Usage: newer_instruction baseline|newer

#include <cstring>

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    const bool newer = std::strcmp(what, "newer") == 0;
    if (!newer && std::strcmp(what, "baseline") != 0)
        return 2;
#if defined(__aarch64__)
    static int counter = 0;
    int old = 0;
    if (newer) // an atomic add (LSE): ARMv8.1-A
        asm volatile(".arch armv8.1-a\n\tldadd %w1, %w0, [%2]" : "=r"(old) : "r"(1), "r"(&counter) : "memory");
    else // an exclusive load: ARMv8.0-A
        asm volatile("ldxr %w0, [%1]\n\tclrex" : "=r"(old) : "r"(&counter) : "memory");
    return old;
#elif defined(__x86_64__)
    if (newer) // a byte shuffle: SSSE3
        asm volatile("pshufb %%xmm1, %%xmm0" ::: "xmm0");
    else if (argc > 2) // a horizontal add: SSE3, which qemu runs on any core; the binary test looks for it
        asm volatile("haddps %%xmm1, %%xmm0" ::: "xmm0");
    else // a 128-bit integer xor: SSE2
        asm volatile("pxor %%xmm1, %%xmm0" ::: "xmm0");
    return 0;
#elif defined(__i386__)
    int value = argc;
    if (newer) // a 128-bit xor: SSE, which the compiler is not told of
        asm volatile("xorps %xmm0, %xmm0");
    else // a conditional move: i686
        asm volatile("cmp $0, %1\n\tcmovl %1, %0" : "+r"(value) : "r"(argc));
    return value == argc ? 0 : 1;
#else
#error "no control for this target"
#endif
}
