#!/usr/bin/env python3
"""tools/gpu-rates, the GPU check's table of measured against predicted rates, on logs the test
writes in the formats gpu_bench and bench/device-report --mix give them. On a machine with a GPU
the same code reads real logs; here it must already compute, flag and fail as it will there.

Usage: gpu_rates_test.py <tools/gpu-rates>
"""
import json
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

GPU_RATES = ""

MIX_HEADER = ["profile", "form", "kernel", "per_nonce_total", "LOP3", "SHF", "IMAD", "other", "alu",
              "fma", "imad_hi"]
# Per profile from 1: kernel, then per form (total, alu, fma, imad_hi), as on sm_89.
KERNELS = {1: "search<4>", 2: "search<8>", 3: "search<16>", 4: "il::search<32>",
           5: "il::search<64>", 6: "il::search<128>"}
PLAIN = {"funnel": (4175, 4091, 60, 0), "multiply": (5447, 2783, 2632, 1303)}
INTERLEAVED = {"funnel": (4001, 3951, 34, 0), "multiply": (5169, 2783, 2370, 1168)}


def mix_tsv(first_profile=1, with_hi=True):
    header = MIX_HEADER if with_hi else MIX_HEADER[:-1]
    lines = ["\t".join(header)]
    for profile, kernel in KERNELS.items():
        for form, (total, alu, fma, hi) in (PLAIN if profile <= 3 else INTERLEAVED).items():
            row = [profile - 1 + first_profile, form, kernel, total, 0, 0, 0, 0, alu, fma, hi]
            lines.append("\t".join(str(v) for v in (row if with_hi else row[:-1])))
    return "\n".join(lines) + "\n"


def bench_json(rates, errors=()):
    """gpu_bench's JSON: rates {(profile from 0, form index): MH/s}; errors: runs that failed."""
    benchmarks = [{"name": "BM_OpenSslSha3/real_time", "MH/s": 1.5}]
    for (p, f), mhs in sorted(rates.items()):
        benchmarks.append({"name": "BM_Profile/%d/%d/real_time" % (p, f), "MH/s": mhs})
    for p, f in errors:
        benchmarks.append({"name": "BM_Profile/%d/%d/real_time" % (p, f), "error_occurred": True,
                           "error_message": "too many resources requested for launch"})
    return json.dumps({"context": {}, "benchmarks": benchmarks})


CONTEXT = {
    "gpu_count": "2",
    "gpu0_name": "NVIDIA GeForce RTX 4090", "gpu0_compute_capability": "8.9",
    "gpu0_multiprocessors": "128", "gpu0_clock_khz": "2520000", "gpu0_pci_bus_id": "0000:01:00.0",
    "gpu1_name": "NVIDIA GeForce RTX 5090", "gpu1_compute_capability": "12.0",
    "gpu1_multiprocessors": "170", "gpu1_clock_khz": "2407000", "gpu1_pci_bus_id": "0000:02:00.0",
}
# Card 0 measures every run; its best is profile 4 in the multiply form.
CARD0 = {(p, f): 5000.0 + 10 * p + (2000.0 if f == 1 and p == 3 else 0.0)
         for p in range(6) for f in range(2)}


class GpuRatesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.logs = Path(self.dir.name)
        (self.logs / "devices.json").write_text(json.dumps({"context": CONTEXT, "benchmarks": []}))
        (self.logs / "image-gpu0").write_text("sm_89\n")
        (self.logs / "image-gpu1").write_text("sm_120\n")
        (self.logs / "bench-gpu0.json").write_text(bench_json(CARD0))
        (self.logs / "mix-sm_89.tsv").write_text(mix_tsv())

    def tearDown(self):
        self.dir.cleanup()

    def run_rates(self, cards):
        result = subprocess.run([sys.executable, "-B", GPU_RATES, str(self.logs), str(cards)],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.stderr, "")
        return result.returncode, result.stdout.splitlines()

    def row(self, lines, card, profile, form):
        """The words of card `card`'s line for `profile` (from 1) and `form`."""
        start = next(i for i, l in enumerate(lines) if l.startswith("gpu%d:" % card))
        for line in lines[start + 1:]:
            if re.match(r"gpu\d+: ", line):
                break
            words = line.split()
            if len(words) > 2 and words[0] == str(profile) and words[2] == form:
                return words
        self.fail("no line for gpu%d profile %d %s in:\n%s" % (card, profile, form, "\n".join(lines)))

    def test_model_and_measurement_side_by_side(self):
        status, lines = self.run_rates(1)
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertIn("gpu0: NVIDIA GeForce RTX 4090, compute capability 8.9, 128 multiprocessors, "
                      "clock 2520 MHz, PCI 0000:01:00.0, image sm_89", lines)
        # words: profile kernel form total alu fma hi clocks measured predicted ratio hi/2
        cases = [
            # The interleaved multiply form: ALU-bound at 2,783 / 64 clocks (7.42 GH/s on the
            # RTX 4090); with IMAD.HI at half rate FMA-bound at (2,370 + 1,168) / 64 (5.83 GH/s).
            (4, "multiply", ["il::search<32>", "5169", "2783", "2370", "1168", "43.48", "7030.0",
                             "7417.8", "0.948", "5834.9"]),
            # The funnel form has no IMAD.HI: both predictions agree (3,951 / 64 clocks).
            (4, "funnel", ["il::search<32>", "4001", "3951", "34", "0", "61.73", "5030.0",
                           "5225.0", "0.963", "5225.0"]),
            (1, "multiply", ["search<4>", "5447", "2783", "2632", "1303", "43.48", "5000.0",
                             "7417.8", "0.674", "5246.2"]),
        ]
        for profile, form, expected in cases:
            with self.subTest(profile=profile, form=form):
                words = self.row(lines, 0, profile, form)
                self.assertEqual([words[1], *words[3:]], expected)
        self.assertEqual(lines[-1], "rig: 7030000000 H/s at the best profile and form of each card")
        self.assertEqual((self.logs / "rig-rate").read_text(), "7030000000\n")

    def test_a_missing_rate_fails_and_a_second_card_adds_to_the_rig(self):
        # Card 1: profile 2's multiply run failed, one run is far above its estimate, its mix
        # counts profiles from 0 and has no IMAD.HI column (hi/2 then equals the prediction).
        card1 = {(p, f): 6000.0 for p in range(6) for f in range(2) if (p, f) != (1, 1)}
        card1[5, 0] = 9000.0
        (self.logs / "bench-gpu1.json").write_text(bench_json(card1, errors=[(1, 1)]))
        (self.logs / "mix-sm_120.tsv").write_text(mix_tsv(first_profile=0, with_hi=False))
        status, lines = self.run_rates(2)
        self.assertEqual(status, 1)
        self.assertIn("  note: the per-clock figures are confirmed for 7.5 to 9.0 only; for 12.0 they "
                      "are the same figures, unconfirmed", lines)
        self.assertIn("  profile 2 multiply: gpu_bench error: too many resources requested for launch",
                      lines)
        self.assertEqual(self.row(lines, 1, 2, "multiply")[8:12], ["none", "9410.0", "-", "9410.0"])
        above = self.row(lines, 1, 6, "funnel")
        self.assertEqual(above[8:12], ["9000.0", "6628.2", "1.358", "6628.2"])
        self.assertEqual(" ".join(above[12:]), "above the estimate: the pipe figures undercount this card")
        self.assertEqual((self.logs / "rig-rate").read_text(), "16030000000\n")

    def test_missing_logs_are_named_not_fatal(self):
        (self.logs / "bench-gpu0.json").unlink()
        (self.logs / "bench-gpu0.err").write_text("gpu_bench: CUDA driver version is insufficient\n")
        (self.logs / "mix-sm_89.tsv").unlink()
        (self.logs / "mix-sm_89.err").write_text("device-report: nvcc failed\n")
        status, lines = self.run_rates(1)
        self.assertEqual(status, 1)
        self.assertIn("gpu_bench: CUDA driver version is insufficient", lines)
        self.assertIn("  no prediction: bench/device-report --mix sm_89 gave no table: device-report: "
                      "nvcc failed", lines)
        self.assertEqual(self.row(lines, 0, 3, "funnel")[3:], ["?"] * 5 + ["none", "none", "-", "none"])
        self.assertEqual((self.logs / "rig-rate").read_text(), "0\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    GPU_RATES = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
