#!/usr/bin/env bash
# Installs the build into a temporary prefix with `cmake --install` and
# checks what lands there (the server, sign-init-data, the schema), then has
# systemd-analyze verify the unit in deploy/ against that installation.
# Usage: deploy_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC=$1
BUILD=$2
TMP=$(mktemp -d /tmp/deploy_check.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$TMP/prefix" >"$TMP/install.log" || { cat "$TMP/install.log" >&2; fail "cmake --install"; }
for f in bin/quiz-server bin/sign-init-data share/quiz-server/schema.sql; do
    [ -f "$TMP/prefix/$f" ] || fail "not installed: $f"
done
[ -x "$TMP/prefix/bin/quiz-server" ] && [ -x "$TMP/prefix/bin/sign-init-data" ] || fail "programs not executable"
cmp -s "$SRC/db/schema.sql" "$TMP/prefix/share/quiz-server/schema.sql" || fail "schema.sql differs"
"$TMP/prefix/bin/quiz-server" --version | grep -Eq '^quiz-server [0-9]+\.[0-9]+\.[0-9]+$' || fail "--version"

unit="$SRC/deploy/quiz-server.service"
grep -q '^ExecStart=/usr/local/bin/quiz-server$' "$unit" || fail "ExecStart is not the installed binary"
grep -q '^KillSignal=SIGTERM$' "$unit" || fail "KillSignal"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s*$/\1/p' "$unit")
[ -n "$stop" ] && [ "$stop" -gt 20 ] || fail "TimeoutStopSec must exceed the default SHUTDOWN_TIMEOUT (20 s)"
for key in User EnvironmentFile Restart NoNewPrivileges ProtectSystem PrivateTmp; do
    grep -q "^$key=" "$unit" || fail "no $key="
done
grep -q '^User=root$' "$unit" && fail "runs as root"

# The same unit pointing at this installation; any warning fails.
mkdir -p "$TMP/unit"
sed "s#^ExecStart=/usr/local/bin/quiz-server#ExecStart=$TMP/prefix/bin/quiz-server#" "$unit" >"$TMP/unit/quiz-server.service"
out=$(systemd-analyze verify "$TMP/unit/quiz-server.service" 2>&1) || { printf '%s\n' "$out" >&2; fail "systemd-analyze verify"; }
[ -z "$out" ] || { printf '%s\n' "$out" >&2; fail "systemd-analyze verify warned"; }
echo "deploy check passed"
