#!/usr/bin/env python3
"""Builds the release twice and compares the bytes.

Copies the sources into two folders whose paths differ in name and length,
runs scripts/package in each, one after the other (so at two different
times), each with its own build folder, and compares the SHA-256 sums of
kodrena, kodrena.exe, the zip and the .deb. Any time stamp or build path that
gets into them makes the sums differ.

The first copy's release files stay in WORK/dist, and its build folders in
WORK/first/build, for package_test.py.

Usage: reproducible_test.py --source REPO --build BUILD --work WORK --version 0.3.0
With KODRENA_SKIP_WINDOWS=1 (see scripts/lib.sh) kodrena.exe and the zip are
left out.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

EXCLUDED = {".git", "dist", "__pycache__"}


def source_files(repo, build):
    """The files of the working tree that git would take (tracked and new ones,
    not the ignored); without git, the tree less build folders and dist. Never
    anything in the build folder, wherever it is."""
    build = os.path.realpath(build) + os.sep

    def wanted(name):
        path = os.path.realpath(os.path.join(repo, name))
        return os.path.isfile(path) and not path.startswith(build)

    try:
        listing = subprocess.run(["git", "-C", repo, "ls-files", "-z", "-co", "--exclude-standard"],
                                 check=True, capture_output=True).stdout
        return sorted(n for n in (n.decode() for n in listing.split(b"\0") if n) if wanted(n))
    except (OSError, subprocess.CalledProcessError):
        pass
    names = []
    for top, dirs, files in os.walk(repo):
        dirs[:] = [d for d in dirs if d not in EXCLUDED and d != "build" and not d.startswith("build-")]
        names += [os.path.relpath(os.path.join(top, f), repo) for f in files]
    return sorted(n for n in names if wanted(n))


def copy_sources(repo, names, target):
    for name in names:
        destination = os.path.join(target, name)
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        shutil.copy2(os.path.join(repo, name), destination)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--build", required=True, help="the build folder of the tests, never copied")
    parser.add_argument("--version", required=True, help="the package version, 0.3.0")
    args = parser.parse_args()
    windows = os.environ.get("KODRENA_SKIP_WINDOWS", "") in ("", "0")

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    names = source_files(args.source, args.build)
    env = dict(os.environ)
    if "SOURCE_DATE_EPOCH" not in env:
        try:
            env["SOURCE_DATE_EPOCH"] = subprocess.run(
                ["git", "-C", args.source, "log", "-1", "--format=%ct"],
                check=True, capture_output=True, text=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            pass  # both copies then take scripts/package's own default

    # Different names and lengths, so that a path anywhere in the output shows.
    runs = [("first", "kodrena"), ("second-build-elsewhere", "src-copy-of-kodrena")]
    results = []
    for folder, tree in runs:
        base = os.path.join(args.work, folder)
        sources = os.path.join(base, tree)
        copy_sources(args.source, names, sources)
        build = os.path.join(base, "build")
        dist = os.path.join(args.work, "dist") if folder == "first" else os.path.join(base, "dist")
        started = time.strftime("%H:%M:%S")
        run = subprocess.run([os.path.join(sources, "scripts", "package")],
                             env=dict(env, KODRENA_BUILD_ROOT=build, KODRENA_DIST=dist),
                             cwd=sources, capture_output=True, text=True)
        if run.returncode != 0:
            sys.stdout.write(run.stdout[-4000:] + run.stderr[-4000:])
            sys.exit(f"FAIL: scripts/package in {sources} exited with {run.returncode}")
        files = {"kodrena": os.path.join(build, "package", "native", "src", "kodrena")}
        if windows:
            files["kodrena.exe"] = os.path.join(build, "package", "windows", "src", "kodrena.exe")
        for name in sorted(os.listdir(dist)):
            if name.endswith((".zip", ".deb")):
                files[name] = os.path.join(dist, name)
        results.append((sources, started, {k: sha256(v) for k, v in files.items()}))
        # The next build starts in another second at least.
        time.sleep(1.1)

    (first_dir, first_time, first), (second_dir, second_time, second) = results
    print(f"build 1: {first_dir}, started {first_time}")
    print(f"build 2: {second_dir}, started {second_time}")
    arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()
    expected = {"kodrena", f"kodrena_{args.version}_{arch}.deb"}
    if windows:
        expected |= {"kodrena.exe", f"kodrena-{args.version}-windows-x64.zip"}
    failed = set(first) != expected or set(second) != expected
    if failed:
        print(f"FAIL: the builds made {sorted(first)} and {sorted(second)}, not {sorted(expected)}")
    for name in sorted(set(first) | set(second)):
        a, b = first.get(name, "-"), second.get(name, "-")
        same = a == b
        failed |= not same
        print(f"{'same' if same else 'DIFFERENT':9} {name}\n          {a}\n          {b}")
    if failed:
        sys.exit("FAIL: two builds of the same sources differ")
    shutil.rmtree(os.path.join(args.work, runs[1][0]))
    print(f"{len(first)} files byte-identical in both builds")


if __name__ == "__main__":
    main()
