#!/usr/bin/env bash
# Installs what the build needs on a Debian machine, installs the npm packages and builds the
# `dev` preset. Usage: scripts/bootstrap.sh [--target <target>] [preset...]   (default: dev)
# With --target only that target (and what it needs) is built in each preset, for example
# orvixfs_node, the module alone; without it everything is built, tests and benchmarks included.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
if [[ ${1:-} == --target ]]; then
  [[ -n ${2:-} ]] || { echo "bootstrap: --target needs a target name" >&2; exit 2; }
  targets=(--target "$2")
  shift 2
fi

APT_PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libgrpc++-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libre2-dev librocksdb-dev libutf8proc-dev libdtl-dev ccache clang-format
  clang-19 libclang-rt-19-dev llvm-19
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # node and npm may come from elsewhere than Debian's packages.
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "bootstrap: installing ${missing[*]}"
    # Another set-up running beside this one holds the package lock for a while: wait for it.
    apt_wait=(-o DPkg::Lock::Timeout=900)
    apt-get "${apt_wait[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "bootstrap: missing packages; run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi

source scripts/build_jobs.sh
presets=("$@")
((${#presets[@]})) || presets=(dev)
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "${targets[@]}" -- -j"$build_jobs" -l"$build_load"
done
