# Helpers shared by scripts/test.sh and scripts/dev.sh (sourced, not run).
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
                libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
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

redis_stop() {
    local pidfile=$1 pid
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile" 2>/dev/null || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -f "$pidfile"
}
