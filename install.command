#!/usr/bin/env bash
# Installs built programs into $PREFIX/bin ($HOME/.local/bin when PREFIX is
# not set): the ones named as arguments, else the command-line programs,
# vek and vek-serve beside it. Each program is copied beside its place and
# renamed over it, so a running program keeps its own file and a failed
# copy leaves the old one whole.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${BUILD_DIR:-$root/build}"
prefix="${PREFIX:-$HOME/.local}"
bin="$prefix/bin"
programs=(vek vek-serve)
if (($#)); then programs=("$@"); fi
for program in "${programs[@]}"; do
  case "$program" in
    "" | */* | .*) echo "install: not a program name: $program" >&2; exit 2 ;;
  esac
  if [ ! -f "$build/bin/$program" ] || [ ! -x "$build/bin/$program" ]; then
    echo "install: $build/bin/$program has not been built" >&2
    exit 1
  fi
done
mkdir -p -- "$bin"
for program in "${programs[@]}"; do
  tmp="$(mktemp -- "$bin/.$program.XXXXXX")"
  trap 'rm -f -- "$tmp"' EXIT
  cp -- "$build/bin/$program" "$tmp"
  chmod 755 -- "$tmp"
  mv -f -- "$tmp" "$bin/$program"
  trap - EXIT
  echo "install: $bin/$program"
done
case ":$PATH:" in
  *":$bin:"*) ;;
  *) echo "install: $bin is not on PATH; add it to run the programs by name" ;;
esac
