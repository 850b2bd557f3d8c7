# Helpers shared by scripts/test.sh, scripts/dev.sh and bench/run.sh (sourced,
# not run).
# Targets Debian 12: packages come from apt, PostgreSQL 15 from
# /usr/lib/postgresql/<version>/bin.

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"
    elif command -v sudo >/dev/null 2>&1; then sudo "$@"
    else die "need root to run: $*"
    fi
}

pkg_installed() {
    local st
    st=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
    [ "$st" = "install ok installed" ]
}

# install_missing PKG...: one apt-get update, then installs only the missing ones.
install_missing() {
    local missing=() p
    for p in "$@"; do pkg_installed "$p" || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# The build and service packages both scripts need; node only when the
# project has a package.json (front-end files of the API viewer).
install_base_packages() {
    local pkgs=(ca-certificates g++ cmake ninja-build pkg-config ccache openssl
                libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-context1.81-dev
                libpq-dev libssl-dev libgtest-dev libqrencode-dev zlib1g-dev
                postgresql-15 postgresql-client-15 redis-server redis-tools)
    if [ -f "$ROOT/package.json" ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
        pkgs+=(nodejs npm)
    fi
    install_missing "${pkgs[@]}" "$@"
}

# npm ci when the project has a package.json and node_modules is missing or older.
# Packages' install scripts are not run: the files are used as shipped, pinned
# by package-lock.json.
npm_install() {
    [ -f "$ROOT/package.json" ] || return 0
    if [ ! -d "$ROOT/node_modules" ] || [ "$ROOT/package-lock.json" -nt "$ROOT/node_modules" ]; then
        log "npm ci"
        (cd "$ROOT" && npm ci --ignore-scripts --no-audit --no-fund)
        touch "$ROOT/node_modules"
    fi
}

pg_bin_dir() {
    local d
    d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [ -x "$d/initdb" ] || die "PostgreSQL server binaries not found under /usr/lib/postgresql"
    printf '%s\n' "$d"
}

# Runs a command as the PostgreSQL owner: `postgres` when we are root (the
# server refuses to run as root), else the current user.
pg_user() { if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi; }
as_pg() {
    # From /, since postgres may not be allowed into the current directory.
    if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# True when something accepts TCP connections on 127.0.0.1:PORT.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A loopback port nothing listens on (random in 20000..59999).
free_port() {
    local p i
    for i in $(seq 1 200); do
        p=$((20000 + RANDOM % 40000))
        port_busy "$p" || { echo "$p"; return 0; }
    done
    die "no free loopback port found"
}

# pg_start BIN DATA PORT SOCKDIR LOG [extra server options]: starts and waits.
pg_start() {
    local bin=$1 data=$2 port=$3 sock=$4 logf=$5; shift 5
    as_pg "$bin/pg_ctl" -D "$data" -l "$logf" -w -t 60 -s \
        -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$sock $*" start
}

pg_stop() {
    local bin=$1 data=$2
    [ -f "$data/postmaster.pid" ] || return 0
    as_pg "$bin/pg_ctl" -D "$data" -m fast -w -t 30 -s stop || as_pg "$bin/pg_ctl" -D "$data" -m immediate -s stop || true
}

# redis_wait PORT [AUTH]: waits until the server answers PING.
redis_wait() {
    local port=$1 auth=${2:-} i
    for i in $(seq 1 100); do
        if [ "$(REDISCLI_AUTH="$auth" redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null || true)" = PONG ]; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# redis_stop PIDFILE: stops the server and waits (up to 10 s) until it is gone,
# so that its append-only file is complete and its port free again.
redis_stop() {
    local pidfile=$1 pid i
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile" 2>/dev/null || true)
    if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
        for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$pidfile"
}

# secret FILE: prints the secret in FILE, generating it first (mode 600).
secret() {
    [ -s "$1" ] || (umask 077 && openssl rand -hex 24 >"$1")
    cat "$1"
}

# start_services DIR [options]: a PostgreSQL cluster and a Redis server of our
# own on loopback, their files under DIR:
#   DIR/pg/data         the cluster, owned by `postgres` when run as root (the
#                       server refuses to run as root); where that user cannot
#                       enter DIR, it lives under /var/tmp and DIR/pg links there
#   DIR/pg/             also the server log and the unix socket
#   DIR/redis/          Redis's folder: pid file, log, socket, append-only file
# An existing cluster in DIR is reused. Options:
#   --persist           data outlives the run: Redis keeps an append-only file,
#                       and a cluster moved to /var/tmp gets a fixed name
#                       (<checkout>-<hash>-pg) so the next run finds it
#   --passwords         password logins: PostgreSQL over TCP (scram-sha-256,
#                       peer on its socket) and Redis, with passwords generated
#                       once into DIR/pg.password and DIR/redis.password
#   --pg-port PORT, --redis-port PORT
#                       fixed ports, tried once; otherwise each takes a port
#                       from the picker, up to five attempts
#   --ports FUNC        the port picker (default free_port)
#   --pg-opt 'OPTS'     more server options ("-c name=value ..."); may repeat
#   --redis-socket      Redis also listens on DIR/redis/redis.sock (mode 700)
# Sets SVC_PG_BIN, SVC_PG_DIR, SVC_PG_DATA, SVC_PG_PORT, SVC_PG_USER (who must
# run pg_ctl), SVC_PG_PASSWORD, SVC_REDIS_PORT, SVC_REDIS_SOCKET,
# SVC_REDIS_PASSWORD (the passwords empty without --passwords). Callers set
# their EXIT trap first and call stop_services from it: a start that fails
# half way leaves the other service to stop.
start_services() {
    local dir=$1 persist=0 passwords=0 pg_port="" redis_port="" ports=free_port socket=0 pg_opts=()
    shift
    while [ $# -gt 0 ]; do
        case $1 in
            --persist) persist=1 ;;
            --passwords) passwords=1 ;;
            --pg-port) pg_port=$2; shift ;;
            --redis-port) redis_port=$2; shift ;;
            --ports) ports=$2; shift ;;
            --pg-opt) pg_opts+=("$2"); shift ;;
            --redis-socket) socket=1 ;;
            *) die "start_services: unknown option $1" ;;
        esac
        shift
    done
    local root=0
    [ "$(id -u)" -eq 0 ] && root=1
    SVC_PG_OUTSIDE=""

    mkdir -p "$dir/redis"
    chmod 700 "$dir/redis"
    dir=$(cd "$dir" && pwd -P)
    SVC_PG_BIN=$(pg_bin_dir)
    SVC_PG_USER=$(pg_user)
    SVC_PG_PASSWORD="" SVC_REDIS_PASSWORD=""
    if [ "$passwords" = 1 ]; then
        SVC_PG_PASSWORD=$(secret "$dir/pg.password")
        SVC_REDIS_PASSWORD=$(secret "$dir/redis.password")
    fi

    # ---- PostgreSQL
    local pg=$dir/pg outside
    if [ "$root" = 1 ] && [ ! -L "$pg" ] && [ ! -d "$pg" ] && ! runuser -u postgres -- test -x "$dir"; then
        if [ "$persist" = 1 ]; then
            outside="/var/tmp/$(basename "$ROOT")-$(printf '%s' "$ROOT" | sha256sum | cut -c1-8)-pg"
            mkdir -p "$outside"
        else
            outside=$(mktemp -d /var/tmp/tq-pg.XXXXXX)
            SVC_PG_OUTSIDE=$outside  # removed by stop_services
        fi
        ln -s "$outside" "$pg"
        log "PostgreSQL data in $outside (postgres cannot enter $dir)"
    fi
    mkdir -p "$pg"
    pg=$(cd "$pg" && pwd -P)
    if [ "$root" = 1 ]; then chown postgres:postgres "$pg"; fi
    chmod 700 "$pg"
    SVC_PG_DIR=$pg
    SVC_PG_DATA=$pg/data
    if [ ! -f "$SVC_PG_DATA/PG_VERSION" ]; then
        log "initialising PostgreSQL in $SVC_PG_DATA"
        local auth=(--auth=trust)
        if [ -n "$SVC_PG_PASSWORD" ]; then
            (umask 077 && printf '%s\n' "$SVC_PG_PASSWORD" >"$pg/.pw")
            if [ "$root" = 1 ]; then chown postgres:postgres "$pg/.pw"; fi
            auth=(--pwfile="$pg/.pw" --auth-local=peer --auth-host=scram-sha-256)
        fi
        if ! as_pg "$SVC_PG_BIN/initdb" -D "$SVC_PG_DATA" -U postgres "${auth[@]}" -E UTF8 --no-locale \
            >"$pg/initdb.log" 2>&1; then
            rm -f "$pg/.pw"
            cat "$pg/initdb.log" >&2
            die "initdb failed"
        fi
        rm -f "$pg/.pw"
    fi
    local attempts=5 i p
    [ -n "$pg_port" ] && attempts=1
    SVC_PG_PORT=""
    for ((i = 0; i < attempts; i++)); do
        p=${pg_port:-$("$ports")}
        if pg_start "$SVC_PG_BIN" "$SVC_PG_DATA" "$p" "$pg" "$pg/server.log" "${pg_opts[*]}"; then
            SVC_PG_PORT=$p
            break
        fi
    done
    [ -n "$SVC_PG_PORT" ] || { tail -n 30 "$pg/server.log" >&2 || true; die "PostgreSQL did not start"; }
    log "PostgreSQL on 127.0.0.1:$SVC_PG_PORT"

    # ---- Redis
    local rd=$dir/redis args
    SVC_REDIS_PID=$rd/redis.pid
    args=(--bind 127.0.0.1 --dir "$rd" --daemonize yes --pidfile "$SVC_REDIS_PID" --logfile "$rd/redis.log" --save '')
    if [ "$persist" = 1 ]; then args+=(--appendonly yes); else args+=(--appendonly no); fi
    SVC_REDIS_SOCKET=""
    if [ "$socket" = 1 ]; then
        SVC_REDIS_SOCKET=$rd/redis.sock
        args+=(--unixsocket "$SVC_REDIS_SOCKET" --unixsocketperm 700)
    fi
    attempts=5
    [ -n "$redis_port" ] && attempts=1
    SVC_REDIS_PORT=""
    for ((i = 0; i < attempts; i++)); do
        p=${redis_port:-$("$ports")}
        # The password reaches redis-server through its configuration on
        # standard input, not the command line (its stdout only says so).
        { [ -z "$SVC_REDIS_PASSWORD" ] || printf 'requirepass %s\n' "$SVC_REDIS_PASSWORD"; } |
            redis-server - --port "$p" "${args[@]}" >/dev/null || true
        if redis_wait "$p" "$SVC_REDIS_PASSWORD"; then
            SVC_REDIS_PORT=$p
            break
        fi
        redis_stop "$SVC_REDIS_PID"
    done
    [ -n "$SVC_REDIS_PORT" ] || { tail -n 30 "$rd/redis.log" >&2 || true; die "Redis did not start"; }
    log "Redis on 127.0.0.1:$SVC_REDIS_PORT${SVC_REDIS_SOCKET:+ and $SVC_REDIS_SOCKET}"
}

# stop_services: stops what start_services started (either may be missing)
# and removes a throwaway cluster it had to put under /var/tmp.
stop_services() {
    if [ -n "${SVC_PG_DATA:-}" ]; then pg_stop "$SVC_PG_BIN" "$SVC_PG_DATA" >/dev/null 2>&1 || true; fi
    if [ -n "${SVC_REDIS_PID:-}" ]; then redis_stop "$SVC_REDIS_PID"; fi
    if [ -n "${SVC_PG_OUTSIDE:-}" ]; then rm -rf "$SVC_PG_OUTSIDE"; fi
    return 0
}
