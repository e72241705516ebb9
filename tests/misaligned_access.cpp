// A control for the ARMv5TE check (armv5te_check.cpp): loads a word, a
// halfword or a doubleword from an address that is not a multiple of its
// size, which an ARMv6 core allows and an ARMv5TE core does not, or the word
// from an aligned one. Run under the check, the first three must be stopped
// and the last must not.
//
// Usage: misaligned_access word|halfword|doubleword|aligned

#include <cstring>

int main(int argc, char **argv)
{
    alignas(8) static unsigned char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const char *what = argc > 1 ? argv[1] : "";
    unsigned value = 0;
    if (std::strcmp(what, "word") == 0)
        asm volatile("ldr %0, [%1]" : "=r"(value) : "r"(bytes + 1) : "memory");
    else if (std::strcmp(what, "halfword") == 0)
        asm volatile("ldrh %0, [%1]" : "=r"(value) : "r"(bytes + 1) : "memory");
    else if (std::strcmp(what, "doubleword") == 0)
        asm volatile("ldrd r2, r3, [%1]\n\tmov %0, r2" : "=r"(value) : "r"(bytes + 4) : "r2", "r3", "memory");
    else if (std::strcmp(what, "aligned") == 0)
        asm volatile("ldr %0, [%1]" : "=r"(value) : "r"(bytes + 4) : "memory");
    else
        return 2;
    return value == 0 ? 1 : 0;
}
