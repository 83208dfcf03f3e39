# Shared by scripts/test and scripts/run-local: start and stop a PostgreSQL
# cluster and a nats-server on loopback. Source it; it defines functions only.

# The PostgreSQL programs are not on PATH on Debian.
PG_BINDIR="$(pg_config --bindir)"

# Runs a command as the user that owns the cluster: postgres when we are root
# (PostgreSQL refuses to run as root), otherwise ourselves.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# A free TCP port on 127.0.0.1: a random one that nothing answers on, taken
# outside the kernel's ephemeral range, where any outgoing connection may
# hold a port that answers nothing yet cannot be bound.
free_port() {
  local p lo=32768 hi=60999 base span
  read -r lo hi < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if [ "$lo" -gt 12000 ]; then
    base=10000; span=$(( lo - 10000 ))
  else
    base=$(( hi + 1 )); span=$(( 65535 - hi ))
  fi
  [ "$span" -gt 0 ] || { base=20000; span=40000; }
  for _ in $(seq 1 200); do
    p=$(( base + (RANDOM * 32768 + RANDOM) % span ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# A random secret of letters and digits.
gen_secret() {
  head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32
}

# Prints the last lines of a service's log, for a failing step.
show_log_tail() {
  local name=$1 file=$2
  if [ -f "$file" ]; then
    echo "---- last lines of the $name log ($file) ----" >&2
    tail -n 40 "$file" >&2
    echo "----" >&2
  fi
}

# The size of a log file now (0 when there is none), to show later only what
# a start adds to it.
log_size() {
  stat -c %s "$1" 2>/dev/null || echo 0
}

# show_log_since NAME FILE OFFSET PATTERN: why a start failed, from the lines
# it added to the log after OFFSET: those matching the extended regular
# expression PATTERN, else the last few; never what earlier runs wrote.
show_log_since() {
  local name=$1 file=$2 offset=$3 pattern=$4 added
  [ -f "$file" ] || return 0
  added="$(tail -c +"$((offset + 1))" "$file")"
  [ -n "$added" ] || return 0
  echo "---- $name ($file) ----" >&2
  grep -E -- "$pattern" <<<"$added" >&2 || tail -n 5 <<<"$added" >&2
  echo "----" >&2
}

# pg_init DIR SUPERPASS: a new UTF-8 cluster in DIR/data with password auth over
# TCP and peer auth on its own socket directory.
pg_init() {
  local dir=$1 pass=$2
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  local pwfile="$dir/.pw"
  ( umask 077; printf '%s\n' "$pass" > "$pwfile" )
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$pwfile"
  as_pg "$PG_BINDIR/initdb" -D "$dir/data" -E UTF8 --locale=C -U postgres \
    --auth-local=peer --auth-host=scram-sha-256 --pwfile="$pwfile" >"$dir/initdb.log" 2>&1 || {
      show_log_tail initdb "$dir/initdb.log"; rm -f "$pwfile"; return 1; }
  rm -f "$pwfile"
}

# pg_start DIR PORT [SETTING...]: starts the cluster of DIR on 127.0.0.1:PORT
# and waits. Durable by default; extra settings ("fsync=off") are for
# throw-away clusters only.
pg_start() {
  local dir=$1 port=$2
  shift 2
  local opts="-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir/run -c max_connections=400"
  local s
  for s in "$@"; do opts+=" -c $s"; done
  mkdir -p "$dir/run"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir/run"
  local from
  from="$(log_size "$dir/postgres.log")"
  as_pg "$PG_BINDIR/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 -o "$opts" \
    start >/dev/null 2>&1 || {
      show_log_since postgres "$dir/postgres.log" "$from" '(FATAL|PANIC|ERROR|DETAIL|HINT):|LOG:  could not'
      return 1
    }
}

# pg_running DIR: whether the cluster of DIR runs (its postmaster.pid names
# a live postmaster).
pg_running() {
  [ -f "$1/data/postmaster.pid" ] && as_pg "$PG_BINDIR/pg_ctl" -D "$1/data" status >/dev/null 2>&1
}

# pg_port DIR: the port the running cluster of DIR listens on.
pg_port() {
  sed -n 4p "$1/data/postmaster.pid" 2>/dev/null
}

# pg_stop DIR: stops the cluster if it runs.
pg_stop() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_pg "$PG_BINDIR/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
}

# pg_psql DIR PORT ARGS...: psql as postgres over the cluster's own socket.
pg_psql() {
  local dir=$1 port=$2
  shift 2
  as_pg "$PG_BINDIR/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/run" -p "$port" -U postgres "$@"
}

# nats_start DIR PORT TOKEN: a token-protected nats-server on 127.0.0.1:PORT.
# The token goes into a 0600 config file, not onto the command line.
nats_start() {
  local dir=$1 port=$2 token=$3
  mkdir -p "$dir"
  ( umask 077
    cat > "$dir/nats.conf" <<CONF
listen: 127.0.0.1:$port
authorization { token: "$token" }
max_payload: 8MB
CONF
  )
  local from
  from="$(log_size "$dir/nats.log")"
  # In a session of its own, as pg_ctl starts PostgreSQL: Ctrl-C at the
  # terminal stops the server, which still drains its subscriptions, and
  # only then does the clean-up stop the bus.
  setsid -w nats-server -c "$dir/nats.conf" -l "$dir/nats.log" -P "$dir/nats.pid" &
  local pid=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  show_log_since nats-server "$dir/nats.log" "$from" '\[(FTL|ERR)\]'
  return 1
}

# nats_running DIR: whether the nats-server of DIR runs (its pid file names
# a live nats-server started with DIR's configuration).
nats_running() {
  local dir=$1 pid
  [ -f "$dir/nats.pid" ] || return 1
  pid="$(cat "$dir/nats.pid")"
  [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "nats-server -c $dir/nats.conf "
}

# nats_stop DIR: stops the server of DIR if it runs.
nats_stop() {
  local dir=$1 pid
  nats_running "$dir" || { rm -f "$dir/nats.pid"; return 0; }
  pid=$(cat "$dir/nats.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/nats.pid"
}

# release_build ROOT TARGET...: builds the targets in ROOT/build/release
# (optimised, unity units, through ccache), as scripts/run-local runs them.
release_build() {
  local root=$1
  shift
  export CCACHE_BASEDIR="$root"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  cmake -G Ninja -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTULMAR_BUILD_TESTS=OFF -DTULMAR_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  ninja -C "$root/build/release" "$@"
}

# ini_value FILE NAME: the value of the last "NAME = value" line of FILE
# (names as run-local writes them), trimmed; empty when there is none.
ini_value() {
  sed -n -E "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*(.*[^[:space:]])?[[:space:]]*$/\1/p" "$1" 2>/dev/null | tail -n 1
}
