#!/usr/bin/env bash
# Builds the JSON reader benchmark and runs it. CI builds it, never runs it.
#   bench/json_read/run.sh [keys]      (default 60000)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${VARU_BUILD_DIR:-$root/build}"
"$root/scripts/setup"
"$root/scripts/build" bench_json_read >/dev/null
"$build/bench_json_read" "${1:-60000}"
