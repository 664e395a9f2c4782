#!/usr/bin/env bash
# Builds the lint benchmark and the program (into $VARU_BUILD_DIR, default
# build/), and runs it: a generated package of [files] files totalling [MiB]
# MiB (default 5000 and 100) in TMPDIR. With --adversarial [MB], the
# adversarial texts of the fuzz corpus instead, each grown to MB (default
# 1); with --frontmatter [lines], a SKILL.md whose front matter is [lines]
# lines long (default 2,000,000); with --shapes [MB] [BINARY], the program's
# `pkg lint` on front matter shapes next to same-size controls. CI builds
# it, never runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${VARU_BUILD_DIR:-$root/build}"
"$root/scripts/setup"
"$root/scripts/build" bench_lint >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/varu-lint-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
if [[ "${1:-}" == "--adversarial" ]]; then
  TMPDIR="$work" "$build/bench_lint" --adversarial "$root/tests/fuzz/corpus/secrets" "${2:-1}"
elif [[ "${1:-}" == "--shapes" ]]; then
  TMPDIR="$work" "$build/bench_lint" --shapes "${2:-1}" "${3:-$build/varu-wiki}"
elif [[ "${1:-}" == "--frontmatter" ]]; then
  TMPDIR="$work" "$build/bench_lint" --frontmatter "${2:-2000000}"
else
  TMPDIR="$work" "$build/bench_lint" "${1:-5000}" "${2:-100}"
fi
