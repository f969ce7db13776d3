#!/usr/bin/env python3
"""Extracts archives made by other programs with Larkspur's extraction and
compares each tree with what bsdtar (or, where bsdtar cannot, Python's
zipfile) extracts from the same archive.

The archives: the zip and tar data of Python's test suite (Debian package
libpython3.11-testsuite; tar files are gzipped here, files without a .zip
name are copied to one), and archives made here with Info-ZIP zip, 7zz,
Python's zipfile, bsdtar and GNU tar from one small tree.

Usage: corpus_test.py EXTRACT_TOOL   (internal/archiver/extract_tool.cpp)
With LARKSPUR_CORPUS_HUGE=1 it also extracts a zip holding a 5 GiB entry
(needs 5 GiB of free space and some minutes).
The programs come from scripts/deps. HOME is expected to point at a
scratch folder (CTest sets it).
"""

import gzip
import hashlib
import json
import lzma
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

PY_TESTS = "/usr/lib/python3.11/test"
STARTED = int(__import__("time").time()) - 1

# Expected differences between Larkspur's tree and the reference tree, in one
# place: (archive name or "*", what, why). "what" is one of
#   "links"       symbolic links of the reference are absent in Larkspur's tree
#   "specials"    devices and FIFOs of the reference are absent
#   "mtime-step"  modification times may differ by up to this many seconds
#   "names"       file names differ (both trees still hold the same contents)
#   "fails:TEXT"  Larkspur fails the archive with an error containing TEXT
#   "nothing"     Larkspur extracts nothing and reports no error
#   "reference:python"  Python's zipfile gives the reference, not bsdtar
#   "reference:unzip"   Info-ZIP unzip gives the reference
#   "reference:decompress"  the file decompressed by its own tool (gunzip...)
# Folders that no entry names (made on the way to one) get the time of the
# extraction in every tool; their times are not compared.
EXPECTED = [
    ("*", "links", "symbolic links are never created: one could point anywhere"),
    ("*", "specials", "devices, FIFOs and sockets are never created"),
    ("*", "mtime-step:1",
     "zip tools store times in steps of 2 s (MS-DOS), 1 s or 100 ns (NTFS); "
     "readers that pick different fields round differently"),
    ("zip_cp437_header.zip", "names",
     "a legacy name without the UTF-8 flag is read as GB18030 (meant for zips "
     "from Chinese Windows), where bsdtar reads CP437"),
    ("7zz-ppmd.zip", "fails:uses a compression method Larkspur cannot read (PPMd)",
     "PPMd is not decoded; each entry is reported"),
    ("recursion.tar.gz", "fails:the archive is damaged",
     "its first header is damaged: the archive fails (bsdtar reports an error too)"),
    ("cut.tar.gz", "fails:is damaged",
     "cut after 1,589 bytes: a partial extraction is never a success"),
    ("file-under-file.zip", "fails:could not be created",
     "a file \"a\" and then \"a/b.txt\": the second cannot be created and is named"),
    ("notes.txt.gz", "reference:decompress", "a single compressed file, not an archive"),
    ("notes.txt.xz", "reference:decompress", "a single compressed file, not an archive"),
    ("7zz-deflate64.zip", "reference:unzip",
     "neither bsdtar nor Python's zipfile reads Deflate64"),
    ("ziptestdata_exe_with_z64.zip", "reference:python",
     "bsdtar leaves out the entry named \"-\" that zip writes for its standard input"),
]


def expected(archive, what):
    base = os.path.basename(archive)
    for name, kind, _ in EXPECTED:
        if name in ("*", base) and (kind == what or kind.startswith(what + ":")):
            return kind
    return None


def run(cmd, cwd=None, check=True):
    r = subprocess.run(cmd, cwd=cwd, shell=isinstance(cmd, str),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd, r.stderr.decode(errors="replace")))
    return r


def make_tree(root):
    """The tree the generated archives are made from."""
    d = os.path.join(root, "tree")
    os.makedirs(os.path.join(d, "sub", "deeper"))
    os.makedirs(os.path.join(d, "empty folder"))
    os.makedirs(os.path.join(d, "中文目录"))

    def put(rel, data, mode=0o644, mtime=1600000000):
        p = os.path.join(d, rel)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        os.utime(p, (mtime, mtime))

    put("readme.txt", b"hello\n" * 100)
    put("empty.txt", b"")
    put("run.sh", b"#!/bin/sh\necho hi\n", 0o755)
    put(".hidden", b"dot file")
    put("with space.txt", b"space")
    put("ünïcödé.txt", "ünïcödé".encode())
    put("中文目录/文件.txt", "中文内容".encode())
    put("sub/deeper/random.bin", os.urandom(1 << 20), 0o600, 1500000000)
    put("sub/zeros.bin", bytes(3 << 20))
    os.link(os.path.join(d, "readme.txt"), os.path.join(d, "sub", "hardlink.txt"))
    os.symlink("../readme.txt", os.path.join(d, "sub", "symlink.txt"))
    with open(os.path.join(d, "sub", "sparse.img"), "wb") as f:
        f.truncate(20 << 20)
        f.seek(10 << 20)
        f.write(b"in the middle")
    for folder, t in (("sub/deeper", 1400000000), ("sub", 1300000000),
                      ("empty folder", 1200000000), ("中文目录", 1100000000)):
        os.utime(os.path.join(d, folder), (t, t))
    return d


def generate(work, tree):
    """Archives made by the usual tools; returns their paths."""
    out = os.path.join(work, "generated")
    os.makedirs(out)
    parent = os.path.dirname(tree)
    name = os.path.basename(tree)
    jobs = [
        ("infozip.zip", "zip -q -r -y %s %s"),
        ("infozip-stored.zip", "zip -q -r -y -0 %s %s"),
        ("infozip-streamed.zip", "zip -q -r -y -fz %s %s"),
        ("7zz-deflate.zip", "7zz a -tzip -snl %s %s"),
        ("7zz-deflate64.zip", "7zz a -tzip -mm=Deflate64 %s %s"),
        ("7zz-bzip2.zip", "7zz a -tzip -mm=BZip2 %s %s"),
        ("7zz-lzma.zip", "7zz a -tzip -mm=LZMA %s %s"),
        ("7zz-xz.zip", "7zz a -tzip -mm=XZ %s %s"),
        ("7zz-ppmd.zip", "7zz a -tzip -mm=PPMd %s %s"),
        ("bsdtar.zip", "bsdtar --format zip -cf %s %s"),
        ("bsdtar-ustar.tar.gz", "bsdtar --format ustar -czf %s %s"),
        ("bsdtar-pax.tar.gz", "bsdtar --format pax -czf %s %s"),
        ("bsdtar-gnutar.tar.gz", "bsdtar --format gnutar -czf %s %s"),
        ("gnutar-gnu.tar.gz", "tar --format=gnu --sparse -czf %s %s"),
        ("gnutar-oldgnu.tar.gz", "tar --format=oldgnu --sparse -czf %s %s"),
        ("gnutar-pax.tar.gz", "tar --format=pax --sparse -czf %s %s"),
        ("gnutar-ustar.tar.gz", "tar --format=ustar -czf %s %s"),
        ("gnutar-v7.tar.gz", "tar --format=v7 -czf %s %s"),
        ("gnutar.tar.bz2", "tar -cjf %s %s"),
        ("gnutar.tar.xz", "tar -cJf %s %s"),
        ("gnutar.tar.zst", "tar --zstd -cf %s %s"),
        ("bsdtar.tbz2", "bsdtar -cjf %s %s"),
        ("7zz.7z", "7zz a -t7z %s %s"),
    ]
    paths = []
    for archive, cmd in jobs:
        path = os.path.join(out, archive)
        run(cmd % ("'%s'" % path, name), cwd=parent)
        paths.append(path)
    # Damaged and unusual archives the readers must not call a success.
    with open(os.path.join(out, "gnutar-gnu.tar.gz"), "rb") as f:
        whole = f.read()
    path = os.path.join(out, "cut.tar.gz")
    with open(path, "wb") as f:
        f.write(whole[:1589])
    paths.append(path)
    path = os.path.join(out, "file-under-file.zip")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("a", "a file")
        z.writestr("a/b.txt", "under a file")
    paths.append(path)
    for ext, opener in ((".gz", gzip.open), (".xz", lzma.open)):
        path = os.path.join(out, "notes.txt" + ext)
        with opener(path, "wb") as f:
            f.write(b"plain notes\n" * 1000)
        paths.append(path)
    # "./"-prefixed names, as bsdtar writes them for "."
    path = os.path.join(out, "bsdtar-dot.zip")
    run("bsdtar --format zip -cf '%s' ." % path, cwd=tree)
    paths.append(path)
    for method, label in ((zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflated"),
                          (zipfile.ZIP_BZIP2, "bzip2"), (zipfile.ZIP_LZMA, "lzma")):
        path = os.path.join(out, "python-%s.zip" % label)
        with zipfile.ZipFile(path, "w", method) as z:
            for folder, dirs, files in os.walk(tree):
                dirs.sort()
                rel = os.path.relpath(folder, parent)
                z.write(folder, rel)
                for f in sorted(files):
                    p = os.path.join(folder, f)
                    if not os.path.islink(p):
                        z.write(p, os.path.join(rel, f))
        paths.append(path)
    return paths


def python_suite(work):
    """The archives of Python's test suite, named so that Larkspur takes them."""
    if not os.path.isdir(PY_TESTS):
        raise RuntimeError("%s is missing: run scripts/deps" % PY_TESTS)
    out = os.path.join(work, "python-suite")
    os.makedirs(out)
    paths = []
    for folder, dirs, files in os.walk(PY_TESTS):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for f in sorted(files):
            src = os.path.join(folder, f)
            rel = os.path.relpath(src, PY_TESTS).replace("/", "_")
            with open(src, "rb") as fh:
                head = fh.read(262)
            if f.endswith(".zip") or head.startswith(b"#!") and zipfile.is_zipfile(src):
                dst = os.path.join(out, rel if rel.endswith(".zip") else rel + ".zip")
                shutil.copyfile(src, dst)
            elif f.endswith(".tar"):
                dst = os.path.join(out, rel + ".gz")
                with open(src, "rb") as a, gzip.open(dst, "wb") as b:
                    shutil.copyfileobj(a, b)
            elif f.endswith(".tar.xz"):
                dst = os.path.join(out, rel[:-3] + "-from-xz.tar.gz")
                with lzma.open(src) as a, gzip.open(dst, "wb") as b:
                    shutil.copyfileobj(a, b)
            elif f.endswith((".tar.gz", ".tgz")):
                dst = os.path.join(out, rel)
                shutil.copyfile(src, dst)
            else:
                continue
            paths.append(dst)
    return paths


def reference(archive, dest):
    """bsdtar's extraction; Python's where bsdtar fails on a zip, GNU tar's
    where it fails on a tar."""
    os.makedirs(dest)
    python = expected(archive, "reference") == "reference:python"
    if expected(archive, "reference") == "reference:decompress":
        tool = {".gz": "gunzip", ".xz": "unxz", ".bz2": "bunzip2", ".zst": "unzstd"}
        base, ext = os.path.splitext(os.path.basename(archive))
        with open(os.path.join(dest, base), "wb") as f:
            r = subprocess.run([tool[ext], "-c", archive], stdout=f)
        return "decompress" if r.returncode == 0 else "none: %s failed" % tool[ext]
    if expected(archive, "reference") == "reference:unzip":
        u = run(["unzip", "-q", "-o", archive, "-d", dest], check=False)
        return "unzip" if u.returncode == 0 else "none: unzip failed"
    r = None
    if not python:
        r = run(["bsdtar", "-xpf", archive, "-C", dest], check=False)
        if r.returncode == 0:
            return "bsdtar"
    if not archive.endswith(".zip"):
        shutil.rmtree(dest)
        os.makedirs(dest)
        g = run(["tar", "-xpf", archive, "-C", dest], check=False)
        if g.returncode == 0:
            return "GNU tar"
    if archive.endswith(".zip"):
        shutil.rmtree(dest)
        os.makedirs(dest)
        try:
            with zipfile.ZipFile(archive) as z:
                z.extractall(dest)
                for info in z.infolist():
                    t = _zip_time(info)
                    p = os.path.join(dest, info.filename)
                    if os.path.lexists(p) and not info.is_dir():
                        os.utime(p, (t, t))
            return "python"
        except Exception as e:  # noqa: BLE001 - any failure means no reference
            return "none: %s" % e
    return "none: " + (r.stderr.decode(errors="replace").strip() if r else "")


def _zip_time(info):
    import time
    return int(time.mktime(info.date_time + (0, 0, -1)))


def snapshot(root):
    """path -> (kind, content digest or "", mtime, inode) for everything below root."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(folder, name)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", "", None, None)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", "", int(st.st_mtime), None)
            elif stat.S_ISREG(st.st_mode):
                h = hashlib.sha256()
                with open(p, "rb") as f:
                    for chunk in iter(lambda: f.read(1 << 20), b""):
                        h.update(chunk)
                out[rel] = ("file", h.hexdigest(), int(st.st_mtime), (st.st_dev, st.st_ino))
            else:
                out[rel] = ("special", "", None, None)
    return out


def compare(archive, ours, ref):
    problems = []
    step_rule = expected(archive, "mtime-step")
    step = int(step_rule.split(":")[1]) if step_rule else 0
    if expected(archive, "links"):
        ref = {k: v for k, v in ref.items() if v[0] != "link"}
    if expected(archive, "specials"):
        ref = {k: v for k, v in ref.items() if v[0] != "special"}
    if expected(archive, "names"):
        strip = lambda snap: sorted((v[0], v[1]) for v in snap.values())
        if strip(ours) != strip(ref):
            problems.append("contents differ even ignoring names")
        return problems
    for path in sorted(set(ours) | set(ref)):
        a, b = ours.get(path), ref.get(path)
        if a is None:
            problems.append("missing %r (%s)" % (path, b[0]))
        elif b is None:
            problems.append("extra %r (%s)" % (path, a[0]))
        elif a[0] != b[0]:
            problems.append("%r is a %s, reference has a %s" % (path, a[0], b[0]))
        elif a[1] != b[1]:
            problems.append("%r content differs" % path)
        elif (a[2] is not None and b[2] is not None and abs(a[2] - b[2]) > step
              and b[2] < STARTED):
            problems.append("%r mtime %s, reference %s" % (path, a[2], b[2]))
    # Hard links: files that share an inode in the reference share one here.
    groups = {}
    for path, v in ref.items():
        if v[0] == "file":
            groups.setdefault(v[3], []).append(path)
    for paths in groups.values():
        inodes = {ours[p][3] for p in paths if p in ours}
        if len(paths) > 1 and len(inodes) > 1:
            problems.append("hard links %r are separate files" % sorted(paths))
    return problems


def huge_entry(tool, work):
    """An entry of 5 GiB (beyond the 4 GiB of plain zip fields), made by
    Info-ZIP zip: extracted whole, and the entry after it too. Writes 5 GiB,
    so it runs only with LARKSPUR_CORPUS_HUGE=1."""
    src = os.path.join(work, "huge")
    os.makedirs(src)
    run("truncate -s 5G huge.bin && printf small > small.txt && zip -q x.zip huge.bin small.txt",
        cwd=src)
    out = os.path.join(work, "huge-out")
    os.makedirs(out)
    r = run([tool, out, os.path.join(src, "x.zip")], check=False)
    result = json.loads(r.stdout.decode().splitlines()[0])
    problems = []
    if result.get("error") or result.get("extractedFiles") != 2:
        problems.append(str(result))
    else:
        got = os.path.join(result["outputDir"], "huge.bin")
        if os.path.getsize(got) != 5 << 30:
            problems.append("huge.bin has %d bytes" % os.path.getsize(got))
        with open(got, "rb") as f:
            for chunk in iter(lambda: f.read(16 << 20), b""):
                if chunk.count(0) != len(chunk):
                    problems.append("huge.bin is not all zeros")
                    break
        with open(os.path.join(result["outputDir"], "small.txt"), "rb") as f:
            if f.read() != b"small":
                problems.append("small.txt differs")
    shutil.rmtree(src)
    shutil.rmtree(out)
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    tool = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="larkspur-corpus-")
    passed = failed = 0
    try:
        archives = python_suite(work) + generate(work, make_tree(os.path.join(work, "src")))
        for i, archive in enumerate(archives):
            name = os.path.basename(archive)
            ours_dir = os.path.join(work, "ours", str(i))
            ref_dir = os.path.join(work, "ref", str(i))
            os.makedirs(ours_dir)
            r = run([tool, ours_dir, archive], check=False)
            lines = r.stdout.decode().splitlines()
            result = json.loads(lines[0]) if lines else {"error": r.stderr.decode()}
            fails = expected(archive, "fails")
            error = result.get("error", "")
            if expected(archive, "nothing"):
                if not error and result.get("extractedFiles") == 0:
                    print("ok   %-44s nothing extracted, as expected" % name)
                    passed += 1
                else:
                    print("FAIL %-44s expected nothing, got %s" % (name, result))
                    failed += 1
                continue
            if fails:
                want = fails.split(":", 1)[1]
                if error and want in error:
                    print("ok   %-44s fails as expected: %s" % (name, error))
                    passed += 1
                else:
                    print("FAIL %-44s expected an error with %r, got %r" % (name, want, error))
                    failed += 1
                continue
            if error:
                print("FAIL %-44s %s" % (name, error))
                failed += 1
                continue
            how = reference(archive, ref_dir)
            if how.startswith("none"):
                print("FAIL %-44s no reference extraction (%s)" % (name, how))
                failed += 1
                continue
            out_dir = result["outputDir"]
            if os.path.normpath(out_dir) == os.path.normpath(ours_dir):
                ours = snapshot(ours_dir)
            else:
                # Larkspur made a folder named after the archive around the entries.
                entries = os.listdir(ours_dir)
                if entries != [os.path.basename(out_dir)]:
                    print("FAIL %-44s unexpected output folder %s" % (name, out_dir))
                    failed += 1
                    continue
                ours = snapshot(out_dir)
            problems = compare(archive, ours, snapshot(ref_dir))
            if problems:
                print("FAIL %-44s (against %s)\n       %s" % (name, how, "\n       ".join(problems[:20])))
                failed += 1
            else:
                print("ok   %-44s %d files, same as %s" % (name, result["extractedFiles"], how))
                passed += 1
        if os.environ.get("LARKSPUR_CORPUS_HUGE") == "1":
            problems = huge_entry(tool, work)
            if problems:
                print("FAIL %-44s %s" % ("zip with a 5 GiB entry", "; ".join(problems)))
                failed += 1
            else:
                print("ok   %-44s extracted whole" % "zip with a 5 GiB entry")
                passed += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
