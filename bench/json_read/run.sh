#!/usr/bin/env bash
# Builds the JSON reader benchmark and runs it. Not part of CI.
#   bench/json_read/run.sh [keys]      (default 60000)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/varu-json-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -I"$root/src" "$root/bench/json_read/json_read_bench.cpp" \
  "$root/src/core/json_read.cpp" "$root/src/util/error.cpp" -o "$work/json_read_bench"
"$work/json_read_bench" "${1:-60000}"
