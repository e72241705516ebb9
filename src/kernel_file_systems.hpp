// The file systems whose files are the kernel's interfaces rather than
// storage, by the type that statfs gives (the kernel's magic number of each),
// with why each is refused. Reading such a file can consume what it holds or
// block for good, and writing one is a command to the kernel. All of them
// have no device of their own (st_dev major 0). The tool refuses a file on
// any of them; the tests fake each type, and the man page names each one,
// checked against this table.
#pragma once

#include <cstdint>

struct kernel_file_system {
    uint32_t type;
    const char *name;
};

constexpr kernel_file_system kernel_file_systems[] = {
    {0x9fa0U, "proc"},             // processes and the kernel's state; a read of /proc/kmsg drains the log
    {0x62656572U, "sysfs"},        // devices' and drivers' settings, written as commands
    {0x64626720U, "debugfs"},      // drivers' debugging interfaces
    {0x74726163U, "tracefs"},      // the tracer: its pipes drain and block
    {0x73636673U, "securityfs"},   // security modules' policies and measurements
    {0x62656570U, "configfs"},     // kernel objects made and set by writes (USB gadgets among them)
    {0x27e0ebU, "cgroup"},         // control groups, version 1 (and cpuset)
    {0x63677270U, "cgroup2"},      // control groups, version 2
    {0xde5e81e4U, "efivarfs"},     // the firmware's variables, which a write changes in flash
    {0x6165676cU, "pstore"},       // crash records kept in firmware or reserved memory
    {0xcafe4a11U, "bpf"},          // pinned BPF programs and maps
    {0xf97cff8cU, "selinuxfs"},    // SELinux's policy and switches
    {0x43415d53U, "smackfs"},      // Smack's rules
    {0x42494e4dU, "binfmt_misc"},  // the kernel's table of program formats
    {0x65735543U, "fusectl"},      // FUSE connections, which a write aborts
    {0x19800202U, "mqueue"},       // POSIX message queues: a read takes a message
    {0xa647361U, "functionfs"},    // USB gadget functions (adb, MTP): a read takes the daemon's events and data
    {0xaee71ee7U, "gadgetfs"},     // USB gadget endpoints, likewise
    {0x9fa2U, "usbfs"},            // USB devices, to Linux 3.4
    {0x67596969U, "rpc_pipefs"},   // RPC upcalls: a read takes a message, a write answers one
    {0x6e667364U, "nfsd"},         // the NFS server's controls
    {0xabba1974U, "xenfs"},        // the Xen store and hypervisor calls
    {0x76a9f425U, "ocfs2_dlmfs"},  // cluster locks, which opening takes
    {0x7655821U, "resctrl"},       // cache and memory bandwidth allocation
    {0x5a3c69f0U, "apparmorfs"},   // AppArmor's policy
    {0x6e736673U, "nsfs"},         // namespaces (/proc/PID/ns, /run/netns)
    {0x50494446U, "pidfs"},        // process handles
    {0x6c6f6f70U, "binderfs"},     // the platform's binder IPC devices and logs
    {0x6c6f6f71U, "binderfs"},     // the same, of the binder driver written in Rust
    {0x9041934U, "anon_inodefs"},  // kernel objects behind /proc/PID/fd
    {0x5345434dU, "secretmem"},    // memory hidden from the kernel itself
    {0x6f70726fU, "oprofilefs"},   // the profiler: its buffer drains and blocks; to Linux 5.x
    {0x66726f67U, "ibmasmfs"},     // an IBM service processor's commands and events
    {0x726a77U, "ipathfs"},        // InfiniBand adapters' counters and flash (ipath, qib)
    {0x687970U, "s390_hypfs"},     // the s390 hypervisor's data
    {0x23c9b64eU, "spufs"},        // Cell processors' SPU contexts: mailboxes drain
    {0x9fa1U, "openpromfs"},       // the firmware's device tree and settings
    {0xb00000eeU, "hppfs"},        // a User-Mode Linux guest's /proc; to Linux 3.x
};
