#!/usr/bin/env bash
# Builds the server and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/test) and runs the whole suite against a
# throwaway PostgreSQL cluster and Redis server that live only as long as
# this script. Meant for a fresh Debian 12 machine, run as root; installs
# whatever is missing first. Arguments go to ctest (-R connection_bound runs
# the tests whose names match).
#
# Exported to the tests:
#   TEST_DATABASE_URL  postgres://postgres@127.0.0.1:PORT/postgres (tests create their own databases)
#   TEST_REDIS_URL     redis://127.0.0.1:PORT/0
#   TEST_REDIS_SOCKET  the Redis unix socket
#   TEST_PG_BIN, TEST_PG_DATA, TEST_PG_PORT, TEST_PG_USER
#                      to stop and restart PostgreSQL from a test
#                      (pg_ctl must run as TEST_PG_USER)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/scripts/lib.sh"
cd "$ROOT"

JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}
BUILD="$ROOT/build/test"

# ---- packages --------------------------------------------------------------
extra=()
# The browser checks of the API viewer and the console drive a headless Chromium.
[ -f "$ROOT/tests/app/docs/browser_check.mjs" ] && extra+=(chromium)
[ -f "$ROOT/tests/app/console/console_check.mjs" ] && extra+=(chromium)
# The QR code images are checked by decoding them with zbarimg (SVG drawn by
# rsvg-convert; the console's printed sheet from a screenshot).
extra+=(zbar-tools librsvg2-bin)
# The metrics tests and the alert rules' tests run promtool and a Prometheus
# server; the unit file is checked by systemd-analyze.
extra+=(prometheus systemd)
# The Redis failover tests run a replica and three Sentinels.
extra+=(redis-sentinel)
# Several processes behind HAProxy; nginx terminating TLS in front of the server.
extra+=(haproxy nginx)
# The transaction-pooling test runs the server behind PgBouncer; the thread
# count test pins the server with taskset (util-linux).
extra+=(pgbouncer util-linux)
install_base_packages "${extra[@]}"
npm_install

# ---- build -----------------------------------------------------------------
log "building (ASan + UBSan) in $BUILD"
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# ---- throwaway services ----------------------------------------------------
TMP=$(mktemp -d /tmp/tq-test.XXXXXX)
chmod 755 "$TMP"  # the postgres user must enter it

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    stop_services
    rm -rf "$TMP"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_services "$TMP" --redis-socket \
    --pg-opt "-c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=500"

export TEST_DATABASE_URL="postgres://postgres@127.0.0.1:$SVC_PG_PORT/postgres"
export TEST_REDIS_URL="redis://127.0.0.1:$SVC_REDIS_PORT/0"
export TEST_REDIS_SOCKET="$SVC_REDIS_SOCKET"
export TEST_PG_BIN="$SVC_PG_BIN" TEST_PG_DATA="$SVC_PG_DATA" TEST_PG_PORT="$SVC_PG_PORT" TEST_PG_USER="$SVC_PG_USER"

# ---- sanitizer settings ----------------------------------------------------
# LeakSanitizer needs ptrace; where it is not allowed (some containers) it
# aborts every program, so leak checking is switched off there.
LEAKS=1
probe=$(find "$BUILD" -maxdepth 1 -type f -name '*_test' -perm -u+x -print -quit)
probe_out=""
[ -n "$probe" ] && probe_out=$(ASAN_OPTIONS=detect_leaks=1 "$probe" --gtest_list_tests 2>&1 >/dev/null || true)
if grep -q "LeakSanitizer has encountered a fatal error" <<<"$probe_out"; then
    LEAKS=0
    log "LeakSanitizer cannot run here (ptrace not allowed): detect_leaks=0"
fi
export ASAN_OPTIONS="detect_leaks=$LEAKS:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# ---- tests -----------------------------------------------------------------
log "running tests (-j$JOBS)"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" "$@"

# ---- browser check ---------------------------------------------------------
# The checks in headless Chromium are registered with CTest as
# docs_browser_check and console_browser_check and so ran above, when the
# project has node_modules/playwright-core. Further browser checks that are
# not CTest tests hook in here.

log "all tests passed"
