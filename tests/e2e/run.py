"""End-to-end tests: every case in cases/*.py against one build of kodrena.

    run.py --exe build/native/src/kodrena
    run.py --exe build/windows/src/kodrena.exe --runner build/windows/wine-run --windows
"""

import argparse
import concurrent.futures
import importlib
import os
import pkgutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
from harness import Target, run_case  # noqa: E402


def all_cases():
    found = []
    for info in sorted(pkgutil.iter_modules(cases.__path__), key=lambda m: m.name):
        module = importlib.import_module(f"cases.{info.name}")
        found.extend(getattr(module, "CASES", []))
    names = [c.name for c in found]
    duplicates = {n for n in names if names.count(n) > 1}
    if duplicates:
        sys.exit(f"case names used twice: {sorted(duplicates)}")
    return found


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--runner", action="append", default=[])
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("-k", default="", help="run only cases whose name contains this")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()

    runner = [os.path.abspath(r) if os.path.exists(r) else r for r in args.runner]
    target = Target(os.path.abspath(args.exe), runner, args.windows)
    selected = [c for c in all_cases() if args.k in c.name and c.only in (None, target.name)]
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        results = pool.map(lambda c: (c, run_case(c, target)), selected)
        for case, problems in results:
            if problems:
                failed += 1
                print(f"FAIL {target.name} {case.name}")
                for p in problems:
                    print("  " + p.replace("\n", "\n  "))
            else:
                passed += 1
    print(f"e2e ({target.name}): {passed} passed, {failed} failed")
    return 1 if failed or not selected else 0


if __name__ == "__main__":
    sys.exit(main())
