#!/usr/bin/env python3
"""Tests of report.html, the page a sweep and an A/B sweep write beside their CSV: it stands
alone (no script, nothing loaded from elsewhere, the charts inline), escapes every text from
outside, and holds every cell of its CSV. The pages are opened in headless Chromium, which
must load them without a console message, find every cell of the CSV in the table, and draw
something that is not blank; without chromium those tests are skipped."""

import argparse
import csv
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from html.parser import HTMLParser
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import sweep_support as support  # noqa: E402
from sweep_support import InTempDir, run_sweep, write_fake  # noqa: E402
from seeksweep import report  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync"]
# Where the shots go, to be looked at: kept when SWEEP_REPORT_SHOTS names a directory.
SHOTS = os.environ.get("SWEEP_REPORT_SHOTS")


def chromium(page, *what):
    """Chromium run headless on page with a new empty profile: (its stdout, its console
    messages)."""
    with tempfile.TemporaryDirectory(prefix="sweep-chromium-") as profile:
        argv = [CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                "--enable-logging=stderr", "--log-level=0", *what, Path(page).resolve().as_uri()]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox
        done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    console = [line for line in done.stderr.splitlines() if ":CONSOLE" in line]
    return done.stdout, console


class Cells(HTMLParser):
    """The text of every cell of the table with id "cells", row by row."""

    def __init__(self):
        super().__init__()
        self.rows, self.inside, self.cell = [], False, None

    def handle_starttag(self, tag, attrs):
        if tag == "table" and dict(attrs).get("id") == "cells":
            self.inside = True
        elif self.inside and tag == "tr":
            self.rows.append([])
        elif self.inside and tag in ("td", "th"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag == "table":
            self.inside = False
        elif self.inside and tag in ("td", "th") and self.cell is not None:
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def table_of(html_text):
    parser = Cells()
    parser.feed(html_text)
    return parser.rows


def png_pixels(path):
    """(bytes per pixel, rows of pixel bytes) of an 8-bit RGB or RGBA PNG, unfiltered."""
    data = Path(path).read_bytes()
    assert data[:8] == support.PNG_MAGIC, "not a PNG"
    pos, chunks = 8, {}
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks.setdefault(kind, []).append(data[pos + 8:pos + 8 + length])
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"][0])
    assert depth == 8 and colour in (2, 6) and not interlace, (depth, colour, interlace)
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks[b"IDAT"]))
    rows, before, stride = [], bytearray(width * step), width * step
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - step] if x >= step else 0
            b, c = before[x], before[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        before = line
    return step, rows


def ink(path):
    """The share of a screenshot's pixels that are not its background, and its colours."""
    step, rows = png_pixels(path)
    pixels = [row[i:i + 3] for row in rows[::4] for i in range(0, len(row), 3 * step)]
    background = max(set(pixels), key=pixels.count)
    return sum(p != background for p in pixels) / len(pixels), len(set(pixels))


class SvgTest(unittest.TestCase):
    def test_a_chart_keeps_its_drawing_and_loses_scripts_links_and_shared_ids(self):
        with tempfile.TemporaryDirectory() as tmp:
            chart = Path(tmp) / "c.svg"
            chart.write_text(
                '<?xml version="1.0"?>\n<!DOCTYPE svg>\n<svg xmlns="http://www.w3.org/2000/svg"'
                ' xmlns:xlink="http://www.w3.org/1999/xlink" onload="alert(1)">\n'
                "<script type='text/javascript' xlink:href='http://example.org/a.js'></script>"
                "<script>alert(2)</script><defs><path id='gpPt1' d='M0,0'/></defs>"
                "<use xlink:href='#gpPt1' x='1'/><a href=\"https://example.org\">x</a>"
                "<image href='file:///etc/passwd'/><rect fill='url(#gpPt1)' onclick='f()'/>"
                "<foreignObject><div>html</div></foreignObject></svg>\n")
            svg = report.inline_svg(chart, "c0-")
        self.assertTrue(svg.startswith("<svg"))
        for gone in ("<?xml", "DOCTYPE", "script", "alert", "onload", "onclick", "example.org",
                     "passwd", "foreignObject"):
            self.assertNotIn(gone, svg)
        for kept in ("id='c0-gpPt1'", "xlink:href='#c0-gpPt1'", "url(#c0-gpPt1)",
                     "xmlns=\"http://www.w3.org/2000/svg\""):
            self.assertIn(kept, svg)

    def test_no_chart_from_a_file_that_is_no_svg(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, text in (("cut.svg", "<svg><g>"), ("html.svg", "<html></html>")):
                with self.subTest(name):
                    (Path(tmp) / name).write_text(text)
                    self.assertIsNone(report.inline_svg(Path(tmp) / name, "x-"))
            self.assertIsNone(report.inline_svg(Path(tmp) / "missing.svg", "x-"))


class Pages(InTempDir):
    """An A/B sweep's and a sweep's report of fakes, from a directory whose name is markup."""

    SMALL = ["--sizes", "4..5", "--no-sentinel", "--no-kernel-marks"]

    def setUp(self):
        super().setUp()
        # A directory whose name is markup: the page shows it as text.
        self.odd = self.dir / 'bin <b>x & "q"'
        self.odd.mkdir()

    def ab_report(self):
        a = write_fake(self.odd, "a", support.STEADY_BODY)
        b = write_fake(self.odd, "b", support.STEADY_BODY.replace(
            "for i in range(labels)]", "for i in range(labels)]\ncells[3] = cells[3] * 5 // 4"))
        done = run_sweep("ab", "--a", a, "--b", b, "--out", self.out, *self.SMALL,
                         "--minutes", "0", "--max-visits", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"open {self.out / 'report.html'}", done.stderr)
        return self.out / "report.html", self.out / "ab.csv"

    def sweep_report(self):
        binary = write_fake(self.odd, "s", support.GOOD_BODY)
        done = run_sweep("--bin", binary, "--out", self.out, *self.SMALL, "--repeat", "3")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"wrote {self.out / 'report.html'}", done.stderr)
        return self.out / "report.html", self.out / "results.csv"

    def check_page(self, page, table_csv, words):
        text = page.read_text()
        with open(table_csv, newline="") as f:
            cells = list(csv.reader(f))
        self.assertEqual(table_of(text), cells)  # every cell of the CSV, in its order
        self.assertNotIn("<script", text.lower())
        self.assertNotIn("<b>x", text)
        self.assertIn("bin &lt;b&gt;x &amp; &quot;q&quot;", text)
        for word in words:
            self.assertIn(word, text)
        if shutil.which("gnuplot"):
            self.assertGreaterEqual(text.count("<svg"), 2)
        return text



class ReportTest(Pages, unittest.TestCase):
    def test_the_pages_of_an_ab_and_of_a_sweep(self):
        for name, make, words in (
                ("ab", self.ab_report, ["NewSearch: slower in 4 of 4 cells", "machine",
                                        "budget", "no time limit", "state: ", "SHA-256"]),
                ("sweep", self.sweep_report, ["NewSearch: cyclic ", "machine", "budget",
                                              "3 rounds",
                                              "runs disturbed"])):
            with self.subTest(name):
                shutil.rmtree(self.out, ignore_errors=True)
                page, table_csv = make()
                self.check_page(page, table_csv, words)


@unittest.skipUnless(CHROMIUM, "needs chromium (apt-get install chromium)")
class ChromiumReportTest(Pages, unittest.TestCase):
    """The pages as headless Chromium loads them (CTest runs this class apart, with
    --chromium, where chromium is installed)."""

    needs_chromium = True

    def test_chromium_loads_the_pages_quietly_with_every_cell_and_draws_them(self):
        # First, that a console message would be seen: a page that logs one.
        noisy = self.dir / "noisy.html"
        noisy.write_text("<!DOCTYPE html><p>x</p><script>console.error('seen')</script>")
        self.assertTrue(any("seen" in line for line in chromium(noisy, "--dump-dom")[1]))
        for name, make in (("ab", self.ab_report), ("sweep", self.sweep_report)):
            with self.subTest(name):
                shutil.rmtree(self.out, ignore_errors=True)
                page, table_csv = make()
                dom, console = chromium(page, "--dump-dom")
                self.assertEqual(console, [])
                with open(table_csv, newline="") as f:
                    self.assertEqual(table_of(dom), list(csv.reader(f)))
                shot = Path(SHOTS) / f"report-{name}.png" if SHOTS else self.dir / "shot.png"
                _, console = chromium(page, "--window-size=1024,1280", f"--screenshot={shot}")
                self.assertEqual(console, [])
                share, colours = ink(shot)
                self.assertGreater(share, 0.02, "the screenshot is blank")
                self.assertGreater(colours, 4)



CHROMIUM_RUN = False  # from --chromium: run the tests that need chromium, and only those


def load_tests(loader, tests, pattern):
    return support.chosen_tests(loader, globals(), "needs_chromium", CHROMIUM_RUN)


def main():
    global CHROMIUM_RUN
    parser = argparse.ArgumentParser()
    parser.add_argument("--chromium", action="store_true")
    args, rest = parser.parse_known_args()
    CHROMIUM_RUN = args.chromium
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
