// A qemu-arm plugin that stops a run where an ARMv5TE core would not run the
// program as written, which qemu, emulating that core, still does:
//
// - An instruction that ARMv5TE lacks. The device binary holds some: musl's
//   atomics and thread pointer come in variants for ARMv6 and ARMv7 cores
//   (ldrex/strex, dmb, CP15 barriers and the CP15 thread register), and musl
//   picks one at start-up from the hardware capabilities that the kernel
//   reports. An ARMv5TE core reports none of them and gets the kernel's
//   helper routines instead, so the newer variants must never run there.
// - A halfword, word or doubleword access at an address that is not a
//   multiple of its size (a doubleword's: of 8). qemu loads such a word as an
//   ARMv6 core does, the bytes at that address; an ARMv5TE core loads the
//   aligned word that holds it, rotated, or traps.
//
// Either, when qemu is about to carry it out, ends the run with a message on
// standard error and SIGKILL: the end-to-end tests, which expect an empty
// standard error, fail.
//
// Usage: qemu-arm -cpu arm926 -plugin armv5te_check.so PROGRAM [ARGS...]

#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qemu_plugin.h"

namespace {

// The ARM encodings, with their condition field masked, that ARMv5TE lacks
// and that the C library holds; null for any other.
const char *newer_than_armv5te(uint32_t word)
{
    if ((word & 0x0f800ff0U) == 0x01800f90U)
        return "a load or store exclusive (ldrex, strex: ARMv6)";
    if ((word & 0xffffff00U) == 0xf57ff000U)
        return "a barrier or clrex (dmb, dsb, isb: ARMv7)";
    if ((word & 0x0f000f10U) == 0x0e000f10U)
        return "a CP15 access (mcr or mrc p15: its barrier or thread register, ARMv6)";
    return nullptr;
}

// ldrd and strd, whose two words qemu carries out as two word accesses.
bool doubleword_transfer(uint32_t word) { return (word & 0x0e1000d0U) == 0x000000d0U; }

[[noreturn]] void stop(const char *what)
{
    fprintf(stderr, "ARMv5TE check: %s\n", what);
    // Not abort(): qemu would take the signal for the guest's.
    kill(getpid(), SIGKILL);
    _exit(1);
}

void on_execute(unsigned int, void *userdata)
{
    char message[160];
    snprintf(message, sizeof message, "about to execute %s, which an ARMv5TE core lacks",
             static_cast<const char *>(userdata));
    stop(message);
}

// Set between the first and the second word of a doubleword transfer: the
// guest has one thread, and qemu reports the two words in order.
bool second_word = false;

void on_access(unsigned int, qemu_plugin_meminfo_t info, uint64_t vaddr, void *userdata)
{
    uint64_t size = uint64_t{1} << qemu_plugin_mem_size_shift(info);
    if (userdata != nullptr && size == 4) {
        second_word = !second_word;
        if (!second_word)
            return; // its first word was at a multiple of 8, so this one is at one of 4
        size = 8;
    }
    if ((vaddr & (size - 1)) != 0) {
        char message[160];
        snprintf(message, sizeof message, "a %" PRIu64 "-byte access at 0x%" PRIx64
                 ", not a multiple of %" PRIu64 ", which an ARMv5TE core would not make as written", size, vaddr, size);
        stop(message);
    }
}

void on_translate(qemu_plugin_id_t, struct qemu_plugin_tb *tb)
{
    const size_t count = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < count; ++i) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        uint32_t word = 0;
        // Two bytes are Thumb code, which ARMv5TE has; the tool holds none of Thumb-2's.
        const bool arm = qemu_plugin_insn_size(insn) == sizeof word;
        if (arm)
            std::memcpy(&word, qemu_plugin_insn_data(insn), sizeof word);
        if (const char *what = arm ? newer_than_armv5te(word) : nullptr)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_execute, QEMU_PLUGIN_CB_NO_REGS, const_cast<char *>(what));
        // Any marker will do for a doubleword transfer: the address of this function.
        void *doubleword = arm && doubleword_transfer(word) ? reinterpret_cast<void *>(&on_translate) : nullptr;
        qemu_plugin_register_vcpu_mem_cb(insn, on_access, QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_RW, doubleword);
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t *,
                                                                int, char **)
{
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    return 0;
}

} // extern "C"
