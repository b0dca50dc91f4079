#!/usr/bin/python3
"""bench/placement loops on made-up code: which branches make loops, where a loop is said to
start and end, and what is a fault."""

import sys
import unittest
from typing import Any

from script_module import load_script  # noqa: E402

placement = load_script("placement", "placement")


def code(base: int, lines: list[tuple[int, str, str]]) -> Any:
    """A function at base; each line is (offset, mnemonic, operands), a branch's or a call's
    target written "+0x40" (or "+0x1000 name" for a function of that name), turned into what
    objdump writes: "5040 <f+0x40>"."""
    ins = []
    for offset, mnemonic, operands in lines:
        if operands.startswith("+"):
            where, _, name = operands[1:].partition(" ")
            target = base + int(where, 16)
            operands = f"{target:x} <{name or 'f+0x' + where}>"
        ins.append((base + offset, mnemonic, operands))
    return placement.Code(base, ins)


# The shape of g++'s DpaHashSearch: the pass loop's head at +0x40, a jump into the loop over the
# lookups, whose top (+0x80, reached by jumps alone) reads the key, then its exit test; the call
# of dpa_find; the found flag's branch back to the top, and the absent block after it.
def rotated(top: int) -> list[tuple[int, str, str]]:
    return [
        (0x00, "push", "%rbx"),
        (0x10, "call", "+0x300 _ZN9seekbench9ticks_nowEv"),  # the trial loop's clock read
        (0x40, "mov", "0x34(%rsp),%eax"),
        (0x44, "test", "%eax,%eax"),
        (0x46, "je", "+0x200"),
        (0x48, "jmp", f"+{top + 0x10:x}"),
        (0x4a, "nop", ""),
        (top, "movslq", "0x10(%rax),%rax"),
        (top + 0x4, "add", "$0x4,%r15"),
        (top + 0xb, "cmp", "%r15,%r12"),
        (top + 0xe, "je", "+0x40"),
        (top + 0x10, "mov", "(%r15),%eax"),
        (top + 0x1e, "call", "+0x1000 _ZN9seekbench8dpa_findEPKNS_7DpaHashEj"),
        (top + 0x23, "test", "%dl,%dl"),
        (top + 0x25, "jne", f"+{top:x}"),
        (top + 0x27, "mov", "%r14,%rax"),
        (top + 0x2a, "jmp", f"+{top:x}"),
        (top + 0x2c, "nop", ""),
        (0x200, "jmp", "+0x10"),  # the trial loop's back edge, holding the clock call
        (0x202, "ret", ""),
    ]


class LoopsFound(unittest.TestCase):
    def test_a_rotated_loop_is_found_from_its_top_to_its_last_block_in_one_piece(self) -> None:
        loops = placement.loops_of(code(0x5000, rotated(0x80)))
        spans = [(loop.start - 0x5000, loop.length) for loop in loops]
        # the pass loop from its head to the padding (which never runs) before the aligned top,
        # the loop over the lookups from its top (+0x80) to the end of its absent block; the
        # trial loop, which calls the clock, is left out
        self.assertEqual(spans, [(0x40, 0xa), (0x80, 0x2c)])

    def test_a_branch_back_to_a_block_that_does_not_dominate_it_is_no_loop(self) -> None:
        # +0x20 is entered from +0x08 and from +0x30; the branch at +0x30 goes back to it, but
        # +0x20 does not dominate +0x30, which is reached from +0x08 alone: a join, as the
        # found block that g++'s unrolled std::find branches back to, not a loop
        c = code(0x7000, [
            (0x00, "test", "%r15,%r15"),
            (0x03, "je", "+0x30"),
            (0x08, "cmp", "0x10(%rax),%ecx"),
            (0x0b, "jne", "+0x40"),
            (0x20, "add", "%rax,%r14"),
            (0x23, "ret", ""),
            (0x30, "cmp", "0x10(%rax),%ecx"),
            (0x33, "je", "+0x20"),
            (0x35, "ret", ""),
            (0x40, "ret", ""),
        ])
        self.assertEqual(placement.loops_of(c), [])

    def test_aarch64_branches_make_loops_too(self) -> None:
        c = code(0x4000, [
            (0x00, "ldr", "w1, [x0]"),
            (0x04, "cmp", "w1, w2"),
            (0x08, "b.ne", "+0x0"),
            (0x0c, "ret", ""),
        ])
        self.assertEqual([(x.start, x.length) for x in placement.loops_of(c)], [(0x4000, 0xc)])


class NoOpsInLoops(unittest.TestCase):
    def test_the_padding_a_loop_falls_into_is_counted_and_the_padding_after_a_jump_is_not(self
                                                                                        ) -> None:
        # a loop whose head tests for the end and falls into padding before its aligned body,
        # then jumps back; the padding after that jump never runs
        def loop(padding: tuple[str, str], after_jump: tuple[str, str]) -> Any:
            return code(0x6000, [
                (0x00, "cmp", "%rsi,%rdi"),
                (0x03, "je", "+0x40"),
                (0x05, *padding),
                (0x10, "add", "$0x4,%rdi"),
                (0x14, "jmp", "+0x0"),
                (0x16, *after_jump),
                (0x40, "ret", ""),
            ])
        long_nop = ("data16", "cs nopw 0x0(%rax,%rax,1)")
        cases = [
            (long_nop, ("nop", ""), 11),
            (("xchg", "%ax,%ax"), long_nop, 11),
            (("nopl", "0x0(%rax,%rax,1)"), long_nop, 11),
            (("lea", "0x0(%rsi),%rsi"), long_nop, 0),  # work of the loop, not a no-op
        ]
        for padding, after_jump, expected in cases:
            with self.subTest(padding=padding):
                loops = placement.loops_of(loop(padding, after_jump))
                self.assertEqual([x.nop_bytes for x in loops], [expected])


class Faults(unittest.TestCase):
    def functions(self, top: int, extra: "list[tuple[int, str, str]] | None" = None
                  ) -> dict[str, Any]:
        lines = rotated(top) + (extra or [])
        return {"DpaHashSearch's trials": code(0x5000, sorted(lines))}

    def test_a_loop_across_one_line_more_than_it_needs_is_a_fault(self) -> None:
        cases: list[tuple[int, list[str]]] = [
            (0x80, []), (0xa0, ["DpaHashSearch's trials: loop at +0xa0, 44 bytes from 32"])]
        for top, expected in cases:
            with self.subTest(top=hex(top)):
                faults, _ = placement.loop_faults(self.functions(top))
                self.assertEqual([f[:len(e)] for f, e in zip(faults, expected)], expected)
                self.assertEqual(len(faults), len(expected))

    def test_a_conditional_move_in_dpahash_loop_is_a_fault_and_one_outside_is_not(self) -> None:
        inside = (0x80 + 0x26, "cmove", "%r13,%rax")
        outside = (0x201, "cmova", "%rax,%r15")
        for extra, faulty in (([inside], True), ([outside], False)):
            with self.subTest(extra=extra):
                faults, _ = placement.loop_faults(self.functions(0x80, extra))
                self.assertEqual(any("cmov" in f for f in faults), faulty)

    def test_a_padded_build_must_keep_its_loops_at_their_addresses(self) -> None:
        base = self.functions(0x80)
        for top, shifted in ((0x80, False), (0xc0, True)):
            with self.subTest(top=hex(top)):
                faults, _ = placement.loop_shifts(base, self.functions(top))
                self.assertEqual(bool(faults), shifted)


class SearchLoopOffsets(unittest.TestCase):
    # The rotated shape again, as a method whose search loop is placed at an offset: the pass
    # loop's head at +0x40 starts a line and holds the search loop, which alone is checked.
    def faults(self, top: int, offsets: "dict[str, int] | None") -> list[str]:
        functions = {"StdFindSearch's trials": code(0x7000, rotated(top))}
        return placement.loop_faults(functions, offsets)[0]

    def test_the_innermost_loop_must_start_where_its_method_places_it(self) -> None:
        cases = [
            (0x90, {"StdFindSearch": 16}, []),
            (0x80, {"StdFindSearch": 16}, ["StdFindSearch's trials: its search loop at +0x80 "
                                           "starts 0 bytes into its line, not 16"]),
            (0x88, {"StdFindSearch": 16}, ["StdFindSearch's trials: its search loop at +0x88 "
                                           "starts 8 bytes into its line, not 16"]),
            (0x80, {"LinearSearch": 16}, []),  # another method's rule
            (0x80, None, []),  # a build with no rule: clang++, aarch64
        ]
        for top, offsets, expected in cases:
            with self.subTest(top=hex(top), offsets=offsets):
                self.assertEqual(self.faults(top, offsets), expected)

    def test_only_the_search_loop_is_held_to_its_offset(self) -> None:
        loops = placement.loops_of(code(0x7000, rotated(0x90)))
        self.assertEqual([loop.start - 0x7000 for loop in placement.innermost(loops)], [0x90])
        self.assertEqual(len(loops), 2)

    def test_the_compiler_is_read_from_the_comment_section(self) -> None:
        gcc = b"GCC: (Debian 12.2.0-14+deb12u1) 12.2.0\0"
        cases = [
            (gcc, "g++"),
            (gcc + b"Debian clang version 14.0.6\0", "clang++"),  # clang's with the C library's
            (b"", ""),
            (b"Linker: LLD 14\0", ""),
        ]
        for comment, expected in cases:
            with self.subTest(comment=comment):
                self.assertEqual(placement.compiler_of(comment), expected)

    def test_the_comment_section_is_read_from_objdump_hex_dump(self) -> None:
        dump = ("\nbuild/seekbench:     file format elf64-x86-64\n\n"
                "Contents of section .comment:\n"
                " 0000 4743433a 20284465 6269616e 2031322e  GCC: (Debian 12.\n"
                " 0010 322e3029 00446562 69616e20 636c616e  2.0).Debian clan\n"
                " 0020 67207665 7273696f 6e00              g version.      \n")
        self.assertEqual(placement.section_bytes(dump),
                         b"GCC: (Debian 12.2.0)\0Debian clang version\0")
        self.assertEqual(placement.compiler_of(placement.section_bytes(dump)), "clang++")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
