#!/usr/bin/env python3
"""scripts/check_layers.py on copies of the tree made wrong on purpose: each
case changes one thing and names the offences the check must print, no more
and no fewer.

    test_check_layers.py SOURCE_DIR
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_DIR = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]).resolve()
SCRIPT = SOURCE_DIR / "scripts" / "check_layers.py"
OFFENCE_RE = re.compile(r"^([^:]+):(\d+): (.*)$")


def copy_tree(dst: Path) -> None:
    """The tree without its build trees, virtual environments and VCS data."""
    def ignore(directory: str, names: list[str]) -> set[str]:
        skipped = {n for n in names if n.startswith(".") or n == "__pycache__"}
        here = Path(directory)
        skipped |= {n for n in names if (here / n / "CMakeCache.txt").exists()}
        if here == SOURCE_DIR:
            skipped.add("build")
        return skipped
    shutil.copytree(SOURCE_DIR, dst, ignore=ignore, dirs_exist_ok=True)


@dataclass
class Case:
    name: str
    # (file, text): text appended as the file's last line (a new file is made)
    append: list[tuple[str, str]] = field(default_factory=list)
    # (file, old, new): the first old replaced by new
    replace: list[tuple[str, str, str]] = field(default_factory=list)
    # (file, rule): one offence each, at the appended line of that file when
    # it has one; every other line is unexpected
    offences: list[tuple[str, str]] = field(default_factory=list)
    # exit status; without one, 1 when the case names offences, else 0
    status: int | None = None


CASES = [
    Case("the tree as it is"),
    Case("a comment and a bare name of the own folder are no arrows",
         append=[("core/frame.cpp", '// #include "transport/transport.h"'),
                 ("core/frame.cpp", '#include "frame.h"')]),
    Case("upward include, which also closes a cycle",
         append=[("core/frame.cpp", '#include "transport/transport.h"')],
         offences=[("core/frame.cpp", "upward: core/ sits below transport/"),
                   ("core/frame.cpp", "include cycle core/ -> transport/ -> core/")]),
    Case("upward include by a relative path",
         append=[("core/frame.cpp", '#include "../transport/transport.h"')],
         offences=[("core/frame.cpp", "upward: core/ sits below transport/"),
                   ("core/frame.cpp", "include cycle core/ -> transport/ -> core/")]),
    Case("the public header reaching an internal one",
         append=[("include/dataplane.h", '#include "core/handle.h"')],
         offences=[("include/dataplane.h", "upward: include/ sits below core/"),
                   ("include/dataplane.h", "include cycle include/ -> core/ -> include/")]),
    Case("the role API reaching past the seam into a transport",
         append=[("api/roles.cpp", '#include "transport/nats/nats_internal.h"')],
         offences=[("api/roles.cpp", "api/ may include only core/, include/, interrupt/, transport/")]),
    Case("a folder below, but not one the row names",
         append=[("telemetry/tlm_sink.cpp", '#include "kernels/wire_convert.h"')],
         offences=[("telemetry/tlm_sink.cpp", "telemetry/ may include only core/, include/")]),
    Case("two folders the table lets include each other",
         replace=[("docs/architecture.md", "`kernels/`, `include/` |\n| `interrupt/`",
                   "`kernels/`, `transport/`, `include/` |\n| `interrupt/`")],
         append=[("core/frame.cpp", '#include "transport/transport.h"')],
         offences=[("docs/architecture.md", "the allowed arrows form a cycle: core/ -> transport/ -> core/"),
                   ("core/frame.cpp", "include cycle core/ -> transport/ -> core/")]),
    Case("a bare name of another folder",
         append=[("telemetry/tlm_sink.cpp", '#include "frame.h"')],
         offences=[("telemetry/tlm_sink.cpp", "does not resolve (looked in telemetry/, include/ and the root)")]),
    Case("a path to no file",
         append=[("wfm/wfm_sink.cpp", '#include "core/no_such_header.h"')],
         offences=[("wfm/wfm_sink.cpp", "does not resolve (looked in wfm/, include/ and the root)")]),
    Case("the NATS client's header outside the NATS transport",
         append=[("transport/shm/shm_writer.cpp", "#include <nats/nats.h>")],
         offences=[("transport/shm/shm_writer.cpp", "only transport/nats/ take <nats/...>")]),
    Case("a test including the extension's sources",
         append=[("tests/core/test_frame_parse.cpp", '#include "python/src/roles_handle.h"')],
         offences=[("tests/core/test_frame_parse.cpp", "tests/ may not include python/src/")]),
    Case("a benchmark taking the extension's folder as an include directory",
         append=[("bench/core/CMakeLists.txt",
                  "target_include_directories(bench_mean_power PRIVATE ${PROJECT_SOURCE_DIR}/python/src)")],
         offences=[("bench/core/CMakeLists.txt", "bench/ may not include python/src/")]),
    Case("a source in a folder without a row",
         append=[("rtltcp/server.cpp", '#include "dataplane.h"')],
         offences=[("rtltcp/server.cpp", "in no folder of docs/architecture.md's table: give its folder a row")]),
    Case("a part linking a part above it",
         append=[("core/CMakeLists.txt", "target_link_libraries(dp_core PRIVATE dp_transport_nats)")],
         offences=[("core/CMakeLists.txt", "upward: core/ sits below transport/nats/"),
                   ("core/CMakeLists.txt", "link cycle core/ -> transport/nats/ -> core/")]),
    Case("the role API linking a transport past the seam",
         append=[("api/CMakeLists.txt", "target_link_libraries(dp_api PRIVATE dp_transport_shm)")],
         offences=[("api/CMakeLists.txt", "api/ may include only core/, include/, interrupt/, transport/")]),
    Case("a kernel linking the role API, which links the kernels",
         append=[("kernels/CMakeLists.txt", "target_link_libraries(dp_kernels PRIVATE dp_api)")],
         offences=[("kernels/CMakeLists.txt", "link cycle kernels/ -> api/ -> core/ -> kernels/")]),
    Case("the NATS client linked outside the NATS transport",
         append=[("wfm/CMakeLists.txt", "target_link_libraries(dp_wfm PRIVATE PkgConfig::NATS)")],
         offences=[("wfm/CMakeLists.txt", "only transport/nats/ take <nats/...>")]),
    Case("no table to check against",
         replace=[("docs/architecture.md", "<!-- arrows: read by scripts/check_layers.py -->", "")],
         status=2),
]


def slug(text: str) -> str:
    return re.sub(r"\W+", "_", text)


def apply(case: Case, root: Path) -> dict[str, int]:
    """Makes the case's changes; the line number of each appended line."""
    appended: dict[str, int] = {}
    for rel, old, new in case.replace:
        path = root / rel
        text = path.read_text(encoding="utf-8")
        assert old in text, f"{rel} no longer holds {old!r}: update this case"
        path.write_text(text.replace(old, new, 1), encoding="utf-8")
    for rel, line in case.append:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        text = path.read_text(encoding="utf-8") if path.exists() else ""
        if text and not text.endswith("\n"):
            text += "\n"
        text += line + "\n"
        path.write_text(text, encoding="utf-8")
        appended[rel] = text.count("\n")
    return appended


def run(args: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True, timeout=120)


class BadTrees(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.work = Path(tempfile.mkdtemp(prefix="vantrel-layers-"))
        cls.pristine = cls.work / "pristine"
        copy_tree(cls.pristine)

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.work, ignore_errors=True)

    def check_case(self, case: Case) -> None:
        root = self.work / slug(case.name)
        shutil.copytree(self.pristine, root)
        appended = apply(case, root)
        result = run(["--root", str(root)])
        status = case.status if case.status is not None else (1 if case.offences else 0)
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        if case.status == 2:
            self.assertIn(os.path.join("docs", "architecture.md"), result.stderr)
            return
        got = []
        for line in result.stdout.splitlines():
            m = OFFENCE_RE.match(line)
            self.assertIsNotNone(m, f"not an offence line: {line}")
            got.append((m.group(1), int(m.group(2)), m.group(3)))
        unmatched = list(got)
        for rel, rule in case.offences:
            hit = next((g for g in unmatched if g[0] == rel and rule in g[2]
                        and (rel not in appended or g[1] == appended[rel] or rel.endswith(".md"))), None)
            self.assertIsNotNone(hit, f"no offence {rel}: ...{rule}\nin:\n{result.stdout}")
            unmatched.remove(hit)
        self.assertEqual(unmatched, [], "unexpected offences")


for number, case in enumerate(CASES):
    def test(self: BadTrees, case: Case = case) -> None:
        self.check_case(case)
    test.__doc__ = case.name
    setattr(BadTrees, f"test_{number:02d}_{slug(case.name)}", test)


class Graph(unittest.TestCase):
    def test_bare_names_are_found_by_file_name_and_a_cycle_shows(self) -> None:
        # The shape of a tree that included by bare names across folders.
        with tempfile.TemporaryDirectory(prefix="vantrel-layers-graph-") as tmp:
            root = Path(tmp)
            files = {
                "a/one.c": '#include "two.h"\n#include "one.h"\n',
                "a/one.h": "",
                "a/three.h": "",
                "b/two.h": '#include "three.h"\n#include "missing.h"\n',
            }
            for rel, text in files.items():
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                (root / rel).write_text(text, encoding="utf-8")
            result = run(["--graph", "--root", str(root), "--folders", "a,b"])
            self.assertEqual(result.returncode, 0, result.stderr)
            arrows = [" ".join(line.split()) for line in result.stdout.splitlines()]
            self.assertIn("a/ -> b/ 1 (1 by bare name)", arrows)
            self.assertIn("b/ -> a/ 1 (1 by bare name)", arrows)
            self.assertIn("(1 quoted includes found nowhere in the folders)", arrows)
            self.assertIn("include: a/ -> b/ -> a/", arrows)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
