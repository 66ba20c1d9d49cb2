#!/usr/bin/env python3
"""The manual page against the binary it describes.

Usage: man_page_test.py <tavo-vornic-qrb binary> <doc/tavo-vornic-qrb.1>

Every option the usage text (-h) lists must head an entry of the page's OPTIONS section, every
option an entry names must be one the binary accepts, and the page's version must be the one -V
prints. The binary runs as a real process; nothing it prints is copied into this file.
"""
import re
import subprocess
import sys
import unittest

BINARY = ""
MAN_PAGE = ""

# An option token: a dash or two and a name, not inside a word such as "vx1q-address".
OPTION = re.compile(r"(?<![\w-])--?[A-Za-z][A-Za-z0-9-]*(?![\w-])")


def run(*args):
    return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=30,
                          stdin=subprocess.DEVNULL)


def roff_to_text(text):
    """The characters a reader sees, for the escapes and font changes the page uses."""
    text = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", text)
    text = re.sub(r"\\\((lq|rq)", '"', text)
    text = text.replace(r"\(aq", "'").replace(r"\(em", "-")
    text = text.replace(r"\-", "-").replace(r"\e", "\\").replace(r"\ ", " ")
    return text.replace(r"\%", "").replace(r"\&", "")


def macro_arguments(line):
    """Arguments of a request line; double quotes group words, as roff reads them."""
    return [a[1:-1] if a.startswith('"') else a for a in re.findall(r'"[^"]*"|\S+', line)]


def macro_line_text(line):
    """A macro line as printed: the alternating-font macros join their arguments, others space them."""
    name, _, rest = line[1:].partition(" ")
    args = macro_arguments(rest)
    joined = "".join(args) if re.fullmatch(r"[BIR][BIR]", name) else " ".join(args)
    return roff_to_text(joined)


def man_sections(path):
    """{section name: [source lines]}, comments left out."""
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith('.\\"'):
                continue
            if line.startswith(".SH "):
                current = " ".join(macro_arguments(line[4:]))
                sections[current] = []
            elif current is not None:
                sections[current].append(line)
    return sections


def option_entry_tags(lines):
    """The tag text of every .TP entry: the line that follows .TP."""
    return [macro_line_text(lines[i + 1]) if lines[i + 1].startswith(".") else
            roff_to_text(lines[i + 1])
            for i, line in enumerate(lines[:-1]) if line.strip() == ".TP"]


def usage_options(usage):
    """Option tokens of the usage text's option table (lines that start with blanks and a dash).
    Fails the run when a line of that table yields none, so a changed layout cannot pass
    unnoticed with an empty list."""
    tokens = []
    table = [line for line in usage.splitlines() if re.match(r"\s+-", line)]
    if not table:
        raise AssertionError("no option lines in the usage text:\n" + usage)
    for line in table:
        # The option names end where the description starts (two or more blanks).
        head = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]
        found = OPTION.findall(head)
        if not found:
            raise AssertionError("no option in usage line: " + line)
        tokens += found
    return tokens


class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sections = man_sections(MAN_PAGE)
        if "OPTIONS" not in cls.sections:
            raise AssertionError("the page has no OPTIONS section")
        cls.tags = option_entry_tags(cls.sections["OPTIONS"])
        cls.tag_options = {t for tag in cls.tags for t in OPTION.findall(tag)}

    def test_every_usage_option_heads_an_entry(self):
        help_run = run("-h")
        self.assertEqual(help_run.returncode, 0, help_run.stderr)
        missing = [t for t in usage_options(help_run.stdout) if t not in self.tag_options]
        self.assertEqual(missing, [], "options of -h without an entry in OPTIONS; entries: %r"
                         % self.tags)

    def test_every_documented_option_is_accepted(self):
        # Alone on the command line an option is either acted on, reported as lacking its value,
        # or leads to the usage text for want of a pool; only an unknown one is named as such.
        self.assertTrue(self.tag_options, "no option found in the OPTIONS entries")
        for token in sorted(self.tag_options):
            with self.subTest(option=token):
                result = run(token)
                self.assertNotIn("unknown option", result.stderr)
                self.assertIn(result.returncode, (0, 1), result.stderr)

    def test_version_matches_binary(self):
        with open(MAN_PAGE, encoding="utf-8") as f:
            title = next((line for line in f.read().splitlines() if line.startswith(".TH ")), None)
        self.assertIsNotNone(title, "the page has no .TH line")
        args = [roff_to_text(a) for a in macro_arguments(title[4:])]
        self.assertGreaterEqual(len(args), 4, "the .TH line names no source and version: " + title)
        version_run = run("-V")
        self.assertEqual(version_run.returncode, 0, version_run.stderr)
        self.assertEqual(args[3], version_run.stdout.strip())


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: man_page_test.py <binary> <manual page>")
    BINARY, MAN_PAGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
