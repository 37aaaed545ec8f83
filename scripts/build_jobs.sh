# Sourced by the build scripts: how many compile jobs to run, and the load above which ninja
# starts no new one. One job per CPU, but at most one per 2 GiB of memory (a sanitizer build of
# a test file takes more than 1 GiB); a build beside this one raises the load, so the two share
# the CPUs instead of running out of memory together.
build_cpus="$(nproc)"
build_jobs="$(awk '/^MemTotal:/ { print int($2 / 2097152) }' /proc/meminfo)"
((build_jobs >= 1)) || build_jobs=1
((build_jobs <= build_cpus)) || build_jobs="$build_cpus"
build_jobs="${ORVIX_BUILD_JOBS:-$build_jobs}"
build_load="$build_cpus"
