#!/usr/bin/env python3
"""The option lists of --help, the manual page and the shell completions agree.

    options_test.py BINARY PACKAGING_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

OPTION = re.compile(r"--[a-z][a-z-]*[a-z]")


def options(text):
    return set(OPTION.findall(text))


def main():
    binary, folder = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        out = subprocess.run([binary, "--help"], capture_output=True, text=True, env=env,
                             check=True).stdout
    want = options(out)
    if len(want) < 10:
        sys.exit("--help lists too few options: %s" % sorted(want))

    def read(name):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            return f.read()

    found = {
        "larkspur.1": options(read("larkspur.1").replace("\\-", "-")),
        "bash": options(read("completions/larkspur.bash")),
        "zsh": options(read("completions/_larkspur")),
        "fish": {"--" + m for m in re.findall(r"-l ([a-z][a-z-]*)", read("completions/larkspur.fish"))},
    }
    failed = False
    for name, got in found.items():
        if got != want:
            failed = True
            print("%s: missing %s, extra %s" % (name, sorted(want - got), sorted(got - want)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
