#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang-19, address + undefined sanitizers) and runs
# each for the given number of seconds (default 20) on its corpus in tests/fuzz/corpus/<name>/.
# New inputs go to a scratch directory, never into the repository. A crash, leak, timeout or
# broken invariant fails the run; keep the input it writes as tests/fuzz/corpus/<name>/crash-<what>.
# A target's dictionary of input words, if any, is tests/fuzz/<name>.dict.
# Usage: scripts/fuzz.sh [seconds] [target-name ...]
# Environment: ORVIX_FUZZ_JOBS=N runs N workers per target (one target at a time);
# ORVIX_FUZZ_OUT=dir keeps each target's grown corpus, worker logs and crash inputs in
# dir/<name>/{corpus,logs,artifacts}/ (a later run continues from that corpus), for
# scripts/fuzz_coverage.sh to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

seconds="${1:-20}"
shift || true
jobs="${ORVIX_FUZZ_JOBS:-1}"

cmake --preset fuzz >/dev/null
source scripts/build_jobs.sh
cmake --build --preset fuzz -- -j"$build_jobs" -l"$build_load"

source scripts/fuzz_targets.sh
fuzz_targets "$@"

if [[ -n "${ORVIX_FUZZ_OUT:-}" ]]; then
  mkdir -p "$ORVIX_FUZZ_OUT"
  out="$(cd "$ORVIX_FUZZ_OUT" && pwd)"
else
  out="$(mktemp -d "${TMPDIR:-/tmp}/orvix-fuzz.XXXXXX")"
  trap 'rm -rf "$out"' EXIT
fi
status=0
for name in "${targets[@]}"; do
  dir="$out/$name"
  mkdir -p "$dir/corpus" "$dir/logs" "$dir/artifacts"
  rm -f "$dir"/logs/*.log
  touch "$dir/logs/start"
  echo "fuzz: $name for ${seconds}s, $jobs worker(s)"
  dict=()
  [[ -f "tests/fuzz/$name.dict" ]] && dict=(-dict="$root/tests/fuzz/$name.dict")
  # Workers write fuzz-<n>.log into the working directory.
  if ! (cd "$dir/logs" && "$root/build/fuzz/tests/fuzz/fuzz_$name" "$dir/corpus" "$root/tests/fuzz/corpus/$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -jobs="$jobs" -workers="$jobs" -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$dir/artifacts/" >"$dir/logs/main.log" 2>&1) ||
      [[ -n "$(find "$dir/artifacts" -type f -newer "$dir/logs/start")" ]]; then
    status=1
    failed=$(grep -l -E '^(==[0-9]+==ERROR|SUMMARY|fuzz invariant broken|ERROR: libFuzzer)' "$dir"/logs/*.log || true)
    for log in ${failed:-$dir/logs/main.log}; do tail -n 60 "$log"; done
    if [[ -z "${ORVIX_FUZZ_OUT:-}" ]]; then
      mkdir -p build/fuzz/artifacts
      rm -rf "build/fuzz/artifacts/$name" && cp -r "$dir" "build/fuzz/artifacts/$name"
      echo "fuzz: $name FAILED; inputs and logs in build/fuzz/artifacts/$name" >&2
    else
      echo "fuzz: $name FAILED; inputs and logs in $dir" >&2
    fi
  fi
  # The executions and peak memory, summed and maximised over the workers.
  cat "$dir"/logs/*.log | awk -v corpus="$(find "$dir/corpus" -type f | wc -l)" '
    /^stat::number_of_executed_units:/ { execs += $2 }
    /^stat::peak_rss_mb:/ { if ($2 > rss) rss = $2 }
    END { printf "fuzz: %d executions, peak RSS %d MB, corpus %d inputs\n", execs, rss, corpus }'
done
exit $status
