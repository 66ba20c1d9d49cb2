#!/usr/bin/env python3
"""How tools/amdgcn-mix reads AMD GPU assembly: which lines count as instructions and of which
kind, where each figure comes from, the nonces per work-item, and what --check rejects. The
assembly is written here the way clang -S prints it for amdgcn-amd-amdhsa (function bodies with
labels, comments and directives, kernel descriptors inside the body, code object metadata at
the end), so no clang is needed.

Usage: amdgcn_mix_test.py <tools/amdgcn-mix>
"""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

AMDGCN_MIX = ""

COLUMNS = ["arch", "kernel", "vgprs", "sgprs", "scratch", "sgpr_spills", "wave", "total", "scalar",
           "vector", "memory", "calls", "nonces", "per_nonce", "profile"]

# The kernels as search.cl declares them, with comments that mention kernels but declare none.
SOURCE = """\
// Every kernel runs in work-groups of 256: kernel void commented_out(int x) is not one.
/* kernel void also_commented(void) { } */
__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void search_1(__constant const ulong* job, __global uint* res) { }
__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void search_2(__constant const ulong* job, __global uint* res) { }
__kernel void search_4(__constant const ulong* job, __global uint* res) { }
__kernel void il_search_1(__constant const ulong* job, __global uint* res) { }
__kernel void il_search_2(__constant const ulong* job, __global uint* res) { }
__kernel void il_search_4(__constant const ulong* job, __global uint* res) { }
kernel void lanes3(__constant const ulong* job, __global ulong* out, uint count) { }
kernel void il_lanes3(__constant const ulong* job, __global ulong* out, uint count) { }
"""

# Body lines that count, one of each kind, and lines that do not.
SCALAR = "s_xor_b32 s2, s28, s24"
VECTOR = "v_xor3_b32 v0, v1, v2, v3"
DUAL = "v_dual_mov_b32 v4, s3 :: v_dual_mov_b32 v3, s2"   # one VOPD instruction
LOAD = "s_load_b128 s[0:3], s[0:1], 0x0"
STORE = "global_store_b32 v0, v1, s[0:1]"
CALL = "s_swappc_b64 s[30:31], s[6:7]"
NOT_COUNTED = ["s_delay_alu instid0(VALU_DEP_1)", "s_nop 0", "s_clause 0x1",
               "s_set_inst_prefetch_distance 0x1", "; %bb.1:", ".p2align 6"]

# name: (body, vgprs, sgprs, scratch, sgpr spills); totals 5, 10, 12, 4, 8, 24, 3 and 3.
CLEAN = {
    "search_1": ([LOAD, VECTOR, DUAL, STORE, "s_endpgm"], 80, 79, 0, 0),
    "search_2": ([LOAD, *[VECTOR] * 7, SCALAR, "s_endpgm"], 87, 101, 0, 0),
    "search_4": ([LOAD, *[VECTOR] * 10, "s_endpgm"], 88, 101, 0, 8),
    "il_search_1": ([LOAD, VECTOR, STORE, "s_endpgm"], 74, 60, 0, 0),
    "il_search_2": ([LOAD, *[VECTOR] * 6, "s_endpgm"], 75, 105, 0, 31),
    "il_search_4": ([LOAD, *[VECTOR] * 22, "s_endpgm"], 76, 105, 0, 13),
    "lanes3": ([LOAD, VECTOR, "s_endpgm"], 80, 76, 0, 0),
    "il_lanes3": ([LOAD, VECTOR, "s_endpgm"], 74, 57, 0, 0),
}


def assembly(arch, kernels, wave=32):
    """clang -S text for `arch` with a non-kernel function first and then `kernels`."""
    lines = ["\t.text", f'\t.amdgcn_target "amdgcn-amd-amdhsa--{arch}"',
             "\t.amdhsa_code_object_version 5",
             # A prelude function: its return is no call, and it is no kernel.
             "_Z6rotatejj:                            ; @_Z6rotatejj", "; %bb.0:",
             "\ts_waitcnt vmcnt(0) expcnt(0) lgkmcnt(0)", "\ts_setpc_b64 s[30:31]",
             ".Lfunc_end0:", "\t.size\t_Z6rotatejj, .Lfunc_end0-_Z6rotatejj"]
    for number, (name, (body, vgprs, sgprs, scratch, _)) in enumerate(kernels.items(), 1):
        lines += [f"\t.protected\t{name}", f"\t.globl\t{name}", "\t.p2align\t8",
                  f"\t.type\t{name},@function", f"{name}:                    ; @{name}", "; %bb.0:"]
        for i, instruction in enumerate(body):
            if i == 1:
                lines += [f"\t{text}" for text in NOT_COUNTED] + [f".LBB{number}_1:"]
            lines.append(f"\t{instruction}")
        lines += ['\t.section\t.rodata,"a",@progbits', "\t.p2align\t6, 0x0",
                  f"\t.amdhsa_kernel {name}", "\t\t.amdhsa_group_segment_fixed_size 0",
                  f"\t\t.amdhsa_private_segment_fixed_size {scratch}",
                  f"\t\t.amdhsa_next_free_vgpr {vgprs}", f"\t\t.amdhsa_next_free_sgpr {sgprs}",
                  "\t.end_amdhsa_kernel", "\t.text", f".Lfunc_end{number}:",
                  f"\t.size\t{name}, .Lfunc_end{number}-{name}", "; Kernel info:",
                  f"; ScratchSize: {scratch}"]
    lines += ["\t.amdgpu_metadata", "---", "amdhsa.kernels:"]
    for number, (name, (_, _, _, scratch, spills)) in enumerate(kernels.items()):
        # CDNA's maps open with .agpr_count, the others with .args.
        first = "  - .agpr_count:     0\n    .args:" if number == 0 else "  - .args:"
        lines += [first, "      - .offset:         0", "        .size:           8",
                  f"    .name:           {name}", f"    .private_segment_fixed_size: {scratch}",
                  f"    .sgpr_spill_count: {spills}", f"    .wavefront_size: {wave}"]
    lines += ["amdhsa.target:   amdgcn-amd-amdhsa--" + arch, "...", "\t.end_amdgpu_metadata"]
    return "\n".join(lines) + "\n"


def run(*args):
    return subprocess.run([sys.executable, "-B", AMDGCN_MIX, *args], capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)


def rows(stdout):
    """{(arch, kernel): {column: text}} from the TSV, after checking its header."""
    header, *lines = stdout.splitlines()
    assert header.split("\t") == COLUMNS, header
    return {tuple(line.split("\t")[:2]): dict(zip(COLUMNS, line.split("\t"))) for line in lines}


def failures(stdout):
    return sorted(line for line in stdout.splitlines() if line.startswith("FAIL"))


class AmdgcnMixTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.source = self.write("search.cl", SOURCE)
        self.clean = self.write("gfx1100.s", assembly("gfx1100", CLEAN))
        self.wave64 = self.write("gfx906.s", assembly("gfx906", CLEAN, wave=64))

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = Path(self.dir.name) / name
        path.write_text(text)
        return str(path)

    def mix(self, *args):
        return run("--source", self.source, *args)

    def test_figures_per_kernel(self):
        result = self.mix(self.clean, self.wave64)
        self.assertEqual(result.returncode, 0, result.stderr)
        table = rows(result.stdout)
        self.assertEqual(len(table), 16)
        # (arch, kernel, vgprs sgprs scratch sgpr_spills wave total scalar vector memory calls
        #  nonces per_nonce profile)
        cases = [
            ("gfx1100", "search_1", "80 79 0 0 32 5 1 2 2 0 1 5.00 1"),
            ("gfx1100", "search_2", "87 101 0 0 32 10 2 7 1 0 2 5.00 1"),
            ("gfx1100", "search_4", "88 101 0 8 32 12 1 10 1 0 4 3.00 1"),
            ("gfx1100", "il_search_4", "76 105 0 13 32 24 1 22 1 0 4 6.00 1"),
            ("gfx1100", "lanes3", "80 76 0 0 32 3 1 1 1 0 1 3.00 0"),
            ("gfx906", "il_search_2", "75 105 0 31 64 8 1 6 1 0 2 4.00 1"),
        ]
        for arch, kernel, figures in cases:
            with self.subTest(arch=arch, kernel=kernel):
                self.assertEqual(table[(arch, kernel)],
                                 dict(zip(COLUMNS, [arch, kernel, *figures.split()])))

    def test_table_names_the_fastest_profile(self):
        result = self.mix("--table", self.clean)
        self.assertEqual(result.returncode, 0, result.stderr)
        # search_4 at 3 per nonce; lanes3 has as few but is no profile.
        self.assertIn("gfx1100: fastest profile search_4, 3.0 instructions per nonce "
                      "(4 per work-item)", result.stdout)

    def test_check(self):
        faulty = dict(CLEAN)
        del faulty["il_lanes3"]
        faulty["search_2"] = (CLEAN["search_2"][0], 128, 101, 48, 0)
        faulty["lanes3"] = ([LOAD, CALL, "s_endpgm"], 80, 76, 0, 0)
        faulty_file = self.write("faulty.s", assembly("gfx1030", faulty))
        cases = [
            # (files, targets, exit status, FAIL lines)
            ([self.clean], ["gfx1100=3"], 0, []),
            ([self.clean], ["gfx1100=2"], 1,
             ["FAIL gfx1100: fastest profile search_4 needs 3.0 instructions per nonce, above 2"]),
            ([self.clean], ["gfx1030=1"], 0, []),   # not compiled: nothing to hold
            ([faulty_file], [], 1, [
                "FAIL gfx1030 lanes3: 1 call instructions (s_swappc/s_setpc/s_call): a function "
                "was not inlined",
                "FAIL gfx1030 search_2: 48 bytes of scratch (.amdhsa_private_segment_fixed_size): "
                "spilled registers or a stack",
                "FAIL gfx1030: kernel il_lanes3 is not in the assembly"]),
        ]
        for files, targets, status, expected in cases:
            with self.subTest(files=files, targets=targets):
                options = [f"--target={target}" for target in targets]
                result = self.mix("--check", *options, *files)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertEqual(failures(result.stdout), sorted(expected))

    def test_refusals(self):
        few = self.write("few.cl", "__kernel void search_1(__global uint* res) { }\n")
        not_amdgcn = self.write("x86.s", "\t.text\nmain:\n\tretq\n")
        cases = [
            # (arguments, exit status, text on standard output or error)
            (["--source", few, self.clean], 1, "1 __kernel functions found, expected at least 8"),
            (["--source", self.source, not_amdgcn], 2, "not amdgcn assembly"),
            (["--source", self.source, "--target", "gfx1100", self.clean], 2, "ARCH=MAX"),
            ([self.clean], 2, "--source"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, status)
                self.assertIn(message, result.stdout + result.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    AMDGCN_MIX = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
