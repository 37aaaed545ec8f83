#!/usr/bin/env bash
# Source line coverage of the fuzz targets over their corpora. Builds the targets with clang's
# coverage instrumentation (preset `fuzz-coverage`), runs each once over every input of
# tests/fuzz/corpus/<name>/ and, when ORVIX_FUZZ_OUT is set, of the corpus a long run of
# scripts/fuzz.sh grew in $ORVIX_FUZZ_OUT/<name>/corpus/, and prints two figures per target:
# the lines covered in the files of the parser under test (listed below), and in all project
# sources the inputs reached (tests, generated and system files left out). The merged profile stays in
# build/fuzz-coverage/coverage/<name>.profdata for `llvm-cov-19 show`.
# Usage: scripts/fuzz_coverage.sh [target-name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

profdata=llvm-profdata-19
cov=llvm-cov-19
for tool in "$profdata" "$cov"; do
  command -v "$tool" >/dev/null || { echo "fuzz_coverage: $tool not found (Debian package llvm-19)" >&2; exit 1; }
done

cmake --preset fuzz-coverage >/dev/null
source scripts/build_jobs.sh
cmake --build --preset fuzz-coverage -- -j"$build_jobs" -l"$build_load"

source scripts/fuzz_targets.sh
fuzz_targets "$@"

outdir="build/fuzz-coverage/coverage"
mkdir -p "$outdir"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/orvix-fuzz-cov.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# The files of the parser under test, as paths without .h/.cpp; for a target not listed, the
# project headers it includes.
parser_stems() {
  case "$1" in
    change_id) echo vcs-proto/{change_id,object_oid} ;;
    reply_decode) echo vcs-proto/{reply_decoding,wire_reader,wire_type,decode_failure,response_decoder,tree_item,tree_entry_kind} ;;
    rest_json) echo orvix-dev/rest_model/{body_text,json_body,json_reader,error_response,rest_body_error,rfc3339} ;;
    path) echo orvixfs-core/orvix_fs/{path_quote,path_syntax} ;;
    invalidations) echo orvixfs-core/orvix_ll/sync/realtime_watcher ;;
    layout) echo orvixfs-core/layout/{layout,layout_document} ;;
    encodings) echo orvixfs-napi/values/encoding ;;
    ignore) echo orvixfs-core/ignore/{ignore_matcher,global_ignore} ;;
    *) sed -n 's/^#include "\(.*\)\.h"$/\1/p' "tests/fuzz/fuzz_$1.cpp" | grep -v '^tests/' ;;
  esac
}

# Sums the Lines and Missed Lines columns of `llvm-cov report` rows; the files reached are those
# with a covered line.
sum_lines() {
  awk -v only_reached="$1" '
    NF >= 13 && $1 != "Filename" && $1 != "TOTAL" {
      lines = $8; missed = $9
      if (only_reached && lines == missed) next
      total += lines; covered += lines - missed; files++
    }
    END {
      pct = total ? 100 * covered / total : 0
      printf "%d/%d lines (%.1f%%) in %d files\n", covered, total, pct, files
    }'
}

status=0
for name in "${targets[@]}"; do
  bin="build/fuzz-coverage/tests/fuzz/fuzz_$name"
  corpora=("tests/fuzz/corpus/$name")
  if [[ -n "${ORVIX_FUZZ_OUT:-}" && -d "$ORVIX_FUZZ_OUT/$name/corpus" ]]; then
    corpora+=("$ORVIX_FUZZ_OUT/$name/corpus")
  fi
  inputs=$(find "${corpora[@]}" -type f | wc -l)
  rm -rf "$scratch/$name" && mkdir -p "$scratch/$name/out"
  # The first directory receives what libFuzzer would add; -runs=0 runs every input once.
  if ! LLVM_PROFILE_FILE="$scratch/$name/%p-%m.profraw" "$bin" -runs=0 -timeout=60 -rss_limit_mb=4096 \
      "$scratch/$name/out" "${corpora[@]}" >"$scratch/$name.log" 2>&1; then
    tail -n 30 "$scratch/$name.log"
    echo "fuzz_coverage: $name failed on its corpus" >&2
    status=1
    continue
  fi
  "$profdata" merge -sparse "$scratch/$name"/*.profraw -o "$outdir/$name.profdata"

  parser=()
  for stem in $(parser_stems "$name"); do
    for file in "$stem.h" "$stem.cpp"; do
      [[ -f "$file" ]] && parser+=("$root/$file")
    done
  done
  if ((${#parser[@]} == 0)); then
    echo "fuzz_coverage: no parser files for $name" >&2
    status=1
    continue
  fi

  report=(report "$bin" -instr-profile="$outdir/$name.profdata")
  echo "coverage: $name over $inputs inputs (${corpora[*]})"
  echo "  parser files: $("$cov" "${report[@]}" "${parser[@]}" | sum_lines 0)"
  echo "  project files reached: $("$cov" "${report[@]}" \
      -ignore-filename-regex='^/usr/|/build/|/tests/' | sum_lines 1)"
  if [[ -n "${ORVIX_FUZZ_COVERAGE_FILES:-}" ]]; then
    "$cov" "${report[@]}" "${parser[@]}" | sed 's/^/    /'
  fi
done
exit $status
