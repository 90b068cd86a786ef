#!/usr/bin/env python3
"""Generates the C++ tables of the message catalogue and the rights catalogue.

The catalogue's texts are kept as Markdown tables in src/data/messages/catalogue.md (one
table per message unit or rights unit, plus the table of the order in which the units
register). This script reads that file and writes two C++ sources:

  src/data/messages/generated/catalogue_messages.cpp   message units, in registration order
  src/data/messages/generated/catalogue_rights.cpp     rights units, in registration order

The generated files are checked in: the build never runs this script. Run it again only
when the tables change:

  python3 tools/gen_catalogue/gen_catalogue.py [<catalogue.md>] [--out <repo root>] [--check]

--check compares the generated text with the files on disk and fails when they differ; the
test suite runs it (test gen_catalogue_check), so the tables and the sources stay in step.

Input shapes it understands:
  * the unit order table, whose header row starts "| Order | Message unit";
  * the line "Units without an event-log routine: `A`, `B`." naming message units that
    have no event-log routine;
  * a message unit: a line starting "`VqXxxMessages` (module 0xN)" followed by a table
    "| Code | Text |"; a code is decimal or 0x-hex, or a numbered range
    "0xA to 0xB" whose text column reads '"Text %d" with the number (code minus 0xBASE, ...)';
    a text is one or more double-quoted pieces that are joined ("\\r\\n" and "\\"" escapes);
  * a rights unit: a line starting "`VqXxxRights`:" followed by a table
    "| Right ID | Name | Description |"; a description reading "same as the name" repeats
    the name.
"""

from __future__ import annotations

import argparse
import os
import re
import sys

UNIT_MESSAGES_RE = re.compile(r"^`(Vq\w+Messages)` \(module (0x[0-9A-Fa-f]+)\)")
UNIT_RIGHTS_RE = re.compile(r"^`(Vq\w+Rights)`:")
PIECE_RE = re.compile(r'"((?:[^"\\]|\\.)*)"')
RANGE_RE = re.compile(r"^(0x[0-9A-Fa-f]+) to (0x[0-9A-Fa-f]+)$")
RANGE_BASE_RE = re.compile(r"code minus (0x[0-9A-Fa-f]+)")


class CatalogueError(Exception):
    pass


def split_row(line: str) -> list[str]:
    """Cells of a Markdown table row; pipes inside double quotes do not split."""
    cells, cur, in_quote, escaped = [], [], False, False
    body = line.strip()
    if not (body.startswith("|") and body.endswith("|")):
        raise CatalogueError(f"not a table row: {line!r}")
    for ch in body[1:-1]:
        if escaped:
            cur.append(ch)
            escaped = False
            continue
        if ch == "\\" and in_quote:
            cur.append(ch)
            escaped = True
            continue
        if ch == '"':
            in_quote = not in_quote
        if ch == "|" and not in_quote:
            cells.append("".join(cur).strip())
            cur = []
            continue
        cur.append(ch)
    cells.append("".join(cur).strip())
    return cells


def unescape(piece: str) -> str:
    out, i = [], 0
    while i < len(piece):
        ch = piece[i]
        if ch == "\\":
            if i + 1 >= len(piece):
                raise CatalogueError(f"dangling backslash in {piece!r}")
            nxt = piece[i + 1]
            mapped = {"r": "\r", "n": "\n", '"': '"', "\\": "\\"}.get(nxt)
            if mapped is None:
                raise CatalogueError(f"unknown escape \\{nxt} in {piece!r}")
            out.append(mapped)
            i += 2
            continue
        out.append(ch)
        i += 1
    return "".join(out)


def quoted_text(cell: str) -> str:
    """Joins the quoted pieces of a cell; everything outside the quotes must be blank."""
    pieces = PIECE_RE.findall(cell)
    if not pieces:
        raise CatalogueError(f"no quoted text in {cell!r}")
    rest = PIECE_RE.sub("", cell).strip()
    if rest:
        raise CatalogueError(f"unexpected words beside the quoted text: {cell!r}")
    return "".join(unescape(p) for p in pieces)


def table_after(lines: list[str], start: int) -> tuple[list[list[str]], int]:
    """The rows of the first table at or after line `start` (header and rule dropped)."""
    i = start
    while i < len(lines) and not lines[i].startswith("|"):
        if UNIT_MESSAGES_RE.match(lines[i]) or UNIT_RIGHTS_RE.match(lines[i]):
            raise CatalogueError(f"unit heading without a table before line {i + 1}")
        i += 1
    rows = []
    header = split_row(lines[i])
    i += 1
    if i < len(lines) and re.match(r"^\|[-| ]+\|$", lines[i].strip()):
        i += 1
    while i < len(lines) and lines[i].startswith("|"):
        rows.append(split_row(lines[i]))
        i += 1
    return [header] + rows, i


def parse_code(text: str) -> int:
    text = text.strip()
    return int(text, 16) if text.lower().startswith("0x") else int(text, 10)


def parse_order(lines: list[str]):
    for i, line in enumerate(lines):
        if line.startswith("| Order | Message unit"):
            table, _ = table_after(lines, i)
            messages, rights = [], []
            for row in table[1:]:
                if len(row) != 5:
                    raise CatalogueError(f"order row with {len(row)} cells: {row}")
                if row[1]:
                    m = re.match(r"^`(\w+)`( \(registers nothing\))?$", row[1])
                    if not m:
                        raise CatalogueError(f"bad message unit cell {row[1]!r}")
                    module = None if row[2] == "-" else parse_code(row[2])
                    messages.append((int(row[0]), m.group(1), module, bool(m.group(2))))
                if row[4]:
                    m = re.match(r"^`(\w+)`( \(registers nothing\))?$", row[4])
                    if not m:
                        raise CatalogueError(f"bad rights unit cell {row[4]!r}")
                    rights.append((int(row[3]), m.group(1), bool(m.group(2))))
            messages.sort()
            rights.sort()
            return messages, rights
    raise CatalogueError("no unit order table found")


def parse_event_log_exceptions(text: str) -> set[str]:
    """Message units that have no event-log routine, from the line that names them."""
    m = re.search(r"^Units without an event-log routine: (.*)$", text, re.MULTILINE)
    if not m:
        raise CatalogueError("line naming the units without event-log routines not found")
    return set(re.findall(r"`(\w+)`", m.group(1)))


def parse_message_units(lines: list[str]):
    units = {}
    for i, line in enumerate(lines):
        m = UNIT_MESSAGES_RE.match(line)
        if not m:
            continue
        name, module = m.group(1), int(m.group(2), 16)
        table, _ = table_after(lines, i + 1)
        if [c.lower() for c in table[0]] != ["code", "text"]:
            raise CatalogueError(f"{name}: unexpected header {table[0]}")
        rows = []
        for row in table[1:]:
            if len(row) != 2:
                raise CatalogueError(f"{name}: row with {len(row)} cells: {row}")
            rng = RANGE_RE.match(row[0])
            if rng:
                first, last = int(rng.group(1), 16), int(rng.group(2), 16)
                base_m = RANGE_BASE_RE.search(row[1])
                pieces = PIECE_RE.findall(row[1])
                if not base_m or len(pieces) != 1:
                    raise CatalogueError(f"{name}: bad numbered range {row}")
                rows.append((first, last, int(base_m.group(1), 16), unescape(pieces[0])))
            else:
                code = parse_code(row[0])
                rows.append((code, code, 0, quoted_text(row[1])))
        for first, last, _, _ in rows:
            for code in (first, last):
                want = module if module else 0
                if (code >> 16) != want:
                    raise CatalogueError(f"{name}: code {code:#x} outside module {module:#x}")
        if name in units:
            raise CatalogueError(f"{name} listed twice")
        units[name] = (module, rows)
    return units


def parse_rights_units(lines: list[str]):
    units = {}
    for i, line in enumerate(lines):
        m = UNIT_RIGHTS_RE.match(line)
        if not m:
            continue
        name = m.group(1)
        table, _ = table_after(lines, i + 1)
        if [c.lower() for c in table[0]] != ["right id", "name", "description"]:
            raise CatalogueError(f"{name}: unexpected header {table[0]}")
        rows = []
        for row in table[1:]:
            if len(row) != 3:
                raise CatalogueError(f"{name}: row with {len(row)} cells: {row}")
            rid = row[0].strip("`")
            if not rid.startswith("AllAccess") or "`" in rid:
                raise CatalogueError(f"{name}: bad right ID {row[0]!r}")
            rname = quoted_text(row[1])
            if row[2] == "same as the name":
                desc = rname
            else:
                desc = quoted_text(row[2])
            rows.append((rid, rname, desc))
        if name in units:
            raise CatalogueError(f"{name} listed twice")
        units[name] = rows
    return units


def cpp_literal(text: str) -> str:
    out = ['"']
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            # Any other character as UTF-8 bytes in octal, so no hex escape can swallow a
            # following digit.
            out.extend(f"\\{b:03o}" for b in ch.encode("utf-8"))
    out.append('"')
    return "".join(out)


HEADER = """// Generated by tools/gen_catalogue/gen_catalogue.py from the catalogue's Markdown tables.
// Do not edit by hand: change the tables and run the script again.
"""


def ident(unit: str) -> str:
    return "k" + unit + "Rows"


def render_messages(order, units, no_event_log) -> tuple[str, int]:
    body = [HEADER, '#include "data/messages/catalogue_tables.h"\n', "namespace vq {", "namespace {", ""]
    total = 0
    entries = []
    for _, name, module, registers_nothing in order:
        if registers_nothing:
            if name in units:
                raise CatalogueError(f"{name} registers nothing but has a table")
            entries.append((name, -1, None, 0))
            continue
        if name not in units:
            raise CatalogueError(f"{name} has no table")
        umodule, rows = units[name]
        if umodule != module:
            raise CatalogueError(f"{name}: module {umodule:#x} differs from the order table's {module:#x}")
        body.append(f"// {name} (module {module:#x})")
        body.append(f"constexpr CatalogueMessageRow {ident(name)}[] = {{")
        for first, last, base, text in rows:
            first_s = str(first) if module == 0 else f"0x{first:X}"
            if first == last:
                body.append(f"    {{{first_s}, {first_s}, 0, {cpp_literal(text)}}},")
                total += 1
            else:
                body.append(f"    {{0x{first:X}, 0x{last:X}, 0x{base:X}, {cpp_literal(text)}}},")
                total += last - first + 1
        body.append("};")
        body.append("")
        entries.append((name, module, ident(name), len(rows)))
    unused = set(units) - {name for _, name, _, _ in order}
    if unused:
        raise CatalogueError(f"tables of units missing from the order table: {sorted(unused)}")
    body.append("}  // namespace")
    body.append("")
    body.append("const CatalogueMessageUnit kCatalogueMessageUnits[] = {")
    for name, module, rows_ident, _ in entries:
        has_event_log = name not in no_event_log
        mod = "-1" if module < 0 else f"0x{module:X}"
        rows = rows_ident if rows_ident else "nullptr"
        count = f"std::size({rows_ident})" if rows_ident else "0"
        body.append(f'    {{"{name}", {mod}, {rows}, {count}, {"true" if has_event_log else "false"}}},')
    body.append("};")
    body.append("const size_t kCatalogueMessageUnitCount = std::size(kCatalogueMessageUnits);")
    body.append(f"const size_t kCatalogueMessageCount = {total};")
    body.append("")
    body.append("}  // namespace vq")
    return "\n".join(body) + "\n", total


def render_rights(order, units) -> tuple[str, int]:
    body = [HEADER, '#include "data/rights/rights_catalogue.h"\n', "namespace vq {", "namespace {", ""]
    total = 0
    entries = []
    seen = set()
    for _, name, registers_nothing in order:
        if registers_nothing:
            if name in units:
                raise CatalogueError(f"{name} registers nothing but has a table")
            entries.append((name, None))
            continue
        if name not in units:
            raise CatalogueError(f"{name} has no table")
        body.append(f"// {name}")
        body.append(f"constexpr CatalogueRightRow {ident(name)}[] = {{")
        for rid, rname, desc in units[name]:
            if rid in seen:
                raise CatalogueError(f"right {rid} listed twice")
            seen.add(rid)
            body.append(f"    {{{cpp_literal(rid)}, {cpp_literal(rname)},")
            body.append(f"     {cpp_literal(desc)}}},")
            total += 1
        body.append("};")
        body.append("")
        entries.append((name, ident(name)))
    unused = set(units) - {name for _, name, _ in order}
    if unused:
        raise CatalogueError(f"tables of units missing from the order table: {sorted(unused)}")
    body.append("}  // namespace")
    body.append("")
    body.append("const CatalogueRightUnit kCatalogueRightUnits[] = {")
    for name, rows_ident in entries:
        rows = rows_ident if rows_ident else "nullptr"
        count = f"std::size({rows_ident})" if rows_ident else "0"
        body.append(f'    {{"{name}", {rows}, {count}}},')
    body.append("};")
    body.append("const size_t kCatalogueRightUnitCount = std::size(kCatalogueRightUnits);")
    body.append(f"const size_t kCatalogueRightCount = {total};")
    body.append("")
    body.append("}  // namespace vq")
    return "\n".join(body) + "\n", total


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    parser.add_argument("markdown", nargs="?",
                        default=os.path.join(root, "src/data/messages/catalogue.md"),
                        help="Markdown file holding the catalogue tables (default: this checkout's)")
    parser.add_argument("--out", default=root,
                        help="repository root to write into (default: this checkout)")
    parser.add_argument("--check", action="store_true",
                        help="only compare with the files on disk; exit 1 when they differ")
    args = parser.parse_args(argv)

    with open(args.markdown, encoding="utf-8") as f:
        text = f.read()
    lines = text.splitlines()
    try:
        msg_order, rights_order = parse_order(lines)
        no_event_log = parse_event_log_exceptions(text)
        msg_src, msg_total = render_messages(msg_order, parse_message_units(lines), no_event_log)
        rights_src, rights_total = render_rights(rights_order, parse_rights_units(lines))
    except CatalogueError as e:
        print(f"gen_catalogue: {e}", file=sys.stderr)
        return 2

    outputs = {
        os.path.join(args.out, "src/data/messages/generated/catalogue_messages.cpp"): msg_src,
        os.path.join(args.out, "src/data/messages/generated/catalogue_rights.cpp"): rights_src,
    }
    differ = False
    for path, content in outputs.items():
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if args.check:
            if old != content:
                print(f"gen_catalogue: {path} is out of date", file=sys.stderr)
                differ = True
            continue
        if old != content:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8", newline="\n") as f:
                f.write(content)
    print(f"messages: {msg_total} codes in {len(msg_order)} units; "
          f"rights: {rights_total} in {len(rights_order)} units")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
