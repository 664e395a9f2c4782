#!/usr/bin/env bash
# Builds the digest benchmark and runs it on a fresh file of the given size
# in MiB (default 1024) in TMPDIR. CI builds it, never runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${VARU_BUILD_DIR:-$root/build}"
size_mib="${1:-1024}"
"$root/scripts/setup"
"$root/scripts/build" bench_digest >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/varu-digest-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/data.bin"
"$build/bench_digest" "$work/data.bin"
