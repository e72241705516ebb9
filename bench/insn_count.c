/*
 * A qemu user-mode plugin that counts the guest instructions a run executes,
 * and the memory accesses whose address is not a multiple of their size.
 * A real ARMv5TE core silently rotates the bytes of an unaligned word load,
 * while qemu returns the unaligned word, so this count is the one way to see
 * such a load on the device build under emulation.
 *
 * Build: cc -shared -fPIC -O2 -I tests -o insn_count.so bench/insn_count.c
 * Run:   qemu-arm -plugin ./insn_count.so[,out=FILE] PROGRAM ARGS...
 * At exit it prints "instructions N" and "misaligned N" on standard error, or
 * into FILE where one is named (when the program's standard error is a
 * terminal, whose transcript would mix the two).
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "qemu_plugin.h"

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static uint64_t instructions;
static uint64_t misaligned;
static const char *out_name;

static void on_access(unsigned int vcpu, qemu_plugin_meminfo_t info, uint64_t vaddr, void *userdata)
{
    (void)vcpu;
    (void)userdata;
    const uint64_t size = UINT64_C(1) << qemu_plugin_mem_size_shift(info);
    if (vaddr & (size - 1))
        ++misaligned;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    /* The guest has one thread, so a plain counter added inline is exact. */
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &instructions, n);
    for (size_t i = 0; i < n; ++i)
        qemu_plugin_register_vcpu_mem_cb(qemu_plugin_tb_get_insn(tb, i), on_access, QEMU_PLUGIN_CB_NO_REGS,
                                         QEMU_PLUGIN_MEM_RW, NULL);
}

static void on_exit(qemu_plugin_id_t id, void *userdata)
{
    (void)id;
    (void)userdata;
    FILE *out = out_name != NULL ? fopen(out_name, "w") : stderr;
    if (out == NULL) {
        perror(out_name);
        return;
    }
    fprintf(out, "instructions %" PRIu64 "\nmisaligned %" PRIu64 "\n", instructions, misaligned);
    if (out != stderr)
        fclose(out);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                                const struct qemu_info_t *info, int argc,
                                                                char **argv)
{
    (void)info;
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "out=", 4) == 0)
            out_name = argv[i] + 4;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_exit, NULL);
    return 0;
}
