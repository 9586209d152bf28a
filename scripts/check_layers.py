#!/usr/bin/env python3
"""Checks that the library's folders reach one another only along the allowed
arrows, which are the table in docs/architecture.md (this script keeps no copy).

    scripts/check_layers.py [--root DIR]
    scripts/check_layers.py --graph [--root DIR] [--folders F,F,...]

The check reads every C and C++ file's #include lines and every
CMakeLists.txt's target_link_libraries and prints one line per offence,
"file:line: what: rule"; exit status 1 when there is one, 0 when there is
none, 2 when the table cannot be read.

--graph prints the folder-level arrows actually found, with counts, and the
cycles among them. There a quoted name that is not where the compiler would
look is also searched by file name in the folders, so that a tree that
included by bare names shows its arrows too; --folders names the folders of a
tree that has no table.

Standard library only: it runs before anything is installed.
"""

from __future__ import annotations

import argparse
import os
import posixpath
import re
import sys
from collections import defaultdict
from dataclasses import dataclass, field
from pathlib import Path

TABLE_DOC = "docs/architecture.md"
TABLE_MARKER = "<!-- arrows: read by scripts/check_layers.py -->"
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx"}
# Every target sees the public headers: a quoted name not in the including
# file's folder is looked up there, then from the root, as the compiler does.
PUBLIC = "include"
# The part behind the public role API. Linking it is using the public API like
# any application, so a part that may include include/ may link it.
ROLE_API = "api"

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CMAKE_COMMAND_RE = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(((?:[^()]|\([^()]*\))*)\)")
CMAKE_KEYWORDS = {
    "STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "IMPORTED", "ALIAS", "GLOBAL",
    "EXCLUDE_FROM_ALL", "WITH_SOABI", "UNKNOWN", "PUBLIC", "PRIVATE", "LINK_PUBLIC",
    "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES", "SYSTEM", "BEFORE", "AFTER", "WIN32",
    "MACOSX_BUNDLE",
}
ROOT_VARIABLE_RE = re.compile(r"^\$\{(?:PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR|vantrel_SOURCE_DIR)\}/?")


class TableError(Exception):
    pass


@dataclass
class Rules:
    # library folder -> the folders it may include (besides itself)
    layers: dict[str, set[str]] = field(default_factory=dict)
    # folder held to one rule only -> the folders it may not include
    edges: dict[str, set[str]] = field(default_factory=dict)
    # a system header's first path component ("nats" of <nats/nats.h>) ->
    # the only folders that may take it
    system: dict[str, set[str]] = field(default_factory=dict)
    # folder -> line of its row in the document
    row_line: dict[str, int] = field(default_factory=dict)

    @property
    def folders(self) -> set[str]:
        return set(self.layers) | set(self.edges)


def backticked(cell: str) -> list[str]:
    return re.findall(r"`([^`]+)`", cell)


def folder_name(token: str) -> str:
    return token.strip().rstrip("/")


def system_key(header: str) -> str:
    return header.split("/", 1)[0]


def parse_table(text: str) -> Rules:
    lines = text.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if TABLE_MARKER in line) + 1
    except StopIteration:
        raise TableError(f"{TABLE_DOC}: no line with {TABLE_MARKER}") from None
    while start < len(lines) and not lines[start].strip():
        start += 1
    rows: list[tuple[int, list[str]]] = []
    for i in range(start, len(lines)):
        if not lines[i].lstrip().startswith("|"):
            break
        cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
        rows.append((i + 1, cells))
    if len(rows) < 3:
        raise TableError(f"{TABLE_DOC}:{start + 1}: no table after {TABLE_MARKER}")
    header = [c.lower() for c in rows[0][1]]
    if "folder" not in header or "may include" not in header:
        raise TableError(f"{TABLE_DOC}:{rows[0][0]}: the table needs the columns 'folder' and 'may include'")
    col_folder, col_may = header.index("folder"), header.index("may include")
    rules = Rules()
    for line, cells in rows[2:]:
        if len(cells) <= max(col_folder, col_may):
            raise TableError(f"{TABLE_DOC}:{line}: a row with too few cells")
        folders = [folder_name(t) for t in backticked(cells[col_folder])]
        if not folders:
            raise TableError(f"{TABLE_DOC}:{line}: a row without a `folder/`")
        may = cells[col_may]
        named = [t for t in backticked(may) if not t.startswith("<")]
        headers = [t.strip("<>") for t in backticked(may) if t.startswith("<")]
        for folder in folders:
            if folder in rules.row_line:
                raise TableError(f"{TABLE_DOC}:{line}: a second row for `{folder}/`")
            rules.row_line[folder] = line
            if may.lower().startswith("anything but"):
                rules.edges[folder] = {folder_name(t) for t in named}
            else:
                rules.layers[folder] = {folder_name(t) for t in named}
            for h in headers:
                rules.system.setdefault(system_key(h), set()).add(folder)
    for folder, allowed in list(rules.layers.items()) + list(rules.edges.items()):
        for other in allowed:
            if other not in rules.folders:
                raise TableError(f"{TABLE_DOC}:{rules.row_line[folder]}: `{other}/` has no row")
    return rules


def read_rules(root: Path) -> Rules:
    try:
        text = (root / TABLE_DOC).read_text(encoding="utf-8")
    except OSError as e:
        raise TableError(f"{TABLE_DOC}: {e.strerror}") from None
    return parse_table(text)


def folder_of(rel: str, folders: set[str]) -> str | None:
    best = None
    for f in folders:
        if (rel == f or rel.startswith(f + "/")) and (best is None or len(f) > len(best)):
            best = f
    return best


def is_build_tree(path: Path) -> bool:
    return (path / "CMakeCache.txt").exists()


def walk(root: Path, want) -> list[str]:
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        here = Path(dirpath)
        rel_dir = here.relative_to(root).as_posix()
        dirnames[:] = sorted(
            d for d in dirnames
            if not d.startswith(".") and d not in ("__pycache__", "node_modules")
            and not (rel_dir == "." and d == "build") and not is_build_tree(here / d))
        for name in sorted(filenames):
            if want(name):
                rel = (here / name).relative_to(root).as_posix()
                found.append(rel)
    return found


def includes(path: Path):
    """(line number, '<' or '"', name) of every #include line."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield number, m.group(1), m.group(2).strip()


class Resolver:
    def __init__(self, root: Path, sources: list[str], scanned: set[str], search_bare: bool):
        self.root = root
        self.search_bare = search_bare
        self.by_name: dict[str, list[str]] = defaultdict(list)
        for rel in sources:
            if folder_of(rel, scanned) is not None:
                self.by_name[posixpath.basename(rel)].append(rel)

    def resolve(self, rel: str, name: str) -> tuple[str | None, bool]:
        """The file a quoted include names, and whether only the search by
        file name found it."""
        for base in (posixpath.dirname(rel), PUBLIC, ""):
            candidate = posixpath.normpath(posixpath.join(base, name))
            if candidate == ".." or candidate.startswith("../"):
                continue
            if (self.root / candidate).is_file():
                return candidate, False
        # Configured from cmake/NAME.in into the public include directory.
        if "/" not in name and (self.root / "cmake" / (name + ".in")).is_file():
            return f"{PUBLIC}/{name}", False
        if self.search_bare:
            matches = self.by_name.get(posixpath.basename(name), [])
            if len(matches) == 1:
                return matches[0], True
        return None, False


@dataclass
class Arrow:
    examples: list[tuple[str, int, str]] = field(default_factory=list)  # (file, line, what)
    bare: int = 0


def reaches(rules: Rules, start: str, goal: str) -> bool:
    seen, todo = set(), [start]
    while todo:
        f = todo.pop()
        if f == goal:
            return True
        if f not in seen:
            seen.add(f)
            todo.extend(rules.layers.get(f, ()))
    return False


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """One cycle (first node repeated at the end) per strongly connected set of
    more than one folder; Tarjan's algorithm, recursion-free."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    groups: list[list[str]] = []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    f = stack.pop()
                    on_stack.discard(f)
                    group.append(f)
                    if f == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    found = []
    for group in groups:
        members = set(group)
        first = group[0]
        # The shortest way back to the first folder, inside the group.
        paths = {first: [first]}
        todo = [first]
        cycle = None
        while todo and cycle is None:
            nxt = []
            for f in todo:
                for g in sorted(graph.get(f, ())):
                    if g == first:
                        cycle = paths[f] + [first]
                        break
                    if g in members and g not in paths:
                        paths[g] = paths[f] + [g]
                        nxt.append(g)
                if cycle:
                    break
            todo = nxt
        found.append(cycle)
    return sorted(found)


def strip_cmake_comments(text: str) -> str:
    out = []
    for line in text.splitlines(keepends=True):
        in_string = False
        for i, ch in enumerate(line):
            if ch == '"' and (i == 0 or line[i - 1] != "\\"):
                in_string = not in_string
            elif ch == "#" and not in_string:
                line = line[:i] + ("\n" if line.endswith("\n") else "")
                break
        out.append(line)
    return "".join(out)


@dataclass
class CMakeFile:
    rel: str
    commands: list[tuple[str, int, list[str]]]  # (command, line, arguments)


def cmake_files(root: Path) -> list[CMakeFile]:
    found = []
    for rel in walk(root, lambda n: n == "CMakeLists.txt"):
        text = strip_cmake_comments((root / rel).read_text(encoding="utf-8", errors="replace"))
        commands = []
        for m in CMAKE_COMMAND_RE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            commands.append((m.group(1).lower(), line, m.group(2).replace('"', " ").split()))
        found.append(CMakeFile(rel, commands))
    return found


def cmake_path(cmake_dir: str, arg: str) -> str | None:
    """A source or directory argument as a path from the root; None for one
    that names a build-tree or outside place."""
    m = ROOT_VARIABLE_RE.match(arg)
    if m:
        rel = arg[m.end():]
    elif arg.startswith("${CMAKE_CURRENT_SOURCE_DIR}"):
        rel = posixpath.join(cmake_dir, arg[len("${CMAKE_CURRENT_SOURCE_DIR}"):].lstrip("/"))
    elif "$" in arg or arg.startswith("/"):
        return None
    else:
        rel = posixpath.join(cmake_dir, arg)
    rel = posixpath.normpath(rel)
    return None if rel.startswith("..") else rel


class Check:
    def __init__(self, root: Path, rules: Rules | None, folders: set[str], search_bare: bool):
        self.root = root
        self.rules = rules
        self.folders = folders
        self.layer_folders = set(rules.layers) if rules else set(folders)
        self.offences: list[tuple[str, int, str]] = []
        self.include_arrows: dict[tuple[str, str], Arrow] = defaultdict(Arrow)
        self.link_arrows: dict[tuple[str, str], Arrow] = defaultdict(Arrow)
        self.unresolved_in_graph = 0
        self.sources = walk(root, lambda n: Path(n).suffix in SOURCE_SUFFIXES)
        self.resolver = Resolver(root, self.sources, folders, search_bare)

    def offend(self, rel: str, line: int, what: str, rule: str) -> None:
        self.offences.append((rel, line, f"{rel}:{line}: {what}: {rule}"))

    def not_allowed(self, src: str, dst: str | None) -> str:
        assert self.rules is not None
        if dst is None:
            return f"reaches outside every folder of {TABLE_DOC}'s table"
        if reaches(self.rules, dst, src):
            return f"upward: {src}/ sits below {dst}/"
        allowed = ", ".join(f"{f}/" for f in sorted(self.rules.layers[src])) or "nothing"
        return f"{src}/ may include only {allowed}"

    def run_includes(self) -> None:
        rules = self.rules
        for rel in self.sources:
            folder = folder_of(rel, self.folders)
            if folder is None:
                if rules is not None:
                    self.offend(rel, 1, "the file", f"in no folder of {TABLE_DOC}'s table: give its folder a row")
                continue
            for line, quote, name in includes(self.root / rel):
                what = f'#include {"<" + name + ">" if quote == "<" else chr(34) + name + chr(34)}'
                if quote == "<":
                    key = system_key(name)
                    if rules and folder in rules.layers and key in rules.system and folder not in rules.system[key]:
                        takers = ", ".join(f"{f}/" for f in sorted(rules.system[key]))
                        self.offend(rel, line, what, f"only {takers} take <{key}/...>")
                    continue
                target, bare = self.resolver.resolve(rel, name)
                if rules and folder in rules.edges:
                    if target and folder_of(target, self.folders) in rules.edges[folder]:
                        self.offend(rel, line, what, f"{folder}/ may not include {folder_of(target, self.folders)}/")
                    continue
                if target is None:
                    if rules:
                        self.offend(rel, line, what,
                                    f"does not resolve (looked in {posixpath.dirname(rel)}/, {PUBLIC}/ and the root)")
                    else:
                        self.unresolved_in_graph += 1
                    continue
                dst = folder_of(target, self.folders)
                if dst == folder:
                    continue
                arrow = self.include_arrows[(folder, dst or "?")]
                arrow.examples.append((rel, line, what))
                arrow.bare += bare
                if rules and dst not in rules.layers[folder]:
                    self.offend(rel, line, what, self.not_allowed(folder, dst))

    def run_links(self) -> None:
        rules = self.rules
        files = cmake_files(self.root)
        target_folder: dict[str, str | None] = {}
        for cf in files:
            cmake_dir = posixpath.dirname(cf.rel)
            own = folder_of(cmake_dir, self.folders) if cmake_dir else None
            for command, _, args in cf.commands:
                if command not in ("add_library", "add_executable", "python_add_library") or not args:
                    continue
                folder = own
                if folder is None and cmake_dir:
                    for arg in args[1:]:
                        if arg.upper() in CMAKE_KEYWORDS:
                            continue
                        # Only its own sources: a target of bench/ that compiles
                        # a file of wfm/ is still bench's.
                        path = cmake_path(cmake_dir, arg)
                        if path and path.startswith(cmake_dir + "/"):
                            folder = folder_of(path, self.folders)
                            if folder:
                                break
                # The root's targets compose the parts; they belong to no folder.
                target_folder[args[0]] = folder
        for cf in files:
            cmake_dir = posixpath.dirname(cf.rel)
            for command, line, args in cf.commands:
                if command in ("target_include_directories", "include_directories") and rules:
                    self.check_include_dirs(cf.rel, cmake_dir, line, args)
                if command != "target_link_libraries" or len(args) < 2:
                    continue
                src = target_folder.get(args[0])
                if src is None or src not in self.layer_folders:
                    continue
                for dep in args[1:]:
                    if dep.upper() in CMAKE_KEYWORDS or "$" in dep:
                        continue
                    what = f"{args[0]} links {dep}"
                    if dep.startswith("PkgConfig::"):
                        key = dep.split("::", 1)[1].lower()
                        if rules and key in rules.system and src not in rules.system[key]:
                            takers = ", ".join(f"{f}/" for f in sorted(rules.system[key]))
                            self.offend(cf.rel, line, what, f"only {takers} take <{key}/...>")
                        continue
                    dst = target_folder.get(dep)
                    if dst is None or dst == src:
                        continue
                    self.link_arrows[(src, dst)].examples.append((cf.rel, line, what))
                    if rules is None or dst in rules.layers[src]:
                        continue
                    if dst.startswith(src + "/"):
                        continue  # a folder composes the parts of its own subfolders
                    if dst == ROLE_API and PUBLIC in rules.layers[src]:
                        continue
                    self.offend(cf.rel, line, what, self.not_allowed(src, dst))

    def check_include_dirs(self, rel: str, cmake_dir: str, line: int, args: list[str]) -> None:
        assert self.rules is not None
        src = folder_of(cmake_dir, self.folders)
        if src not in self.rules.edges:
            return
        for arg in args:
            path = cmake_path(cmake_dir, arg)
            dst = folder_of(path, self.folders) if path else None
            if dst in self.rules.edges[src]:
                self.offend(rel, line, f"include directory {arg}", f"{src}/ may not include {dst}/")

    def run_cycles(self, arrows: dict[tuple[str, str], Arrow], kind: str) -> list[list[str]]:
        graph: dict[str, set[str]] = defaultdict(set)
        for (a, b) in arrows:
            graph[a].add(b)
        found = cycles(graph)
        if self.rules is not None:
            for cycle in found:
                cycle = self.from_upward_edge(cycle)
                edges = [arrows[(cycle[i], cycle[i + 1])].examples[0] for i in range(len(cycle) - 1)]
                where = ", ".join(f"{f}:{n}" for f, n, _ in edges)
                first = edges[0]
                self.offences.append((first[0], first[1],
                                      f"{first[0]}:{first[1]}: {first[2]}: {kind} cycle "
                                      f"{' -> '.join(f + '/' for f in cycle)} ({where})"))
        return found

    def from_upward_edge(self, cycle: list[str]) -> list[str]:
        """The cycle turned to start with its first arrow against the table's
        direction, so that its line names the file that closed it."""
        assert self.rules is not None
        nodes = cycle[:-1]
        for i, a in enumerate(nodes):
            b = cycle[i + 1]
            if b not in self.rules.layers.get(a, ()) or reaches(self.rules, b, a):
                nodes = nodes[i:] + nodes[:i]
                break
        return nodes + nodes[:1]

    def run_table(self) -> None:
        assert self.rules is not None
        graph = {f: set(a) for f, a in self.rules.layers.items()}
        for cycle in cycles(graph):
            line = self.rules.row_line[cycle[0]]
            self.offences.append((TABLE_DOC, line,
                                  f"{TABLE_DOC}:{line}: the allowed arrows form a cycle: "
                                  f"{' -> '.join(f + '/' for f in cycle)}"))


def print_graph(check: Check, include_cycles, link_cycles) -> None:
    rules = check.rules

    def show(title: str, arrows: dict[tuple[str, str], Arrow]) -> None:
        print(title)
        for (a, b), arrow in sorted(arrows.items()):
            note = []
            if arrow.bare:
                note.append(f"{arrow.bare} by bare name")
            if rules is not None and b not in rules.layers.get(a, ()) and not (
                    title.startswith("links") and (b.startswith(a + "/") or (b == ROLE_API and PUBLIC in rules.layers[a]))):
                note.append("not allowed")
            print(f"  {a + '/':<16} -> {b + '/':<16} {len(arrow.examples):4d}"
                  + (f"   ({'; '.join(note)})" if note else ""))

    show("includes (folder -> folder, #include lines):", check.include_arrows)
    if check.unresolved_in_graph:
        print(f"  ({check.unresolved_in_graph} quoted includes found nowhere in the folders)")
    show("links (folder -> folder, target_link_libraries entries):", check.link_arrows)
    print("cycles:")
    for kind, found in (("include", include_cycles), ("link", link_cycles)):
        for cycle in found:
            print(f"  {kind}: {' -> '.join(f + '/' for f in cycle)}")
    if not include_cycles and not link_cycles:
        print("  none")
    if rules is not None and check.offences:
        print(f"{len(check.offences)} offences: run without --graph to list them")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parents[1],
                        help="the tree to check (default: this script's)")
    parser.add_argument("--graph", action="store_true", help="print the arrows found instead of checking")
    parser.add_argument("--folders", help="with --graph: the folders, comma-separated, for a tree without the table")
    args = parser.parse_args(argv)
    root = args.root.resolve()
    if args.folders and not args.graph:
        parser.error("--folders goes with --graph")

    rules = None
    if args.folders:
        folders = {folder_name(f) for f in args.folders.split(",") if f.strip()}
    else:
        try:
            rules = read_rules(root)
        except TableError as e:
            print(f"check_layers: {e}", file=sys.stderr)
            return 2
        folders = rules.folders

    check = Check(root, rules, folders, search_bare=args.graph)
    if rules is not None and not args.graph:
        check.run_table()
    check.run_includes()
    check.run_links()
    include_cycles = check.run_cycles(check.include_arrows, "include")
    link_cycles = check.run_cycles(check.link_arrows, "link")
    if args.graph:
        print_graph(check, include_cycles, link_cycles)
        return 0
    for _, _, text in sorted(check.offences):
        print(text)
    return 1 if check.offences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
