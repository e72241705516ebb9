// A qemu-arm plugin that stops a run at the first instruction it would
// execute that an ARMv5TE core lacks. The device binary holds some: musl's
// atomics and thread pointer come in variants for ARMv6 and ARMv7 cores
// (ldrex/strex, dmb, CP15 barriers and the CP15 thread register), and musl
// picks one at start-up from the hardware capabilities that the kernel
// reports. An ARMv5TE core reports none of them and gets the kernel's helper
// routines instead, so the newer variants must never run there.
//
// Such an instruction, when qemu is about to execute it, ends the run with a
// message on standard error and SIGKILL: the end-to-end tests, which expect
// an empty standard error, fail.
//
// Usage: qemu-arm -cpu arm926 -plugin newer_instructions.so PROGRAM [ARGS...]

#include <signal.h>
#include <unistd.h>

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

void on_execute(unsigned int, void *userdata)
{
    const auto *what = static_cast<const char *>(userdata);
    fprintf(stderr, "newer-instruction check: about to execute %s, which an ARMv5TE core lacks\n", what);
    // Not abort(): qemu would take the signal for the guest's.
    kill(getpid(), SIGKILL);
}

void on_translate(qemu_plugin_id_t, struct qemu_plugin_tb *tb)
{
    const size_t count = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < count; ++i) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        // Two bytes are Thumb code, which ARMv5TE has; the tool holds none of Thumb-2's.
        if (qemu_plugin_insn_size(insn) != sizeof(uint32_t))
            continue;
        uint32_t word = 0;
        std::memcpy(&word, qemu_plugin_insn_data(insn), sizeof word);
        if (const char *what = newer_than_armv5te(word))
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_execute, QEMU_PLUGIN_CB_NO_REGS, const_cast<char *>(what));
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
