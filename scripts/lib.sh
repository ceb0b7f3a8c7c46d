# shellcheck shell=bash
# Shared steps of scripts/build, scripts/test, scripts/package and .ci/run.
# Expects $root, the repository.
#
#   KODRENA_BUILD_ROOT=<dir>  builds in <dir>/native, <dir>/windows, ... instead of build/
#   KODRENA_SKIP_WINDOWS=1    leaves the Windows half out on purpose (refused with CI set)
#   KODRENA_ASSUME_MISSING="p q"
#                             takes these packages for missing, to try the install
#                             path on a machine that has them
jobs=$(nproc)
out=${KODRENA_BUILD_ROOT:-$root/build}

windows=yes
if [ -n "${KODRENA_SKIP_WINDOWS:-}" ] && [ "${KODRENA_SKIP_WINDOWS}" != 0 ]; then
  if [ -n "${CI:-}" ]; then
    echo "error: KODRENA_SKIP_WINDOWS is set, but CI builds and tests both halves" >&2
    exit 1
  fi
  windows=no
fi

# The packages of scripts/packages.txt that any of the given steps needs,
# without the Windows ones when that half is left out.
packages_for() {
  local name steps step wanted
  while read -r name steps; do
    case "$name" in '' | '#'*) continue ;; esac
    wanted=no
    for step in $steps; do
      case " $* " in *" $step "*) wanted=yes ;; esac
    done
    case " $steps " in *" windows "*) [ "$windows" = yes ] || wanted=no ;; esac
    [ "$wanted" = yes ] && echo "$name"
  done <"$root/scripts/packages.txt"
  return 0
}

# Installs with apt-get what the given steps need and is missing. Not as root,
# it names the missing packages and the command that installs them, and stops.
ensure_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "warning: no dpkg-query, so not a Debian system: the packages in scripts/packages.txt are not checked" >&2
    return 0
  fi
  local wanted missing=() p
  mapfile -t wanted < <(packages_for "$@")
  [ ${#wanted[@]} -gt 0 ] || return 0
  local installed
  # dpkg-query fails for a package it has never heard of (one purged, or
  # never installed): that one is missing like any other.
  installed=" $( (dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${wanted[@]}" 2>/dev/null || true) |
    sed -n 's/^installed //p' | tr '\n' ' ') "
  for p in "${wanted[@]}"; do
    case "$installed" in *" $p "*) ;; *) missing+=("$p") ;; esac
    case " ${KODRENA_ASSUME_MISSING:-} " in *" $p "*) missing+=("$p") ;; esac
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

  if [ "$(id -u)" != 0 ]; then
    echo "error: these Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    local windows_packages
    windows_packages=" $(packages_for windows | tr '\n' ' ') "
    for p in "${missing[@]}"; do
      case "$windows_packages" in *" $p "*)
        echo "(KODRENA_SKIP_WINDOWS=1 leaves the Windows build and its packages out.)" >&2
        break ;;
      esac
    done
    exit 1
  fi
  echo "== installing with apt-get: ${missing[*]}"
  local log
  log=$(mktemp)
  # One update a run: a fresh machine may have no package lists at all.
  if [ -z "${kodrena_apt_updated:-}" ]; then
    apt-get update -q -o DPkg::Lock::Timeout=300 >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
    kodrena_apt_updated=yes
  fi
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 "${missing[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    echo "error: apt-get could not install ${missing[*]}" >&2
    exit 1
  fi
  rm -f "$log"
}

build_native() {
  cmake -S "$root" -B "$out/native" -DCMAKE_BUILD_TYPE=Release -DKODRENA_WERROR=ON >/dev/null
  cmake --build "$out/native" -j "$jobs"
}

build_windows() {
  cmake -S "$root" -B "$out/windows" -DCMAKE_BUILD_TYPE=Release -DKODRENA_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
  cmake --build "$out/windows" -j "$jobs"
}

# Makes the build's own Wine prefix once, so the first test does not pay for it.
# wineboot returns while the new prefix is still being set up; a program run
# then sometimes ended at once with no output (seen in about one run in three
# right after a fresh prefix), so the setup is waited for.
prepare_wine() {
  if [ ! -f "$out/windows/wineprefix/system.reg" ]; then
    "$out/windows/wine-run" wineboot -i >/dev/null 2>&1 || true
    if command -v wineserver >/dev/null 2>&1; then
      WINEPREFIX="$out/windows/wineprefix" wineserver -w || true
    fi
  fi
}

# For the tests: one Wine server for the prefix that stays up until
# stop_wine, started by a first program that also brings up what Wine starts
# once per server (the service and desktop processes), so no test program
# starts or meets a server that is coming up or going down. (A program still
# ended at once with exit code 1 and no output about once in a thousand runs,
# a few times in the middle of the suite.)
start_wine() {
  prepare_wine
  if command -v wineserver >/dev/null 2>&1; then
    WINEPREFIX="$out/windows/wineprefix" wineserver -p || true
    trap stop_wine EXIT
  fi
  "$out/windows/wine-run" cmd /c exit >/dev/null 2>&1 || true
}

stop_wine() {
  WINEPREFIX="$out/windows/wineprefix" wineserver -k 2>/dev/null || true
}
