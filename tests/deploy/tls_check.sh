#!/usr/bin/env bash
# deploy/nginx-tls.conf in front of the real server with a self-signed
# certificate: https answers the probes and a signed API call, plain http
# is sent to https, and the certificate is the one nginx was given.
# Usage: tls_check.sh SOURCE_DIR SERVER_BINARY SIGN_TOOL
# Needs TEST_DATABASE_URL and TEST_REDIS_URL (scripts/test.sh sets them).
set -euo pipefail
SRC=$1 SERVER=$2 SIGN=$3
ROOT=$SRC
. "$SRC/scripts/lib.sh"
TMP=$(mktemp -d /tmp/tls_check.XXXXXX)
chmod 755 "$TMP"
pids=()
DB=""
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    [ -f "$TMP/nginx.pid" ] && kill "$(cat "$TMP/nginx.pid")" 2>/dev/null || true
    wait 2>/dev/null || true
    [ -n "$DB" ] && psql -q "$TEST_DATABASE_URL" -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1 || true
    rm -rf "$TMP"
}
trap cleanup EXIT
# Ports below Linux's ephemeral range (32768-60999), so that no outgoing
# connection of another test holds one when nginx or the server binds it.
low_port() {
    local p
    for _ in $(seq 1 200); do
        p=$((20000 + RANDOM % 12000))
        port_busy "$p" || { echo "$p"; return 0; }
    done
    return 1
}
fail() { printf 'FAIL: %s\n' "$*" >&2; for f in "$TMP"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done; exit 1; }

# A database of its own with one player.
DB="tls_check_$$"
psql -q "$TEST_DATABASE_URL" -c "CREATE DATABASE $DB" >/dev/null
DBURL="${TEST_DATABASE_URL%/*}/$DB"
psql -q -v ON_ERROR_STOP=1 "$DBURL" -f "$SRC/db/schema.sql" >/dev/null
psql -q "$DBURL" -c "INSERT INTO users (telegram_id, first_name, stars_balance) VALUES (5001, 'Tess', 42)" >/dev/null

APP=$(low_port) HTTPS=$(low_port) HTTP=$(low_port)
BOT="777:tls-check-bot-token"
env -i PATH="$PATH" PORT="$APP" HOST=127.0.0.1 DATABASE_URL="$DBURL" REDIS_URL="$TEST_REDIS_URL" \
    SECRET_KEY=s BOT_TOKEN="$BOT" ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    "$SERVER" >"$TMP/server.log" 2>&1 &
pids+=($!)

# A self-signed certificate for localhost.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$TMP/privkey.pem" -out "$TMP/fullchain.pem" >"$TMP/openssl.log" 2>&1 || fail "openssl"

# The example as written, with this run's ports, names and files.
sed -e "s#listen 443 ssl http2;#listen 127.0.0.1:$HTTPS ssl http2;#" \
    -e "s#listen 80;#listen 127.0.0.1:$HTTP;#" \
    -e "s#server_name quiz.example.com;#server_name localhost;#" \
    -e "s#/etc/ssl/quiz/#$TMP/#" \
    -e "s#proxy_pass http://127.0.0.1:8080;#proxy_pass http://127.0.0.1:$APP;#" \
    "$SRC/deploy/nginx-tls.conf" >"$TMP/site.conf"
grep -q "127.0.0.1:$HTTPS ssl" "$TMP/site.conf" && grep -q "$TMP/privkey.pem" "$TMP/site.conf" \
    && grep -q "127.0.0.1:$APP;" "$TMP/site.conf" || fail "the example's listen/certificate/upstream lines changed"
mkdir -p "$TMP/tmp"
cat >"$TMP/nginx.conf" <<CONF
pid $TMP/nginx.pid;
error_log $TMP/nginx-error.log;
events {}
http {
    access_log off;
    client_body_temp_path $TMP/tmp/body;
    proxy_temp_path $TMP/tmp/proxy;
    fastcgi_temp_path $TMP/tmp/fastcgi;
    uwsgi_temp_path $TMP/tmp/uwsgi;
    scgi_temp_path $TMP/tmp/scgi;
    include $TMP/site.conf;
}
CONF
nginx -t -c "$TMP/nginx.conf" -p "$TMP" >"$TMP/nginx-t.log" 2>&1 || fail "nginx -t"
nginx -c "$TMP/nginx.conf" -p "$TMP" -g 'daemon off;' >"$TMP/nginx.log" 2>&1 &
pids+=($!)

ready=0
for _ in $(seq 1 600); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$APP/healthz" 2>/dev/null && port_busy "$HTTPS" && port_busy "$HTTP"; then
        ready=1
        break
    fi
    sleep 0.1
done
[ "$ready" = 1 ] || fail "the server or nginx did not come up"

CURL=(curl -sS --max-time 20 --cacert "$TMP/fullchain.pem")
code=$("${CURL[@]}" -o "$TMP/healthz" -w '%{http_code}' "https://localhost:$HTTPS/healthz") || fail "https /healthz"
[ "$code" = 200 ] || fail "https /healthz answered $code"
grep -q '"status":"ok"' "$TMP/healthz" || fail "https /healthz body: $(cat "$TMP/healthz")"

init=$(BOT_TOKEN="$BOT" "$SIGN" --id 5001 --first-name Tess)
code=$("${CURL[@]}" -o "$TMP/me" -w '%{http_code}' -H "Authorization: tma $init" "https://localhost:$HTTPS/api/me")
[ "$code" = 200 ] || fail "https /api/me answered $code: $(cat "$TMP/me")"
grep -q '"telegram_id":5001' "$TMP/me" || fail "https /api/me body: $(cat "$TMP/me")"
code=$("${CURL[@]}" -o /dev/null -w '%{http_code}' "https://localhost:$HTTPS/api/me")
[ "$code" = 401 ] || fail "unsigned https /api/me answered $code"

# Plain http is redirected to https.
loc=$(curl -sS --max-time 20 -o /dev/null -w '%{http_code} %{redirect_url}' "http://localhost:$HTTP/api/me")
[[ "$loc" == "301 https://localhost/api/me" ]] || fail "http answered: $loc"

# Without the certificate, curl refuses the self-signed one: TLS is real.
if curl -sS --max-time 20 -o /dev/null "https://localhost:$HTTPS/healthz" 2>/dev/null; then
    fail "a certificate nobody signed was accepted"
fi
"${CURL[@]}" -D "$TMP/headers" -o /dev/null "https://localhost:$HTTPS/healthz" || fail "https /healthz"
grep -qi "^strict-transport-security:" "$TMP/headers" || fail "no HSTS header: $(cat "$TMP/headers")"
echo "tls check passed"
