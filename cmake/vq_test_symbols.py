#!/usr/bin/env python3
"""Fails when two test files of one program define the same name with external linkage.

A layer's test files share one program, so a helper class or inline function that two files
define outside an anonymous namespace becomes one definition to the linker: the program keeps
one file's version and silently runs it in the other's tests. (Two plain functions of one name
already fail the link.) The debugging information says, for every function and variable the
object defines with external linkage, the file it was declared in; a name declared in the
object's own .cpp file and in another object's own .cpp file is such a clash. A unity build's
object holds several test files (its generated source includes each): all of them are its own,
and two of them defining one name already fail its compile.

Usage: vq_test_symbols.py <program name> <object files...>
"""
import os
import re
import subprocess
import sys

DIE = re.compile(r"^\s*<(\d+)><[0-9a-f]+>: Abbrev Number: \d+ \((DW_TAG_\w+)\)")
ATTR = re.compile(r"^\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$")
FILE_ENTRY = re.compile(r"^\s*(\d+)\s+\d+\s+(?:\(indirect line string, offset: 0x[0-9a-f]+\): )?(\S+)\s*$")


UNITY_INCLUDE = re.compile(r'^#include "(.+)"\s*$')


def own_sources(obj):
    """The .cpp files compiled into the object: its own, or those a unity source includes."""
    source = obj[: -len(".o")]
    if os.path.basename(os.path.dirname(source)) == "Unity" and os.path.exists(source):
        with open(source) as f:
            included = [m.group(1) for m in map(UNITY_INCLUDE.match, f) if m]
        return {os.path.basename(path) for path in included}
    return {os.path.basename(source)}


def own_file_indices(obj, sources):
    """The line table's file index of each of the object's own sources: index -> file name."""
    out = subprocess.run(["readelf", "--debug-dump=rawline", obj], capture_output=True,
                         text=True, check=True).stdout
    indices = {}
    in_table = False
    for line in out.splitlines():
        if "The File Name Table" in line:
            in_table = True
            continue
        if in_table:
            m = FILE_ENTRY.match(line)
            if m:
                name = os.path.basename(m.group(2))
                if name in sources:
                    indices[m.group(1)] = name
            elif line.strip() and not line.strip().startswith("Entry"):
                in_table = False
    return indices


def own_external_names(obj):
    own = own_file_indices(obj, own_sources(obj))
    out = subprocess.run(["readelf", "--debug-dump=info", "--dwarf-depth=2", obj], capture_output=True, text=True,
                         check=True).stdout
    names = {}
    tag = None
    attrs = {}

    def close():
        if tag in ("DW_TAG_subprogram", "DW_TAG_variable") and "DW_AT_external" in attrs:
            name = attrs.get("DW_AT_linkage_name") or attrs.get("DW_AT_name")
            source = own.get(attrs.get("DW_AT_decl_file"))
            if name and source:
                names[name] = f"{source}:{attrs.get('DW_AT_decl_line', '?')}"

    for line in out.splitlines():
        m = DIE.match(line)
        if m:
            close()
            tag, attrs = m.group(2), {}
            continue
        m = ATTR.match(line)
        if m and tag:
            value = m.group(2).strip()
            if "):" in value:  # (indirect string, offset: 0x..): name
                value = value.split("): ", 1)[1]
            attrs[m.group(1)] = value.split()[0] if m.group(1) != "DW_AT_name" else value
    close()
    return names


def cached_own_external_names(obj):
    """own_external_names, kept beside the object until it is compiled anew."""
    cache = obj + ".names"
    stamp = str(os.stat(obj).st_mtime_ns)
    try:
        with open(cache) as f:
            lines = f.read().splitlines()
        if lines and lines[0] == stamp:
            return dict(line.split("\t", 1) for line in lines[1:])
    except (OSError, ValueError):
        pass
    names = own_external_names(obj)
    with open(cache, "w") as f:
        f.write("\n".join([stamp] + [f"{n}\t{at}" for n, at in names.items()]) + "\n")
    return names


def main():
    program, objects = sys.argv[1], sys.argv[2:]
    seen = {}
    clashes = []
    for obj in objects:
        for name, at in cached_own_external_names(obj).items():
            if name in seen:
                clashes.append(f"  {name}: {seen[name]} and {at}")
            else:
                seen[name] = at
    if clashes:
        demangled = subprocess.run(["c++filt"], input="\n".join(clashes), capture_output=True,
                                   text=True).stdout
        sys.stderr.write(
            f"Test files of {program} define the same name outside an anonymous namespace:\n"
            f"{demangled}\nThe program would keep one definition and run it in both files' "
            "tests. Put each file's helpers in an anonymous namespace (shared ones go in "
            "tests/support/).\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
