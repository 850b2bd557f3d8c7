#!/usr/bin/env bash
# The benchmark: builds a release server in build/bench, starts a PostgreSQL,
# a Redis and the server of its own (in a temporary folder, loopback ports),
# seeds users, a repeatable quiz, rewards and QR tokens, and drives six routes
# with wrk at 64 connections, each against its ceiling: nginx serving a static
# body of the same size over keep-alive (HTTP), and pgbench running the same
# SQL statements with prepared statements at the same concurrency (database),
# once one statement per round trip and once with the route's statements sent
# together inside \startpipeline ... \endpipeline. Prints one table (with
# wrk's median and 99th percentile latency for each route), then the server's resident memory at start and with
# 10,000 idle keep-alive connections, what the coroutine stacks it keeps for
# reuse cost after the runs, and its start-up time.
#
# Run as root (or with sudo) on Debian 12: bash bench/run.sh
# Environment: BENCH_DURATION (seconds per measured run, 10), BENCH_WARMUP (2),
# BENCH_CONNECTIONS (64), BENCH_THREADS (wrk threads, 4), BENCH_USERS (500),
# BENCH_IDLE (idle connections, 10000), BENCH_ROUTES (space-separated subset
# of: me quiz rewards submit purchase qr), BENCH_SERVER_LOG (where the
# server's request log goes; default a file in the temporary folder),
# BENCH_KEEP (1: keep the temporary folder), BENCH_HOLD (1: keep everything
# running after the report, for profiling, until interrupted), BENCH_CPUS (a
# taskset CPU list, e.g. 0-5: everything started after the build, services,
# server, nginx, wrk and pgbench, runs on those CPUs only, so both sides of
# each ratio share the same cores; default: no pinning).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/scripts/lib.sh"
cd "$ROOT"

DURATION=${BENCH_DURATION:-10}
WARMUP=${BENCH_WARMUP:-2}
CONNS=${BENCH_CONNECTIONS:-64}
THREADS=${BENCH_THREADS:-4}
USERS=${BENCH_USERS:-500}
IDLE=${BENCH_IDLE:-10000}
ROUTES=${BENCH_ROUTES-me quiz rewards submit purchase qr}
BUILD="$ROOT/build/bench"
BENCH="$ROOT/bench"
USER_BASE=2000000  # users are USER_BASE+1 .. USER_BASE+USERS

# ---- packages and build ----------------------------------------------------
install_base_packages wrk nginx postgresql-contrib python3
npm_install  # the console's libraries are built into the server
log "building the release server in $BUILD"
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=OFF -DBUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 4)" --target server sign-init-data >/dev/null

# Pinning: the shell's affinity is inherited by everything it starts from here.
if [ -n "${BENCH_CPUS:-}" ]; then
    taskset -pc "$BENCH_CPUS" $$ >/dev/null || die "BENCH_CPUS=$BENCH_CPUS: taskset failed"
    log "pinned to CPUs $BENCH_CPUS"
fi

# Enough descriptors for the idle connections on both ends.
ulimit -Hn 200000 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -gt $((IDLE + 1000)) ] || IDLE=$(($(ulimit -n) - 1000))

# ---- services --------------------------------------------------------------
WORK=$(mktemp -d /var/tmp/tq-bench.XXXXXX)
chmod 755 "$WORK"  # the postgres user must enter it
# Ports below the ephemeral range (which the load itself uses up), not bound
# by any socket, distinct from one another.
TAKEN=" "
bench_port() {
    local p i
    for i in $(seq 1 500); do
        p=$((20000 + RANDOM % 12000))
        [[ "$TAKEN" == *" $p "* ]] && continue
        ss -Htan "( sport = :$p )" 2>/dev/null | grep -q . && continue
        TAKEN+="$p "
        echo "$p"
        return 0
    done
    die "no free loopback port found"
}
SERVER_PID=""
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
    [ -f "$WORK/nginx/nginx.pid" ] && kill "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null || true
    stop_services
    if [ "${BENCH_KEEP:-0}" = 1 ]; then log "kept $WORK"; else rm -rf "$WORK"; fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A throwaway cluster and Redis on loopback only, for this run.
start_services "$WORK" --ports bench_port --pg-opt "-c max_connections=300"
PG_BIN=$SVC_PG_BIN
PG_PORT=$SVC_PG_PORT
REDIS_PORT=$SVC_REDIS_PORT
TAKEN+="$PG_PORT $REDIS_PORT "
NGINX_PORT=$(bench_port); TAKEN+="$NGINX_PORT "
PORT=$(bench_port)

DB=tq_bench
psqlq() { PGOPTIONS='-c client_min_messages=warning' psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -qAtX -v ON_ERROR_STOP=1 "$@"; }
psqlq -d postgres -c "CREATE DATABASE $DB"
psqlq -d "$DB" -f db/schema.sql

# ---- seed ------------------------------------------------------------------
# Funded users; a repeatable quiz without cooldown with five questions; ten
# active rewards with unlimited stock (the cheapest one is bought).
psqlq -d "$DB" <<EOF
INSERT INTO users (telegram_id, username, first_name, stars_balance)
SELECT $USER_BASE + g, 'u' || g, 'User ' || g, 1000000000 FROM generate_series(1, $USERS) g;
INSERT INTO quizzes (title, description, reward_stars, has_timer, can_repeat, repeat_cooldown_hours)
VALUES ('Bench quiz', 'Five questions, repeatable', 1, false, true, NULL);
INSERT INTO questions (quiz_id, text, type, options, order_index)
SELECT 1, 'Question ' || g, 'single_choice',
       jsonb_build_array(jsonb_build_object('id', 1, 'text', 'Right', 'is_correct', true),
                         jsonb_build_object('id', 2, 'text', 'Wrong', 'is_correct', false),
                         jsonb_build_object('id', 3, 'text', 'Wrong too', 'is_correct', false),
                         jsonb_build_object('id', 4, 'text', 'Also wrong', 'is_correct', false)), g
FROM generate_series(1, 5) g;
INSERT INTO rewards (title, description, price_stars, delivery_type, instructions, stock)
SELECT 'Reward ' || g, 'A reward of the bench shop', g, 'in_app', 'Show this screen', -1 FROM generate_series(1, 10) g;
EOF
QUIZ_ID=1
REWARD_ID=1
PRICE=1
ANSWERS=$(psqlq -d "$DB" -c "SELECT json_agg(json_build_object('question_id', id, 'option_ids', json_build_array(1)) ORDER BY order_index) FROM questions WHERE quiz_id = $QUIZ_ID")
SUBMIT_BODY="{\"answers\":$ANSWERS}"

# QR reward tokens of one star, stored as the token service stores them.
# Measured runs and warm-ups draw from separate prefixes; each request takes
# a token no other request takes.
QR_MEASURED=$((DURATION * 40000))
QR_WARM=$((WARMUP * 40000 + 1000))
seed_tokens() {  # seed_tokens PREFIX COUNT
    python3 - "$1" "$2" <<'EOF' | redis-cli -h 127.0.0.1 -p "$REDIS_PORT" --pipe >/dev/null
import sys
prefix, count = sys.argv[1], int(sys.argv[2])
val = '{"type":"reward","value":"1","used":false}'
out = sys.stdout
digits = 32 - len(prefix)
for i in range(count):
    key = "qr_token:" + prefix + str(i).zfill(digits)
    out.write(f"*5\r\n$3\r\nSET\r\n${len(key)}\r\n{key}\r\n${len(val)}\r\n{val}\r\n$2\r\nEX\r\n$7\r\n2592000\r\n")
EOF
}
if [[ " $ROUTES " == *" qr "* ]]; then
    seed_tokens m "$QR_MEASURED"
    seed_tokens w "$QR_WARM"
fi
log "seeded $USERS users, quiz $QUIZ_ID, 10 rewards, $((QR_MEASURED + QR_WARM)) QR tokens"

# ---- server ----------------------------------------------------------------
BOT_TOKEN="123456:bench-$(openssl rand -hex 16)"
SERVER_ENV=(env -i PATH="$PATH" PORT="$PORT" DATABASE_URL="postgres://postgres@127.0.0.1:$PG_PORT/$DB?sslmode=disable"
            REDIS_URL="redis://127.0.0.1:$REDIS_PORT/0" SECRET_KEY="$(openssl rand -hex 32)" BOT_TOKEN="$BOT_TOKEN")
SERVER_LOG=${BENCH_SERVER_LOG:-$WORK/server.out}
mkdir -p "$WORK/run"  # the server's working directory: no .env there

# sign_pool FILE: fresh init data for every user (each at most seconds old when used).
sign_pool() {
    seq $((USER_BASE + 1)) $((USER_BASE + USERS)) |
        xargs -P 8 -n 64 sh -c 'tool=$0 token=$1; shift
            for id; do "$tool" --bot-token "$token" --id "$id" --first-name "User $id" --username "u$id"; done' \
            "$BUILD/sign-init-data" "$BOT_TOKEN" >"$1.tmp"
    mv "$1.tmp" "$1"
}

log "start-up time (5 starts)"
STARTUPS=$(cd "$WORK/run" && "${SERVER_ENV[@]}" python3 "$BENCH/probe.py" startup "$PORT" 5 -- "$BUILD/server")

(cd "$WORK/run" && exec "${SERVER_ENV[@]}" "$BUILD/server" >"$SERVER_LOG" 2>"$WORK/server.err") &
SERVER_PID=$!
for _ in $(seq 1 200); do port_busy "$PORT" && break; sleep 0.05; done
port_busy "$PORT" || { cat "$WORK/server.err" >&2; die "the server did not start"; }

log "resident memory with $IDLE idle keep-alive connections"
sign_pool "$WORK/init.txt"
IDLE_OUT=$(python3 "$BENCH/probe.py" idle "$PORT" "$SERVER_PID" "$IDLE" "$WORK/init.txt")

# ---- nginx -----------------------------------------------------------------
mkdir -p "$WORK/nginx/www/r" "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_timeout 300s;
    keepalive_requests 100000000;
    client_body_temp_path $WORK/nginx/tmp/body;
    proxy_temp_path $WORK/nginx/tmp/proxy;
    fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
    scgi_temp_path $WORK/nginx/tmp/scgi;
    default_type application/json;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/nginx/www;
    }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" || die "nginx did not start"

# ---- runs ------------------------------------------------------------------
# wrk_run URL SECONDS METHOD PATH BODY QR_PREFIX: prints the BENCH line.
wrk_run() {
    BENCH_METHOD=$3 BENCH_PATH=$4 BENCH_BODY=$5 BENCH_QR_PREFIX=$6 BENCH_INIT_FILE="$WORK/init.txt" \
        BENCH_THREADS="$THREADS" wrk -t "$THREADS" -c "$CONNS" -d "${2}s" --timeout 10s \
        -s "$BENCH/route.lua" "$1" | grep '^BENCH'
}
field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }
rps() { awk -v r="$(field requests "$1")" -v d="$(field duration_us "$1")" 'BEGIN { printf "%.0f", r / (d / 1e6) }'; }
ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }

# The pipelined form of each pgbench script: its statements (after the \set
# lines) inside one \startpipeline ... \endpipeline.
mkdir -p "$WORK/pgbench"
for f in "$BENCH"/pgbench/*.sql; do
    awk 'BEGIN { open = 0 }
         /^--/ || /^[[:space:]]*$/ { next }
         /^\\set/ { print; next }
         { if (!open) { print "\\startpipeline"; open = 1 } print }
         END { if (open) print "\\endpipeline" }' "$f" >"$WORK/pgbench/$(basename "$f")"
done

# pgbench_run SCRIPT_FILE: transactions per second of the route's statements.
pgbench_run() {
    PGOPTIONS='-c client_min_messages=warning' "$PG_BIN/pgbench" -h 127.0.0.1 -p "$PG_PORT" -U postgres -n \
        -M prepared -c "$CONNS" -j "$THREADS" -T "$DURATION" -f "$1" \
        -D qid="$QUIZ_ID" -D rid="$REWARD_ID" -D price="$PRICE" -D uid_min=$((USER_BASE + 1)) \
        -D uid_max=$((USER_BASE + USERS)) -D score=5 -D stars=1 -D answers="$ANSWERS" "$DB" 2>&1 |
        sed -n 's/^tps = \([0-9.]*\).*/\1/p' | awk '{ printf "%.0f", $1 }'
}

declare -A METHOD PATHS BODY PGSCRIPT
METHOD=([me]=GET [quiz]=GET [rewards]=GET [submit]=POST [purchase]=POST [qr]=POST)
PATHS=([me]=/api/auth/me [quiz]=/api/quizzes/$QUIZ_ID [rewards]=/api/rewards [submit]=/api/quizzes/$QUIZ_ID/submit
       [purchase]=/api/rewards/$REWARD_ID/purchase [qr]=/api/qr/validate)
BODY=([me]="" [quiz]="" [rewards]="" [submit]="$SUBMIT_BODY" [purchase]="" [qr]="")
PGSCRIPT=([me]="" [quiz]=quiz_get [rewards]=rewards [submit]=submit [purchase]=purchase [qr]=qr)

ROWS=()
for r in $ROUTES; do
    url="http://127.0.0.1:$PORT"
    # One answer of the route, to size the static body nginx serves.
    sign_pool "$WORK/init.txt"
    init=$(head -n 1 "$WORK/init.txt")
    if [ "$r" = qr ]; then sample_body='{"payload":"w'"$(printf '%031d' $((QR_WARM - 1)))"'"}'; else sample_body=${BODY[$r]}; fi
    curl -s -o "$WORK/nginx/www/r/$r.json" -X "${METHOD[$r]}" "$url${PATHS[$r]}" \
        -H "X-Telegram-WebApp-Init-Data: $init" -H 'Content-Type: application/json' \
        ${sample_body:+--data "$sample_body"}
    chmod 644 "$WORK/nginx/www/r/$r.json"
    size=$(stat -c %s "$WORK/nginx/www/r/$r.json")

    log "$r: ${METHOD[$r]} ${PATHS[$r]} (answer of $size bytes)"
    qr_warm="" qr_measured=""
    [ "$r" = qr ] && qr_warm=w qr_measured=m
    [ "$WARMUP" -gt 0 ] && wrk_run "$url" "$WARMUP" "${METHOD[$r]}" "${PATHS[$r]}" "${BODY[$r]}" "$qr_warm" >/dev/null
    sign_pool "$WORK/init.txt"
    out=$(wrk_run "$url" "$DURATION" "${METHOD[$r]}" "${PATHS[$r]}" "${BODY[$r]}" "$qr_measured")
    nginx_out=$(wrk_run "http://127.0.0.1:$NGINX_PORT" "$DURATION" GET "/r/$r.json" "" "")
    pg="" pgpipe=""
    if [ -n "${PGSCRIPT[$r]}" ]; then
        pg=$(pgbench_run "$BENCH/pgbench/${PGSCRIPT[$r]}.sql")
        pgpipe=$(pgbench_run "$WORK/pgbench/${PGSCRIPT[$r]}.sql")
    fi
    errors=$(($(field http_errors "$out") + $(field sockerr "$out")))
    ROWS+=("$r|${METHOD[$r]} ${PATHS[$r]}|$(rps "$out")|$(ms "$(field p50_us "$out")")|$(ms "$(field p99_us "$out")")|$errors|$size|$(rps "$nginx_out")|$pg|$pgpipe")
done
RSS_END=$(awk '/^VmRSS:/ { print $2 * 1024 }' "/proc/$SERVER_PID/status")
STACKS_OUT=$(python3 "$BENCH/probe.py" stacks "$SERVER_PID")

# ---- report ----------------------------------------------------------------
echo
printf 'wrk: %s connections, %s threads, %s s per run (after %s s warm-up); pgbench -M prepared -c %s -j %s -T %s,\n' \
    "$CONNS" "$THREADS" "$DURATION" "$WARMUP" "$CONNS" "$THREADS" "$DURATION"
printf 'plain (one statement per round trip) and pipelined (the route'"'"'s statements in one pipeline)\n'
printf 'load average at the end: %s; CPUs: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)" "${BENCH_CPUS:-all}"
printf '%-34s %9s %8s %8s %6s %6s %9s %9s %9s %-8s %6s %6s\n' route 'req/s' 'p50 ms' 'p99 ms' errors bytes 'nginx/s' 'pgbench/s' 'pipe/s' ceiling ratio 'r/pipe'
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
for row in "${ROWS[@]}"; do
    IFS='|' read -r key name reqs p50 p99 errs size ngx pg pgpipe <<<"$row"
    # A route that runs SQL is bound by its database ceiling, the rest by HTTP.
    if [ -n "$pg" ]; then ceil=$pg kind=pgbench; else ceil=$ngx kind=nginx; fi
    printf '%-34s %9s %8s %8s %6s %6s %9s %9s %9s %-8s %6s %6s\n' "$name" "$reqs" "$p50" "$p99" "$errs" "$size" "$ngx" \
        "${pg:--}" "${pgpipe:--}" "$kind" "$(ratio "$reqs" "$ceil")" "$( [ -n "$pgpipe" ] && ratio "$reqs" "$pgpipe" || echo -)"
done
echo
rss_start=$(sed -n 's/.*rss_start=\([0-9]*\).*/\1/p' <<<"$IDLE_OUT")
rss_idle=$(sed -n 's/.*rss_idle=\([0-9]*\).*/\1/p' <<<"$IDLE_OUT")
ok=$(sed -n 's/.*ok=\([0-9]*\).*/\1/p' <<<"$IDLE_OUT")
awk -v s="$rss_start" -v i="$rss_idle" -v n="$IDLE" -v ok="$ok" -v e="$RSS_END" 'BEGIN {
    printf "resident memory: %.1f MiB at start, %.1f MiB with %d idle keep-alive connections (%d answered 200): %.0f bytes per connection; %.1f MiB after the runs\n",
        s / 1048576, i / 1048576, n, ok, (i - s) / n, e / 1048576 }'
awk -v n="$(field stacks "$STACKS_OUT")" -v s="$(field size "$STACKS_OUT")" -v r="$(field resident "$STACKS_OUT")" 'BEGIN {
    printf "coroutine stacks kept after the runs: %d of %.0f KiB (plus a guard page), %.1f MiB resident in all, %.1f KiB each\n",
        n, s / 1024, r / 1048576, (n > 0 ? r / n / 1024 : 0) }'
echo "start to listening (both services up), 5 starts: $(tr '\n' ' ' <<<"$STARTUPS")ms"

if [ "${BENCH_HOLD:-0}" = 1 ]; then
    {
        echo "WORK=$WORK BUILD=$BUILD PORT=$PORT NGINX_PORT=$NGINX_PORT PG_PORT=$PG_PORT REDIS_PORT=$REDIS_PORT DB=$DB"
        echo "SERVER_PID=$SERVER_PID BOT_TOKEN=$BOT_TOKEN QUIZ_ID=$QUIZ_ID REWARD_ID=$REWARD_ID"
        echo "SUBMIT_BODY='$SUBMIT_BODY'"
    } >"$WORK/env.sh"
    log "holding (settings in $WORK/env.sh); Ctrl-C stops everything"
    while :; do sleep 3600 & wait $!; done
fi
