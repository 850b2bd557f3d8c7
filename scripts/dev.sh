#!/usr/bin/env bash
# Local development: installs what is missing, builds build/dev (no
# sanitizers), runs a PostgreSQL and a Redis of its own on loopback ports,
# brings the schema forward with `server migrate` and applies db/seed.sql
# (safe to re-run), writes .env
# when there is none, and runs the server in the foreground. Ctrl-C stops
# the server and both services; their data stays for the next run.
#
# Data lives under .dev/ (git-ignored): .dev/redis, and the PostgreSQL
# cluster in .dev/pg. When this checkout sits where the `postgres` user
# cannot enter (for example under /root), the cluster goes to
# /var/tmp/<checkout name>-<hash>-pg instead and .dev/pg points there.
# Start over with: rm -rf .dev .env (and that /var/tmp folder, if used).
#
# Environment: BUILD_TYPE (default RelWithDebInfo), DEV_PG_PORT (25432),
# DEV_REDIS_PORT (26379), DEV_METRICS_PORT (29464), and the server's own
# PORT (else .env's, else 8080) and HOST (127.0.0.1). The default ports lie
# below Linux's ephemeral range (32768-60999), so outgoing connections never
# take them; every port is checked free before anything starts. A changed
# DEV_PG_PORT or DEV_REDIS_PORT is written into an existing .env.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/scripts/lib.sh"
cd "$ROOT"

BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
PG_PORT=${DEV_PG_PORT:-25432}
REDIS_PORT=${DEV_REDIS_PORT:-26379}
METRICS_PORT=${DEV_METRICS_PORT:-29464}
BUILD="$ROOT/build/dev"
DEV="$ROOT/.dev"
DB_NAME=tq_dev

# host:port, an IPv6 literal in brackets.
hostport() { case $1 in *:*) printf '[%s]:%s' "$1" "$2" ;; *) printf '%s:%s' "$1" "$2" ;; esac; }
# Values the server will see: the environment first, then .env.
dotenv_get() { [ -f .env ] && sed -n "s/^$1=//p" .env | tail -n 1; }
SERVER_PORT=${PORT:-$(dotenv_get PORT || true)}
SERVER_PORT=${SERVER_PORT:-8080}
SERVER_HOST=${HOST:-127.0.0.1}

# ---- ports: all free before anything starts --------------------------------
for spec in "$PG_PORT:DEV_PG_PORT (PostgreSQL)" "$REDIS_PORT:DEV_REDIS_PORT (Redis)" \
            "$METRICS_PORT:DEV_METRICS_PORT (metrics)" "$SERVER_PORT:PORT (the server)"; do
    p=${spec%%:*}
    case $p in ''|*[!0-9]*) die "not a port number: $p (${spec#*:})" ;; esac
    port_busy "$p" && die "port $p is taken (another dev.sh running? set ${spec#*:})"
done

# ---- packages and build ----------------------------------------------------
install_base_packages
npm_install
log "building ($BUILD_TYPE) in $BUILD"
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DSANITIZE=OFF -DBUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 4)"

# ---- PostgreSQL and Redis --------------------------------------------------
SERVER_PID=""
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -n "$SERVER_PID" ]; then
        # Ctrl-C reached the server too and it is draining; otherwise it is
        # asked to stop. Either way it is given its time to finish.
        for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
        kill -TERM "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
    fi
    log "stopping PostgreSQL and Redis"
    stop_services
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Passwords generated once and kept in .dev; the data stays for the next run.
start_services "$DEV" --persist --passwords --pg-port "$PG_PORT" --redis-port "$REDIS_PORT"
PG_PASS=$SVC_PG_PASSWORD
REDIS_PASS=$SVC_REDIS_PASSWORD

# ---- schema and seed -------------------------------------------------------
psql_dev() { PGPASSWORD="$PG_PASS" PGOPTIONS='-c client_min_messages=warning' psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -q -v ON_ERROR_STOP=1 "$@"; }
if [ "$(psql_dev -d postgres -Atc "SELECT 1 FROM pg_database WHERE datname = '$DB_NAME'")" != 1 ]; then
    psql_dev -d postgres -c "CREATE DATABASE $DB_NAME"
fi
# The migrations the database lacks, as production applies them.
DATABASE_URL="postgres://postgres:$PG_PASS@127.0.0.1:$PG_PORT/$DB_NAME?sslmode=disable" "$BUILD/server" migrate
psql_dev -d "$DB_NAME" -f db/seed.sql >/dev/null
log "schema migrated and seed data loaded into $DB_NAME"

# ---- .env ------------------------------------------------------------------
if [ ! -e .env ]; then
    (
        umask 077
        cat >.env <<EOF
# Written by scripts/dev.sh for the local services in .dev/.
PORT=8080
DATABASE_URL=postgres://postgres:$PG_PASS@127.0.0.1:$PG_PORT/$DB_NAME?sslmode=disable
REDIS_URL=redis://:$REDIS_PASS@127.0.0.1:$REDIS_PORT/0
SECRET_KEY=$(openssl rand -hex 32)
BOT_TOKEN=123456:dev-$(openssl rand -hex 16)
# Any Telegram account can play at once: its users row is made on first use.
AUTO_CREATE_USERS=1
EOF
    )
    log "wrote .env"
else
    # The local services' ports follow DEV_PG_PORT and DEV_REDIS_PORT: an
    # .env written for other ports is brought up to date.
    sed -i -E \
        -e "s#^(DATABASE_URL=postgres://[^@]*@127\.0\.0\.1:)[0-9]+(/$DB_NAME)#\1$PG_PORT\2#" \
        -e "s#^(REDIS_URL=redis://[^@]*@127\.0\.0\.1:)[0-9]+/#\1$REDIS_PORT/#" .env
fi
BOT=${BOT_TOKEN:-$(dotenv_get BOT_TOKEN)}
PORT_SHOWN=$SERVER_PORT
# Accounts are created on first use in development, also with a .env written
# before the setting existed (an explicit value in the environment or .env wins).
if [ -z "${AUTO_CREATE_USERS+set}" ] && [ -z "$(dotenv_get AUTO_CREATE_USERS)" ]; then
    export AUTO_CREATE_USERS=1
fi
# The printed links and examples stay good for a day in development (an
# explicit value wins; production keeps its own, see the README).
if [ -z "${INIT_DATA_MAX_AGE+set}" ] && [ -z "$(dotenv_get INIT_DATA_MAX_AGE)" ]; then
    export INIT_DATA_MAX_AGE=86400
fi
MAX_AGE=${INIT_DATA_MAX_AGE:-$(dotenv_get INIT_DATA_MAX_AGE)}

# ---- links and curl examples -------------------------------------------------
# Signed init data for a seeded admin, a seeded user and a player who does
# not exist yet (made by AUTO_CREATE_USERS on first use), when the signing
# tool is built; the players' app opened with it in the URL's hash, as
# Telegram opens a Mini App. Init data older than INIT_DATA_MAX_AGE is
# refused; the printed sign-init-data line makes fresh ones.
# Percent-encoding for a URL's hash (init data is ASCII).
urlencode() {
    local s=$1 out="" c h i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case $c in
            [A-Za-z0-9._~-]) out+=$c ;;
            *) printf -v h '%%%02X' "'$c"; out+=$h ;;
        esac
    done
    printf '%s' "$out"
}
SIGN="$BUILD/sign-init-data"
if [ -x "$SIGN" ] && [ -n "$BOT" ]; then
    base="http://$(hostport "$SERVER_HOST" "$PORT_SHOWN")"
    admin=$("$SIGN" --bot-token "$BOT" --id 9001 --first-name Admin --username admin) || admin=""
    user=$("$SIGN" --bot-token "$BOT" --id 1001 --first-name Alice --username alice --language-code en) || user=""
    newid=$((700000000 + RANDOM * 32768 + RANDOM))
    newbie=$("$SIGN" --bot-token "$BOT" --id "$newid" --first-name Newcomer --language-code en) || newbie=""
    if [ -n "$admin" ] && [ -n "$user" ] && [ -n "$newbie" ]; then
        cat <<EOF

Play (open in a browser; good for ${MAX_AGE:-300} seconds):
  as the seeded player Alice (1001):
    $base/app/#tgWebAppData=$(urlencode "$user")
  as a new player ($newid, created on first use):
    $base/app/#tgWebAppData=$(urlencode "$newbie")
  (another: $SIGN --id <id> --first-name <name> [--language-code ru] [--start-param quiz_1],
   then $base/app/#tgWebAppData=<the output, percent-encoded>)

Try the API (the token read from .env: $SIGN --id 1001 --first-name Alice):

  curl -s $base/api/quizzes -H 'X-Telegram-WebApp-Init-Data: $user'
  curl -s $base/api/me -H 'X-Telegram-WebApp-Init-Data: $user'
  curl -s -X POST $base/api/quizzes/3/submit -H 'Content-Type: application/json' \\
       -H 'X-Telegram-WebApp-Init-Data: $user' -d '{"answers":[{"question_id":5,"option_ids":[1]}]}'
  curl -s $base/api/admin/analytics -H 'X-Telegram-WebApp-Init-Data: $admin'
  API viewer: $base/swagger/
  Staff console: $base/console/ (paste the admin's init data: $SIGN --id 9001 --first-name Admin)
  Players' app: $base/app/ (GET / leads there)
  probes:     $base/healthz  $base/readyz
  metrics:    http://127.0.0.1:$METRICS_PORT/metrics

EOF
    fi
fi

# ---- server ----------------------------------------------------------------
# On loopback, metrics on a port of their own, and the API viewer's "Try it
# out" aimed at the address served (settings from the environment win).
log "starting $BUILD/server on $(hostport "$SERVER_HOST" "$SERVER_PORT"), metrics on 127.0.0.1:$METRICS_PORT (Ctrl-C stops it and the services)"
HOST=$SERVER_HOST PORT=$SERVER_PORT METRICS_ADDR=${METRICS_ADDR:-127.0.0.1:$METRICS_PORT} \
    API_DOC_HOST=${API_DOC_HOST:-$(hostport "$SERVER_HOST" "$SERVER_PORT")} "$BUILD/server" &
SERVER_PID=$!
wait "$SERVER_PID"
