#!/usr/bin/env bash
# The backup of the README: pg_dump in custom format of a database the
# server has been writing to, pg_restore into an empty database, and the
# server on the restored copy answers exactly as it did on the original
# (balances, histories, the quiz with its questions).
# Usage: backup_check.sh SOURCE_DIR SERVER_BINARY SIGN_TOOL
# Needs TEST_DATABASE_URL and TEST_REDIS_URL (scripts/test.sh sets them).
set -euo pipefail
SRC=$1 SERVER=$2 SIGN=$3
ROOT=$SRC
. "$SRC/scripts/lib.sh"
TMP=$(mktemp -d /tmp/backup_check.XXXXXX)
pid=""
DBS=()
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wait 2>/dev/null || true
    for d in "${DBS[@]}"; do psql -q "$TEST_DATABASE_URL" -c "DROP DATABASE IF EXISTS $d" >/dev/null 2>&1 || true; done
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
fail() { printf 'FAIL: %s\n' "$*" >&2; [ -f "$TMP/server.log" ] && tail -n 20 "$TMP/server.log" >&2; exit 1; }

BOT="778:backup-check-bot-token"
PORT=$(low_port)
newdb() {
    psql -q "$TEST_DATABASE_URL" -c "CREATE DATABASE $1" >/dev/null
    DBS+=("$1")
}
serve() {  # serve DATABASE_URL: the server on $PORT over that database
    env -i PATH="$PATH" PORT="$PORT" HOST=127.0.0.1 DATABASE_URL="$1" REDIS_URL="$TEST_REDIS_URL" \
        SECRET_KEY=s BOT_TOKEN="$BOT" ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
        "$SERVER" >>"$TMP/server.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do
        curl -fsS -o /dev/null "http://127.0.0.1:$PORT/healthz" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "the server did not start"
}
stop() { kill -TERM "$pid"; wait "$pid" || true; pid=""; }
call() {  # call USER METHOD PATH [BODY]: the answer's body
    local init
    init=$(BOT_TOKEN="$BOT" "$SIGN" --id "$1" --first-name P)
    curl -sS --max-time 30 -X "$2" -H "Authorization: tma $init" -H 'Content-Type: application/json' \
        ${4:+--data "$4"} "http://127.0.0.1:$PORT$3"
}
# What a player and staff see, with the request-dependent parts left out.
snapshot() {
    {
        call 5101 GET /api/me
        call 5101 GET /api/user/transactions
        call 5101 GET /api/user/purchases
        call 5102 GET /api/me
        call 5101 GET /api/quizzes/1
        call 9001 GET /api/admin/purchases
    } | sed -E 's/"(created_at|updated_at|completed_at|purchased_at|delivered_at)":"[^"]*"/"\1":-/g'
}

ORIG="backup_orig_$$" COPY="backup_copy_$$"
newdb "$ORIG"
ORIG_URL="${TEST_DATABASE_URL%/*}/$ORIG"
psql -q -v ON_ERROR_STOP=1 "$ORIG_URL" -f "$SRC/db/schema.sql" >/dev/null
psql -q -v ON_ERROR_STOP=1 "$ORIG_URL" >/dev/null <<'SQL'
INSERT INTO users (telegram_id, first_name, stars_balance) VALUES (5101, 'Pia', 50), (5102, 'Pol', 5), (9001, 'Ada', 0);
INSERT INTO admins (telegram_id, role, name) VALUES (9001, 'admin', 'Ada');
INSERT INTO quizzes (title, description, reward_stars, has_timer, can_repeat, is_active)
    VALUES ('Capitals', 'Where is what', 7, false, false, true);
INSERT INTO questions (quiz_id, text, type, options, order_index)
    VALUES (1, 'Capital of France?', 'single', '[{"id":1,"text":"Paris","is_correct":true},{"id":2,"text":"Rome","is_correct":false}]', 1);
INSERT INTO rewards (title, description, price_stars, delivery_type, stock, is_active)
    VALUES ('Sticker', 'A sticker', 15, 'digital', 10, true);
SQL

# The server writes: a submission, a purchase and a grant.
serve "$ORIG_URL"
call 5101 POST /api/quizzes/1/submit '{"answers":[{"question_id":1,"option_ids":[1]}]}' | grep -q '"success":true' || fail "submission"
call 5101 POST /api/rewards/1/purchase | grep -q '"success":true' || fail "purchase"
call 9001 POST /api/admin/users/grant-stars '{"user_id":5102,"amount":11}' | grep -q '"success":true' || fail "grant"
before=$(snapshot)
grep -q '"stars_balance":42' <<<"$before" || fail "balance after the writes: $before"
stop

# The backup as the README gives it, restored into an empty database.
pg_dump --format=custom --file="$TMP/quiz.dump" "$ORIG_URL" || fail "pg_dump"
newdb "$COPY"
COPY_URL="${TEST_DATABASE_URL%/*}/$COPY"
pg_restore --no-owner --exit-on-error --dbname="$COPY_URL" "$TMP/quiz.dump" || fail "pg_restore"

serve "$COPY_URL"
after=$(snapshot)
[ "$before" = "$after" ] || fail "the restored database answers differently:
before: $before
after:  $after"
# Sequences came along: new rows get new ids, not those of restored ones.
call 5102 POST /api/rewards/1/purchase >/dev/null
[ "$(psql -tA "$COPY_URL" -c 'SELECT count(DISTINCT id) FROM purchases')" = 2 ] || fail "a purchase after the restore reused an id"
stop
echo "backup check passed"
