#!/usr/bin/env python3
"""Tests of the sides of tools/sweep ab that name a git revision or a source tree: each is
built under the output's cache (never in the user's checkout) with the other side's compiler
and flags, a build made for the same commit and settings is taken again, what each side was
built from is recorded, a failed build stops the sweep before any run, and a revision's text
never reaches a shell or git's options. The repository is a throwaway one made in the test,
whose "build" copies a fake seekbench, so that a build takes a fraction of a second."""

import argparse
import json
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import sweep_support as support  # noqa: E402
from sweep_support import InTempDir, failed_with, run_sweep, write_fake  # noqa: E402
from seeksweep import builds  # noqa: E402
from seeksweep.machine import find_cmake_cache  # noqa: E402

# A project whose build copies fake.py to BUILD/seekbench, and writes the flags it was
# configured with beside it.
FAKE_PROJECT = """cmake_minimum_required(VERSION 3.20)
project(fake NONE)
set(CMAKE_CXX_FLAGS "-DFAKE_DEFAULT" CACHE STRING "flags of the fake's own")
file(WRITE ${CMAKE_BINARY_DIR}/flags.txt "${CMAKE_CXX_FLAGS}|${CMAKE_CXX_COMPILER}")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/seekbench
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/fake.py ${CMAKE_BINARY_DIR}/seekbench
  DEPENDS fake.py)
add_custom_target(seekbench ALL DEPENDS ${CMAKE_BINARY_DIR}/seekbench)
"""
# NewSearch (the fourth cell) 1.25 times slower than in STEADY_BODY.
SLOWER_BODY = support.STEADY_BODY.replace(
    "for i in range(labels)]", "for i in range(labels)]\ncells[3] = cells[3] * 5 // 4")


def git(repo, *args):
    return subprocess.run(["git", "-C", str(repo), *args], capture_output=True, text=True,
                          check=True).stdout


class RevisionTest(InTempDir, unittest.TestCase):
    SMALL = ["--sizes", "4", "--modes", "cyclic", "--no-sentinel", "--no-kernel-marks",
             "--minutes", "0", "--max-visits", "2", "--no-charts"]

    def setUp(self):
        super().setUp()
        self.repo = self.dir / "repo"
        self.repo.mkdir()
        git(self.repo, "init", "-q")
        git(self.repo, "config", "user.email", "t@example.org")
        git(self.repo, "config", "user.name", "t")
        (self.repo / "CMakeLists.txt").write_text(FAKE_PROJECT)
        self.commit_fake(support.STEADY_BODY, "steady")
        self.first = git(self.repo, "rev-parse", "HEAD").strip()
        self.commit_fake(SLOWER_BODY, "NewSearch slower")
        self.second = git(self.repo, "rev-parse", "HEAD").strip()

    def commit_fake(self, body, message, commit=True):
        # The fake's log of its calls lies outside the repository, which stays clean.
        fake = write_fake(self.dir, "fake-" + message.replace(" ", "-"), body)
        shutil.copy(fake, self.repo / "fake.py")
        if commit:
            git(self.repo, "add", "-A")
            git(self.repo, "commit", "-qm", message)

    def ab(self, *args, out=None):
        done = run_sweep("ab", *args, "--out", out or self.out, *self.SMALL, cwd=self.repo)
        self.assertNotIn("Traceback", done.stderr)
        return done

    def test_two_revisions_are_built_apart_recorded_and_built_once(self):
        done = self.ab("--a", "HEAD~1", "--b", "HEAD")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stderr, r"building A \(HEAD~1 at [0-9a-f]{12}\): \[100%\]")
        verdicts = {r["method"]: r["verdict"] for r in support.read_rows(self.out / "ab.csv")}
        self.assertEqual(verdicts["NewSearch"], "slower")
        self.assertEqual({v for m, v in verdicts.items() if m != "NewSearch"}, {"same"})
        record = json.loads((self.out / "run.json").read_text())
        summary = json.loads((self.out / "ab.json").read_text())
        for side, commit in (("a", self.first), ("b", self.second)):
            with self.subTest(side=side):
                for entry in (record["seekbench"][side], summary[side]):
                    self.assertEqual((entry["kind"], entry["commit"], entry["dirty"]),
                                     ("revision", commit, False))
                    self.assertFalse(entry["build_reused"])
                binary = Path(record["seekbench"][side]["path"])
                self.assertTrue(binary.is_relative_to((self.out / ".cache").resolve()))
                self.assertEqual(record["build"][side]["git_commit"], commit)
        self.assertIn(f"A = HEAD~1 at {self.first[:12]}, built as ", done.stdout)
        # The user's checkout: still on its branch, with nothing changed and nothing built.
        self.assertEqual(git(self.repo, "status", "--porcelain"), "")
        self.assertEqual(git(self.repo, "rev-parse", "HEAD").strip(), self.second)
        self.assertEqual(sorted(p.name for p in self.repo.iterdir()),
                         [".git", "CMakeLists.txt", "fake.py"])

        # Again, naming the commits otherwise: both builds are taken as they are.
        shutil.rmtree(self.out / "a")
        again = self.ab("--a", self.first, "--b", "master")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("configuring", again.stderr)
        self.assertEqual(again.stderr.count("the build made for this commit and these "
                                            "settings"), 2, again.stderr)
        record = json.loads((self.out / "run.json").read_text())
        self.assertTrue(all(record["seekbench"][s]["build_reused"] for s in "ab"))

        # A build whose binary was changed since is not taken.
        binary = Path(record["seekbench"]["a"]["path"])
        binary.write_text(binary.read_text() + "\n")
        third = self.ab("--a", self.first, "--b", "master")
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertRegex(third.stderr, r"configuring A ")
        self.assertRegex(third.stderr, r"B \(master at [0-9a-f]{12}\): the build made for")

    def test_the_working_tree_is_built_as_it_stands_and_said_changed(self):
        self.commit_fake(support.STEADY_BODY, "steady again", commit=False)
        done = self.ab("--a", "HEAD", "--b", ".")
        self.assertEqual(done.returncode, 0, done.stderr)
        verdicts = {r["method"]: r["verdict"] for r in support.read_rows(self.out / "ab.csv")}
        self.assertEqual(verdicts["NewSearch"], "faster")  # the tree undoes HEAD's slowdown
        sides = json.loads((self.out / "run.json").read_text())["seekbench"]
        b = sides["b"]
        self.assertEqual((b["kind"], b["commit"], b["dirty"]), ("tree", self.second, True))
        # Two sides built here are built alike: neither takes the other's settings.
        self.assertEqual((sides["a"]["cmake_settings"], b["cmake_settings"]), ({}, {}))
        self.assertEqual(Path(sides["a"]["build_dir"]).parent.name.rsplit("-", 1)[1],
                         Path(b["build_dir"]).parent.name.rsplit("-", 1)[1])
        self.assertIn("with uncommitted changes", done.stdout)
        self.assertEqual(git(self.repo, "status", "--porcelain").split(), ["M", "fake.py"])
        self.assertFalse((self.repo / "build").exists())
        self.assertFalse((self.repo / "CMakeCache.txt").exists())

    def test_the_other_sides_compiler_and_flags_are_used(self):
        # B: a build directory of someone's, with its CMake cache.
        build = self.dir / "their-build"
        build.mkdir()
        shutil.copy(write_fake(self.dir, "theirs", support.STEADY_BODY), build / "seekbench")
        compiler = shutil.which("c++") or "/usr/bin/c++"
        cache = (f"CMAKE_CXX_COMPILER:FILEPATH={compiler}\nCMAKE_BUILD_TYPE:STRING=Release\n"
                 "CMAKE_CXX_FLAGS:STRING=-march=x86-64-v2 -DTHEIRS\n")
        (build / "CMakeCache.txt").write_text(cache)
        done = self.ab("--a", "HEAD~1", "--b", str(build))
        self.assertEqual(done.returncode, 0, done.stderr)
        a = json.loads((self.out / "run.json").read_text())["seekbench"]["a"]
        self.assertEqual(a["cmake_settings"], {"CMAKE_CXX_COMPILER": compiler,
                                               "CMAKE_CXX_FLAGS": "-march=x86-64-v2 -DTHEIRS"})
        self.assertEqual((Path(a["build_dir"]) / "flags.txt").read_text(),
                         f"-march=x86-64-v2 -DTHEIRS|{compiler}")
        # Other flags are another build, of the same commit.
        (build / "CMakeCache.txt").write_text(cache.replace("-DTHEIRS", "-DOTHER"))
        done = self.ab("--a", "HEAD~1", "--b", str(build))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("configuring A ", done.stderr)
        other = json.loads((self.out / "run.json").read_text())["seekbench"]["a"]
        self.assertNotEqual(other["build_dir"], a["build_dir"])
        # A Debug build on the other side is said; this side is built Release all the same.
        (build / "CMakeCache.txt").write_text(cache.replace("Release", "Debug"))
        done = self.ab("--a", "HEAD~1", "--b", str(build))
        self.assertIn("binary B is a Debug build; the other side is built as Release",
                      done.stderr)

    def test_a_build_that_fails_says_where_its_log_is_and_measures_nothing(self):
        (self.repo / "CMakeLists.txt").write_text(FAKE_PROJECT + 'message(FATAL_ERROR "this commit is broken")\n')
        git(self.repo, "commit", "-qam", "broken")
        fake = write_fake(self.dir, "b", support.STEADY_BODY)
        done = self.ab("--a", "HEAD", "--b", str(fake))
        line = failed_with(self, done)
        self.assertRegex(line, r"^sweep: error: the build of A \(HEAD at [0-9a-f]{12}\) failed; "
                               r"its log is (/\S+/build\.log)$")
        log = Path(line.rsplit(" ", 1)[1])
        self.assertIn("this commit is broken", log.read_text())
        self.assertFalse((self.out / "run.json").exists())
        self.assertFalse((self.out / "ab.csv").exists())
        self.assertEqual(support.fake_calls(fake), [], "B was run")

    def test_kill_9_of_the_tool_ends_the_build_it_started(self):
        # A commit whose configuring never ends: a process of it writes its pid and waits.
        pidfile = self.dir / "configure.pid"
        (self.repo / "CMakeLists.txt").write_text(
            FAKE_PROJECT + f'execute_process(COMMAND sh -c "echo $$ > {pidfile}; exec sleep 300")\n')
        git(self.repo, "commit", "-qam", "slow to configure")
        fake = write_fake(self.dir, "b", support.STEADY_BODY)
        tool = subprocess.Popen([sys.executable, str(support.SWEEP), "ab", "--a", "HEAD", "--b",
                                 str(fake), "--out", str(self.out), *self.SMALL], cwd=self.repo,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not (pidfile.exists() and pidfile.read_text().strip()):
            if time.monotonic() > deadline or tool.poll() is not None:
                tool.kill()
                self.fail(f"the build never started: {tool.communicate()}")
            time.sleep(0.05)
        tool.kill()
        tool.communicate(timeout=60)
        support.assert_gone(self, int(pidfile.read_text()), "the build's configuring")

    def test_a_revision_is_never_an_option_nor_a_shell_word(self):
        fake = write_fake(self.dir, "b", support.STEADY_BODY)
        canary = self.dir / "pwned"
        for text in (f"$(touch {canary})", f"HEAD;touch {canary}", "--output=x", "-h",
                     "HEAD^{tree}", "no-such-branch", f"`touch {canary}`", "HEAD\nmaster", ""):
            with self.subTest(text=text):
                done = self.ab(f"--a={text}", "--b", str(fake))
                line = failed_with(self, done)
                self.assertIn("no such file or directory, and no commit of the git checkout",
                              line)
                self.assertFalse(canary.exists())
                self.assertFalse((self.out / "run.json").exists())
        self.assertEqual(support.fake_calls(fake), [])

    def test_a_missing_path_is_said_missing(self):
        fake = write_fake(self.dir, "b", support.STEADY_BODY)
        done = run_sweep("ab", "--a", "no/such/binary", "--b", fake, "--out", self.out,
                         *self.SMALL, cwd=self.dir)
        self.assertIn("'no/such/binary': no such file or directory", failed_with(self, done))


class SettingsLinesTest(unittest.TestCase):
    SIDES = {"a": {"given": "main", "kind": "revision"}, "b": {"path": "build/seekbench"}}
    GCC = {"git_commit": "1" * 40, "git_changes": False, "compiler_version": "g++ 12.2",
           "CMAKE_BUILD_TYPE": "Release", "compile_flags": "-O2"}

    def test_the_two_builds_in_columns_when_they_differ(self):
        cases = [
            ("same settings, other commits", {**self.GCC, "git_commit": "2" * 40}, None),
            ("other compiler", {**self.GCC, "compiler_version": "clang 14"}, "compiler"),
            ("other flags", {**self.GCC, "compile_flags": "-O3"}, "flags"),
            ("other type", {**self.GCC, "CMAKE_BUILD_TYPE": "Debug"}, "build type"),
        ]
        for name, b, differs in cases:
            with self.subTest(name):
                lines = builds.settings_lines(self.SIDES, {"a": self.GCC, "b": b})
                if differs is None:
                    self.assertEqual(lines, [])
                    continue
                marked = [line.split()[1] if line.startswith("*") else None for line in lines]
                self.assertIn(differs.split()[0], marked, lines)
                row = next(line for line in lines if line[2:].startswith(differs))
                self.assertIn(str(self.GCC[{"compiler": "compiler_version", "flags":
                                            "compile_flags", "build type":
                                            "CMAKE_BUILD_TYPE"}[differs]]), row)
                self.assertIn("main", lines[2])
                self.assertIn("build/seekbench", lines[2])


    def test_long_flags_wrap_within_their_column(self):
        flags = " ".join(f"-Wflag-number-{n}" for n in range(12))
        lines = builds.settings_lines(self.SIDES, {"a": {**self.GCC, "compile_flags": flags},
                                                   "b": {**self.GCC, "compile_flags": "-O3"}})
        self.assertLessEqual(max(len(line) for line in lines), 100, lines)
        start = next(n for n, line in enumerate(lines) if line.startswith("* flags"))
        shown = " ".join(line[2 + len("build type") + 2:].split("  ")[0] for line in lines[start:])
        self.assertEqual(shown.split(), flags.split())
        self.assertIn("-O3", lines[start])

class RealRevisionTest(InTempDir, unittest.TestCase):
    """One real build: HEAD of this checkout, built by ab with the compiler and flags of the
    binary the tests run, against that binary."""

    def test_head_is_built_in_release_with_the_other_binarys_settings(self):
        binary = support.real_binary()
        if find_cmake_cache(binary.resolve()) is None:
            self.skipTest(f"needs a binary in a CMake build directory, not {binary}")
        if subprocess.run(["git", "-C", str(support.ROOT), "rev-parse", "HEAD"],
                          capture_output=True).returncode != 0:
            self.skipTest("needs a git checkout of seekbench")
        done = run_sweep("ab", "--a", "HEAD", "--b", binary, "--out", self.out, "--sizes", "4",
                         "--modes", "cyclic", "--no-sentinel", "--no-kernel-marks", "--minutes",
                         "0", "--max-visits", "1", "--no-charts", cwd=support.ROOT, timeout=900)
        # The checkout of HEAD is a worktree of the repository's: dropped again after the test.
        for source in self.out.glob(f"{builds.CACHE_DIR}/*/src"):
            self.addCleanup(git, support.ROOT, "worktree", "remove", "--force", str(source))
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        record = json.loads((self.out / "run.json").read_text())
        a = record["seekbench"]["a"]
        self.assertEqual((a["kind"], a["commit"]),
                         ("revision", git(support.ROOT, "rev-parse", "HEAD").strip()))
        theirs = builds.cache_entries(binary)
        self.assertEqual(a["cmake_settings"].get("CMAKE_CXX_COMPILER"),
                         theirs.get("CMAKE_CXX_COMPILER"))
        self.assertEqual(a["cmake_settings"].get("CMAKE_CXX_FLAGS"),
                         theirs.get("CMAKE_CXX_FLAGS") or None)
        self.assertEqual(record["build"]["a"]["CMAKE_BUILD_TYPE"], "Release")
        self.assertEqual(record["build"]["a"]["compiler_version"],
                         record["build"]["b"]["compiler_version"])
        # A build made with -Werror (SEEKBENCH_WERROR) compiles with one flag more than the
        # tool's build of HEAD, which lends no such switch, and is rightly said to differ.
        if ((theirs.get("CMAKE_BUILD_TYPE") or "").upper() == "RELEASE"
                and (theirs.get("SEEKBENCH_WERROR") or "OFF").upper() in ("OFF", "0", "FALSE")):
            self.assertNotIn("built differently", done.stdout)
        # HEAD was checked out into a worktree under the output, not in the user's tree.
        self.assertIn(str(Path(a["build_dir"]).parent / "src"),
                      git(support.ROOT, "worktree", "list"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", type=Path)
    args, rest = parser.parse_known_args()
    support.use_binary(args.bin)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
