"""A seccomp filter, installed through ctypes, that fails the system calls
named with the error given and lets every other through: the shape of a
sandbox that refuses calls it does not list."""

import ctypes
import platform

# (audit architecture, system call numbers) of the machines the tests know.
ARCHES = {"x86_64": (0xC000003E, {"getcpu": 309, "clock_gettime": 228, "uname": 63}),
          "aarch64": (0xC00000B7, {"getcpu": 168, "clock_gettime": 113, "uname": 160})}


class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint32)]


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]


def refuse_system_calls(names, error):
    """Installs the filter for the calling process and its children; False
    where the machine is not known or no filter may be installed."""
    if platform.machine() not in ARCHES:
        return False
    arch, numbers = ARCHES[platform.machine()]
    load_word, jump_if_equal, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    allow, fail = 0x7FFF0000, 0x00050000 | error  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO
    # seccomp_data: nr at offset 0, arch at 4.
    program = [(load_word, 0, 0, 4), (jump_if_equal, 1, 0, arch), (ret, 0, 0, allow), (load_word, 0, 0, 0)]
    for name in names:
        program += [(jump_if_equal, 0, 1, numbers[name]), (ret, 0, 0, fail)]
    program.append((ret, 0, 0, allow))
    instructions = (SockFilter * len(program))(*(SockFilter(*instruction) for instruction in program))
    prog = SockFprog(len(program), instructions)
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    return (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) == 0
            and libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(prog), 0, 0) == 0)
