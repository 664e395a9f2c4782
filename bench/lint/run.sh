#!/usr/bin/env bash
# Builds the library (into $VARU_BUILD_DIR, default build/), then the lint
# benchmark against it, and runs it: a generated package of [files] files
# totalling [MiB] MiB (default 5000 and 100) in TMPDIR. With --adversarial
# [MB], the adversarial texts of the fuzz corpus instead, each grown to MB
# (default 1); with --frontmatter [lines], a SKILL.md whose front matter is
# [lines] lines long (default 2,000,000); with --shapes [MB] [BINARY], the
# program's `pkg lint` on front matter shapes next to same-size controls.
# Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${VARU_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target varu_core varu-wiki -j"$(nproc)"
work="$(mktemp -d "${TMPDIR:-/tmp}/varu-lint-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -I"$root/src" "$root/bench/lint/lint_bench.cpp" "$build/libvaru_core.a" \
  -lyaml -licuuc -lpcre2-8 -larchive -lcurl -lcrypto -lz -lpthread -o "$work/lint_bench"
if [[ "${1:-}" == "--adversarial" ]]; then
  TMPDIR="$work" "$work/lint_bench" --adversarial "$root/tests/fuzz/corpus/secrets" "${2:-1}"
elif [[ "${1:-}" == "--shapes" ]]; then
  TMPDIR="$work" "$work/lint_bench" --shapes "${2:-1}" "${3:-$build/varu-wiki}"
elif [[ "${1:-}" == "--frontmatter" ]]; then
  TMPDIR="$work" "$work/lint_bench" --frontmatter "${2:-2000000}"
else
  TMPDIR="$work" "$work/lint_bench" "${1:-5000}" "${2:-100}"
fi
