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
  libre2-dev librocksdb-dev libutf8proc-dev libdtl-dev libsodium-dev ccache clang-format
  clang-19 libclang-rt-19-dev llvm-19
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
)

missing_packages() {
  missing=()
  local p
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
}

# apt-get update takes the lists lock, which DPkg::Lock::Timeout does not cover: while another
# apt-get holds it, update fails at once. Tries again every 2 s for up to $1 seconds.
apt_update() {
  local deadline=$((SECONDS + $1)) out
  until out=$(apt-get "${apt_wait[@]}" update -qq 2>&1); do
    if [[ $out != *"/var/lib/apt/lists/lock"* ]] || ((SECONDS >= deadline)); then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 2
  done
  [[ -z $out ]] || printf '%s\n' "$out"
}

# Sourced (by the tests): the functions alone.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

missing_packages
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    # Set-ups running side by side take turns here; the one that comes second finds the
    # packages the first installed. Another apt-get holding dpkg's lock or the lists lock is
    # waited for as well.
    exec 9>/var/lock/orvix-bootstrap-packages.lock
    flock -w 1800 9 || { echo "bootstrap: another set-up kept the package lock for 30 minutes" >&2; exit 1; }
    missing_packages
    if ((${#missing[@]})); then
      echo "bootstrap: installing ${missing[*]}"
      apt_wait=(-o DPkg::Lock::Timeout=900)
      apt_update 900
      DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
    fi
    exec 9>&-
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
