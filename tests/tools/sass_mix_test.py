#!/usr/bin/env python3
"""How tools/sass-mix counts and classifies SASS, on listings written the way cuobjdump -sass
prints them (instruction lines with their encoding lines, guard predicates, padding after the
code), so no GPU and no CUDA tools are needed.

Usage: sass_mix_test.py <tools/sass-mix>
"""
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SASS_MIX = ""

COLUMNS = ["total", "LOP3", "SHF", "IMAD", "IADD3", "LEA", "PRMT", "other", "loops", "alu", "fma",
           "imad_hi"]

# One kernel with a loop from 0x20 to the backward branch at 0xf0 around a forward branch and an
# inner loop from 0x40, every IMAD form, a uniform-datapath LOP3, and the padding cuobjdump shows
# after EXIT.
LOOPED = ("_Z6searchILi4EEv4DJobP4DResPm", [
    "IMAD.MOV.U32 R1, RZ, RZ, c[0x0][0x28] ;",
    "S2R R0, SR_TID.X ;",
    "LOP3.LUT R2, R0, R1, RZ, 0x96, !PT ;",
    "SHF.L.W.U32.HI R3, R2, 0x1, R2 ;",
    "IMAD.SHL.U32 R4, R3, 0x2, RZ ;",
    "IMAD.WIDE.U32 R4, R3, R8, c[0x0][0x1d0] ;",
    "IMAD.HI.U32 R5, R4, 0x3, RZ ;",
    "IMUL R6, R5, R4 ;",
    "IADD3 R7, R6, 0x1, RZ ;",
    "LEA.HI R8, R7, R6, RZ, 0x2 ;",
    "PRMT R9, R8, 0x7610, R9 ;",
    "ISETP.NE.AND P0, PT, R9, RZ, PT ;",
    "@P0 BRA 0xe0 ;",
    "ULOP3.LUT UR4, UR4, UR5, URZ, 0xfc, !UPT ;",
    "@P2 BRA 0x40 ;",
    "@!P1 BRA 0x20 ;",
    "EXIT ;",
    "BRA 0x110;",
    "NOP;",
    "NOP;",
])
# Blackwell's forms: moves from uniform registers, constants through LDC, a uniform loop branch
# that names its predicate as an operand, an early predicated EXIT.
UNIFORM_LOOP = ("_ZN2il6searchILi32EEEvNS_6DJobILEP4DRes", [
    "LDC R1, c[0x0][0x37c] ;",
    "MOV R2, UR4 ;",
    "IMAD.IADD R3, R2, 0x1, R1 ;",
    "BRA.U UP0, 0x10 ;",
    "@P0 EXIT ;",
    "STG.E [R2.64], R3 ;",
    "EXIT ;",
    "BRA 0x70;",
    "NOP;",
])
STRAIGHT = ("_ZN2il6lanes3ENS_6DJobILEPmj", [
    "LOP3.LUT R2, R0, R1, RZ, 0x96, !PT ;",
    "EXIT ;",
    "BRA 0x20;",
])


def listing(sections):
    """cuobjdump -sass text for {arch: [(kernel, instructions)]}, addresses 0, 0x10, 0x20..."""
    lines = ["", "Fatbin elf code:", "================"]
    for arch, kernels in sections.items():
        lines += [f"\tcode for {arch}", f"\t.target\t{arch}", ""]
        for name, code in kernels:
            lines += [f"\t\tFunction : {name}", '\t.headerflags\t@"EF_CUDA_SM89"']
            for i, text in enumerate(code):
                guard = text.split()[0] if text.startswith("@") else ""
                body = text[len(guard):].strip()
                lines.append(f"        /*{i * 16:04x}*/          {guard:>6} {body:<50} "
                             "/* 0x000000000000794d */")
                lines.append(" " * 95 + "/* 0x000fea0003800000 */")
            lines += ["\t\t..........", "", ""]
    return "\n".join(lines) + "\n"


FIXTURE = listing({"sm_89": [LOOPED], "sm_120": [UNIFORM_LOOP, STRAIGHT]})


def run(*args, env=None):
    return subprocess.run([sys.executable, "-B", SASS_MIX, *args], capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL, env=env)


def rows(stdout):
    """{(arch, kernel): {column: count}} from sass-mix's output, after checking its header."""
    header, *lines = stdout.splitlines()
    assert header.split("\t") == ["arch", "kernel", *COLUMNS], header
    table = {}
    for line in lines:
        arch, kernel, *counts = line.split("\t")
        table[(arch, kernel)] = dict(zip(COLUMNS, map(int, counts)))
    return table


class SassMixTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.listing = Path(self.dir.name) / "listing.txt"
        self.listing.write_text(FIXTURE)

    def tearDown(self):
        self.dir.cleanup()

    def mix(self, *args):
        result = run(*args, "--from-listing", str(self.listing))
        self.assertEqual(result.returncode, 0, result.stderr)
        return rows(result.stdout)

    def test_counts_and_classes(self):
        # (options, arch, kernel, total LOP3 SHF IMAD IADD3 LEA PRMT other loops alu fma imad_hi)
        cases = [
            ((), "sm_89", LOOPED[0], [17, 1, 1, 5, 1, 1, 1, 7, 2, 6, 5, 1]),
            (("--loop",), "sm_89", LOOPED[0], [14, 1, 1, 4, 1, 1, 1, 5, 2, 6, 4, 1]),
            ((), "sm_120", UNIFORM_LOOP[0], [7, 0, 0, 1, 0, 0, 0, 6, 1, 1, 1, 0]),
            (("--loop",), "sm_120", UNIFORM_LOOP[0], [3, 0, 0, 1, 0, 0, 0, 2, 1, 1, 1, 0]),
            ((), "sm_120", STRAIGHT[0], [2, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0]),
            (("--loop",), "sm_120", STRAIGHT[0], [0] * len(COLUMNS)),
        ]
        for options, arch, kernel, expected in cases:
            with self.subTest(options=options, arch=arch, kernel=kernel):
                table = self.mix(*options)
                self.assertEqual(len(table), 3)
                self.assertEqual(table[(arch, kernel)], dict(zip(COLUMNS, expected)))

    def test_kernel_filter(self):
        self.assertEqual(set(self.mix("--kernel", "search")),
                         {("sm_89", LOOPED[0]), ("sm_120", UNIFORM_LOOP[0])})
        self.assertEqual(set(self.mix("--kernel", "lanes3")), {("sm_120", STRAIGHT[0])})

    def test_runs_cuobjdump_from_the_tools_folder(self):
        # A stand-in cuobjdump that records its arguments and prints the fixture.
        tools = Path(self.dir.name) / "bin"
        tools.mkdir()
        record = Path(self.dir.name) / "arguments"
        fake = tools / "cuobjdump"
        fake.write_text(f'#!/bin/sh\necho "$@" >> {record}\ncat {self.listing}\n')
        fake.chmod(0o755)
        env = dict(os.environ, TAVO_GPU_TOOLS=str(tools))
        result = run("--arch", "sm_89", "--kernel", "search", "a.cubin", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(record.read_text(), "-sass -arch sm_89 a.cubin\n")
        self.assertEqual(rows(result.stdout), self.mix("--kernel", "search"))

    def test_refusals(self):
        empty = Path(self.dir.name) / "empty"
        empty.mkdir()
        for args, message in [
            (("--tools", str(empty), "a.cubin"), "no cuobjdump"),
            ((), "either FILE"),
            (("a.cubin", "--from-listing", str(self.listing)), "either FILE"),
        ]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    SASS_MIX = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
