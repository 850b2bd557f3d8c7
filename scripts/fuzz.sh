#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang 19 (Debian 12),
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for a
# bounded time on its seed corpus. Not part of the test suite.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS (default 60, or FUZZ_SECONDS) is the run time per target; TARGET
# names (e.g. json_fuzz) pick targets, default all of fuzz/*_fuzz.cpp.
# The growing corpora live in build/fuzz/corpus/<target> (seeded from
# fuzz/corpus/<target>) and findings in build/fuzz/findings/<target>.
# Exits 1 when any target found a crash, leak, hang or failed check.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/scripts/lib.sh"
cd "$ROOT"

SECONDS_PER_TARGET=${1:-${FUZZ_SECONDS:-60}}
[ $# -gt 0 ] && shift
case "$SECONDS_PER_TARGET" in '' | *[!0-9]*) die "run time must be a number of seconds: $SECONDS_PER_TARGET" ;; esac

BUILD="$ROOT/build/fuzz"
JOBS=$(nproc 2>/dev/null || echo 4)

# clang 19 is the first Debian 12 clang whose C++ front end lets libstdc++
# 12 declare std::expected (clang 14 and 16 report __cpp_concepts 201907).
install_missing ca-certificates cmake ninja-build pkg-config ccache libboost1.81-dev libboost-json1.81-dev \
    libboost-url1.81-dev libboost-context1.81-dev libpq-dev libssl-dev clang-19 libclang-rt-19-dev
# The fuzzers link the whole application, the staff console's libraries from node_modules included.
{ command -v node && command -v npm; } >/dev/null 2>&1 || install_missing nodejs npm
npm_install

log "building fuzz targets in $BUILD"
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
    -DFUZZ=ON -DBUILD_TESTS=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$ROOT"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

failed=()
summary=()
for t in "${targets[@]}"; do
    corpus="$BUILD/corpus/$t"
    findings="$BUILD/findings/$t"
    mkdir -p "$corpus" "$findings"
    opts=(-max_total_time="$SECONDS_PER_TARGET" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
          -artifact_prefix="$findings/" -close_fd_mask=1)
    case "$t" in
        http_*) opts+=(-dict="$ROOT/fuzz/http.dict") ;;
    esac
    # Raw requests may exceed the (lowered) header limit of the wire target.
    [ "$t" = http_wire_fuzz ] && opts+=(-max_len=8192)
    seeds=()
    [ -d "$ROOT/fuzz/corpus/$t" ] && seeds+=("$ROOT/fuzz/corpus/$t")
    log "fuzzing $t for ${SECONDS_PER_TARGET}s"
    logfile="$findings/run.log"
    if "$BUILD/fuzz/$t" "${opts[@]}" "$corpus" "${seeds[@]}" >"$logfile" 2>&1; then
        status=ok
    else
        status=FAILED
        failed+=("$t")
        grep -E 'ERROR|SUMMARY|check failed|Test unit written' "$logfile" | head -n 20 >&2 || true
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logfile" | tail -n 1)
    summary+=("$(printf '%-18s %-7s %10s runs  corpus %s' "$t" "$status" "${runs:-?}" "$(ls "$corpus" | wc -l)")")
done

echo
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    printf '\nfindings (inputs and logs) under %s/findings: %s\n' "$BUILD" "${failed[*]}" >&2
    exit 1
fi
