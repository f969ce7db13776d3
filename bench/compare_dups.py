#!/usr/bin/env python3
"""Checks that duplicate finders report the same duplicate sets.

    compare_dups.py ROOT NAME=FILE [NAME=FILE ...]

Each FILE holds one program's output in the common one-path-per-line form,
sets separated by blank lines; relative paths are taken against the current
folder. Sets of empty files are set aside because some finders skip empty
files unless asked. Exits 1 when any program's sets differ from the first's.
"""
import os
import sys


def read_sets(path):
    sets, current = [], []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                if current:
                    sets.append(current)
                current = []
                continue
            current.append(os.path.abspath(line))
    if current:
        sets.append(current)
    return {frozenset(s) for s in sets if len(s) > 1 and os.path.getsize(s[0]) > 0}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    results = []
    for arg in sys.argv[2:]:
        name, _, path = arg.partition("=")
        results.append((name, read_sets(path)))
    base_name, base = results[0]
    files = sum(len(s) for s in base)
    print(f"{base_name}: {len(base)} sets of non-empty files, {files} files")
    ok = True
    for name, sets in results[1:]:
        if sets == base:
            print(f"{name}: same sets")
            continue
        ok = False
        print(f"{name}: DIFFERENT ({len(sets - base)} sets only here, "
              f"{len(base - sets)} only in {base_name})")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
