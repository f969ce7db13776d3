#!/usr/bin/env python3
"""Checks `larkspur --duplicates --json` against rmlint -D and jdupes -r.

    compare_dupfolders.py LARKSPUR_JSON RMLINT_JSON JDUPES_TXT

Folder sets are compared with the duplicate_dir sets of rmlint's JSON output
(a set starts at each entry marked is_original; run it with -j, which wants
the same names in both folders, as larkspur does). Which copy of two copied
folders holds the nested sets each program lists is a matter of which copy
it keeps, so paths inside a copy are read as the same paths inside the
first copy (by name) before comparing. File sets are compared with
jdupes' sets (one path per line, blank line between sets) after the folder
sets are unfolded: every file of a folder copy joins the set of the same
file in the other copies, so a file inside a copied folder is in one set
with its twins, as jdupes lists it. Exits 1 on any difference.
"""
import json
import os
import sys


def load_json(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return json.load(f)


def rmlint_dirs(path):
    sets, current = [], None
    for e in load_json(path):
        if e.get("type") != "duplicate_dir":
            continue
        if e.get("is_original") or current is None:
            current = []
            sets.append(current)
        current.append(e["path"])
    return {frozenset(s) for s in sets if len(s) > 1}


def jdupes_files(path):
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
    return {frozenset(s) for s in sets if len(s) > 1}


class Union:
    def __init__(self):
        self.up = {}

    def find(self, x):
        self.up.setdefault(x, x)
        while self.up[x] != x:
            self.up[x] = self.up[self.up[x]]
            x = self.up[x]
        return x

    def join(self, a, b):
        self.up[self.find(a)] = self.find(b)


def files_under(folder):
    for dirpath, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(dirpath, n)
            if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) > 0:
                yield os.path.relpath(p, folder)


def larkspur_sets(path):
    doc = load_json(path)
    folders = {frozenset(c["path"] for c in s["copies"]) for s in doc["folders"]}
    u = Union()
    for s in doc["folders"]:
        copies = [c["path"] for c in s["copies"]]
        for rel in files_under(copies[0]):
            for other in copies[1:]:
                u.join(os.path.join(copies[0], rel), os.path.join(other, rel))
    for s in doc["files"]:
        copies = [c["path"] for c in s["copies"]]
        for other in copies[1:]:
            u.join(copies[0], other)
    groups = {}
    for p in list(u.up):
        groups.setdefault(u.find(p), set()).add(p)
    files = {frozenset(g) for g in groups.values() if len(g) > 1}
    return folders, files


def canonical(*collections):
    """Rewrites paths inside a listed copy to the first copy of its set."""
    u = Union()
    for sets in collections:
        for s in sets:
            first = min(s)
            for p in s:
                u.join(p, first)
    groups = {}
    for p in list(u.up):
        groups.setdefault(u.find(p), []).append(p)
    first_of = {p: min(g) for g in groups.values() for p in g}

    def canon(path):
        changed = True
        while changed:
            changed = False
            parts = path.split("/")
            for i in range(2, len(parts)):
                a = "/".join(parts[:i])
                if first_of.get(a, a) != a:
                    path = first_of[a] + path[len(a):]
                    changed = True
                    break
        return path

    return [{frozenset(canon(p) for p in s) for s in sets} for sets in collections]


def report(what, ours, theirs, peer):
    if ours == theirs:
        print(f"{what}: same {len(ours)} sets as {peer}")
        return True
    print(f"{what}: DIFFERENT from {peer}: {len(ours - theirs)} sets only in larkspur, "
          f"{len(theirs - ours)} only in {peer}")
    for s in list(ours - theirs)[:5]:
        print("  larkspur only:", sorted(s)[:4])
    for s in list(theirs - ours)[:5]:
        print(f"  {peer} only:", sorted(s)[:4])
    return False


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    folders, files = larkspur_sets(sys.argv[1])
    ours, theirs = canonical(folders, rmlint_dirs(sys.argv[2]))
    ok = report("folders", ours, theirs, "rmlint -D -j")
    ok &= report("files", files, jdupes_files(sys.argv[3]), "jdupes -r")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
