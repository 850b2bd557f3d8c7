#!/usr/bin/env bash
# Installs the build into a temporary prefix with `cmake --install` and
# checks what lands there (the server, sign-init-data, the schema, the
# settings example, the unit written for that prefix), has systemd-analyze
# verify the installed unit, and checks that deploy/env.example lists every
# setting of `quiz-server --help` with its default.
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

# The unit as installed: ExecStart is the binary of this prefix.
unit="$TMP/prefix/share/quiz-server/quiz-server.service"
[ -f "$unit" ] || fail "not installed: share/quiz-server/quiz-server.service"
grep -q "^ExecStart=$TMP/prefix/bin/quiz-server\$" "$unit" || fail "ExecStart is not the installed binary: $(grep '^ExecStart=' "$unit")"
grep -Eq '@[A-Z_]+@' "$unit" && fail "unit has an unfilled @VARIABLE@"
grep -q '^KillSignal=SIGTERM$' "$unit" || fail "KillSignal"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s*$/\1/p' "$unit")
[ -n "$stop" ] && [ "$stop" -gt 20 ] || fail "TimeoutStopSec must exceed the default SHUTDOWN_TIMEOUT (20 s)"
for key in User EnvironmentFile Restart NoNewPrivileges ProtectSystem PrivateTmp; do
    grep -q "^$key=" "$unit" || fail "no $key="
done
grep -q '^User=root$' "$unit" && fail "runs as root"

# The installed unit as it stands; any warning fails.
out=$(systemd-analyze verify "$unit" 2>&1) || { printf '%s\n' "$out" >&2; fail "systemd-analyze verify"; }
[ -z "$out" ] || { printf '%s\n' "$out" >&2; fail "systemd-analyze verify warned"; }

# deploy/env.example, installed beside the unit, lists every setting that
# --help lists (and no other), each with the default --help gives.
example="$SRC/deploy/env.example"
cmp -s "$example" "$TMP/prefix/share/quiz-server/env.example" || fail "env.example not installed"
help=$("$TMP/prefix/bin/quiz-server" --help)
names=$(sed -n 's/^  \([A-Z][A-Z0-9_]*\)  .*/\1/p' <<<"$help")
[ "$(wc -l <<<"$names")" -ge 20 ] || fail "--help lists too few settings: $names"
for name in $names; do
    line=$(grep -E "^#?$name=" "$example" | head -n1) || fail "env.example does not list $name"
    value=${line#*=}
    default=$(sed -n "s/^  $name  .*(default \(.*\))\$/\1/p" <<<"$help")
    # A machine-dependent default is described in a comment and left empty.
    if [ -n "$default" ] && [ -n "$value" ] && [ "${line:0:1}" = "#" ] && [ "$value" != "$default" ]; then
        fail "env.example gives $name=$value, --help says the default is $default"
    fi
done
for name in $(sed -n 's/^#\{0,1\}\([A-Z][A-Z0-9_]*\)=.*/\1/p' "$example"); do
    grep -qx "$name" <<<"$names" || fail "env.example lists $name, which the server does not know"
done
echo "deploy check passed"
