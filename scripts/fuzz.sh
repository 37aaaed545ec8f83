#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang-19, address + undefined sanitizers) and runs
# each for the given number of seconds (default 20) on its corpus in tests/fuzz/corpus/<name>/.
# New inputs go to a scratch copy, never into the repository. A crash, leak, timeout or broken
# invariant fails the run; keep the input it writes as tests/fuzz/corpus/<name>/crash-<what>.
# Usage: scripts/fuzz.sh [seconds] [target-name ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
shift || true
jobs="${ORVIX_FUZZ_JOBS:-1}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -- -j"$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in tests/fuzz/fuzz_*.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/orvix-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
status=0
for name in "${targets[@]}"; do
  bin="build/fuzz/tests/fuzz/fuzz_$name"
  mkdir -p "$scratch/$name" "$scratch/artifacts-$name"
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" "$scratch/$name" "tests/fuzz/corpus/$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -jobs="$jobs" -workers="$jobs" -print_final_stats=1 \
      -artifact_prefix="$scratch/artifacts-$name/" >"$scratch/$name.log" 2>&1; then
    status=1
    tail -n 60 "$scratch/$name.log"
    mkdir -p build/fuzz/artifacts
    cp -r "$scratch/artifacts-$name" build/fuzz/artifacts/ 2>/dev/null || true
    echo "fuzz: $name FAILED; artifacts in build/fuzz/artifacts/artifacts-$name" >&2
  else
    grep -E '^(stat::number_of_executed_units|#[0-9]+ +DONE)' "$scratch/$name.log" | tail -n 2 || true
  fi
done
exit $status
