# Sourced by the fuzz scripts: `fuzz_targets NAME...` sets the array `targets` to the names given,
# or to every target of tests/fuzz/ when none is.
fuzz_targets() {
  targets=("$@")
  if ((${#targets[@]} == 0)); then
    local src name
    for src in tests/fuzz/fuzz_*.cpp; do
      name="$(basename "$src" .cpp)"
      targets+=("${name#fuzz_}")
    done
  fi
}
