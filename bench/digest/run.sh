#!/usr/bin/env bash
# Builds the digest benchmark and runs it on a fresh file of the given size
# in MiB (default 1024) in TMPDIR. Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
size_mib="${1:-1024}"
work="$(mktemp -d "${TMPDIR:-/tmp}/varu-digest-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -I"$root/src" "$root/bench/digest/digest_bench.cpp" "$root/src/core/integrity.cpp" \
  "$root/src/core/fsutil.cpp" "$root/src/util/error.cpp" -lcrypto -o "$work/digest_bench"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/data.bin"
"$work/digest_bench" "$work/data.bin"
