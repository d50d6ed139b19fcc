"""Fails when the C++ core reaches for Python: a Python.h include anywhere under core/, or a
Py*/_Py* symbol (defined or referenced) in the core's static libraries.

    python tools/check_core_python_free.py BUILD_DIR
"""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]Python\.h[>"]', re.MULTILINE)
SYMBOL = re.compile(r"^_?Py")


def python_includes():
    return [
        str(path.relative_to(ROOT))
        for path in sorted((ROOT / "core").rglob("*"))
        if path.suffix in (".hpp", ".cpp", ".h") and INCLUDE.search(path.read_text())
    ]


def python_symbols(library):
    listing = subprocess.run(
        ["nm", "--format=posix", str(library)], check=True, capture_output=True, text=True
    ).stdout
    # posix format: "name type [value size]"; archive member headers end with ':'.
    names = (line.split()[0] for line in listing.splitlines() if line and not line.endswith(":"))
    return sorted({name for name in names if SYMBOL.match(name)})


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    libraries = sorted(pathlib.Path(argv[1]).glob("libdravik_*.a"))
    problems = [f"{path}: includes Python.h" for path in python_includes()]
    if not libraries:
        problems.append(f"no core libraries (libdravik_*.a) in {argv[1]}")
    for library in libraries:
        problems += [f"{library.name}: symbol {name}" for name in python_symbols(library)]
    if problems:
        sys.exit("the core must not depend on Python:\n  " + "\n  ".join(problems))
    print(f"core is Python-free: {len(libraries)} libraries, no Python.h include")


if __name__ == "__main__":
    main(sys.argv)
