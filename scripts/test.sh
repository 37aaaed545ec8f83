#!/usr/bin/env bash
# Runs every test suite: C++ unit tests under the dev and asan presets, the concurrency tests
# under tsan, the JavaScript suites (fake service, wire cross-check, module), and each fuzz target
# briefly (ORVIX_FUZZ_SECONDS, default 20; 0 skips). Before them the libraries are compiled under
# clang's thread-safety analysis (the tsa preset, the binding included), which fails the run on a lock annotation broken.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh dev asan tsan

export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1
status=0
# The lock annotations hold: the libraries and the binding compile under clang with -Wthread-safety -Werror.
bash scripts/bootstrap.sh tsa || status=1
# Every C++ source is in the project's format (.clang-format).
git ls-files -z -- '*.cpp' '*.h' ':!tests/fuzz/corpus' | xargs -0 clang-format --dry-run -Werror || status=1
ctest --preset dev || status=1
ctest --preset asan || status=1
ctest --preset tsan || status=1

mapfile -t js_tests < <(find tests -name '*.test.js' -not -path '*/node_modules/*' | sort)
if ((${#js_tests[@]})); then
  ORVIX_BUILD_DIR="$PWD/build/dev" node --test --test-concurrency=4 "${js_tests[@]}" || status=1
fi
# The module suites once more against the asan build of the module.
if [[ -f build/asan/orvixfs_testing.node ]]; then
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" ASAN_OPTIONS=detect_leaks=0 \
    ORVIX_BUILD_DIR="$PWD/build/asan" node --test --test-concurrency=4 tests/js/module_*.test.js || status=1
fi
fuzz_seconds="${ORVIX_FUZZ_SECONDS:-20}"
if ((fuzz_seconds > 0)); then
  bash scripts/fuzz.sh "$fuzz_seconds" || status=1
fi
exit $status
