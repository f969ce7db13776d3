#!/usr/bin/env python3
"""Builds the benchmark inputs under DIR (default /tmp/larkspur-bench):
  tree/   about 14,000 real files (~280 MB) copied from /usr/share, no links
  scan/   200,000 files in nested folders, 600 of them sparse and above 50 MiB
"""
import os, shutil, sys

out = sys.argv[1] if len(sys.argv) > 1 else "/tmp/larkspur-bench"
tree = os.path.join(out, "tree")
if not os.path.isdir(tree):
    files = size = 0
    for top in sorted(os.listdir("/usr/share")):
        src = os.path.join("/usr/share", top)
        if not os.path.isdir(src) or os.path.islink(src):
            continue
        for root, dirs, names in os.walk(src):
            dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(root, d))]
            for n in names:
                p = os.path.join(root, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                dst = os.path.join(tree, os.path.relpath(p, "/usr/share"))
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copyfile(p, dst)
                files += 1
                size += os.path.getsize(p)
                if files >= 14000 and size >= 280 << 20:
                    break
            if files >= 14000 and size >= 280 << 20:
                break
        if files >= 14000 and size >= 280 << 20:
            break
    print(f"tree: {files} files, {size >> 20} MB")

scan = os.path.join(out, "scan")
if not os.path.isdir(scan):
    n = 0
    for a in range(20):
        for b in range(100):
            d = os.path.join(scan, f"d{a:02}", f"e{b:03}")
            os.makedirs(d)
            for c in range(100):
                p = os.path.join(d, f"f{c:03}.bin")
                with open(p, "wb") as f:
                    if n % 333 == 0:
                        f.truncate((50 << 20) + n)
                n += 1
    print(f"scan: {n} files")
