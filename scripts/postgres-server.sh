# Throw-away PostgreSQL server for the tests. Source this file, then:
#
#   postgres_server_start   initdb into a fresh temporary folder, start the server on a free
#                           loopback port, create the test database and export its URL in
#                           DAROVIDIZ_TEST_POSTGRES_URL; returns non-zero when that fails
#   postgres_server_stop    stop the server and remove the folder (safe to call twice)
#
# The server listens only on 127.0.0.1, keeps its unix socket inside the temporary folder and
# asks for a random password on TCP. Run as root, the server runs as the postgres user.
# DAROVIDIZ_POSTGRES_BINDIR overrides the folder of the PostgreSQL binaries.

postgres_server_bindir=${DAROVIDIZ_POSTGRES_BINDIR:-/usr/lib/postgresql/15/bin}
postgres_server_dir=""
postgres_server_as=()

postgres_server_log() {
  echo "postgres-server: $*" >&2
}

# Runs a command as the user that owns the server's files.
postgres_server_run() {
  "${postgres_server_as[@]}" "$@"
}

postgres_server_free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

postgres_server_start() {
  local bindir=$postgres_server_bindir
  if [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ]; then
    postgres_server_log "no PostgreSQL binaries in $bindir"
    return 1
  fi
  postgres_server_as=()
  if [ "$(id -u)" -eq 0 ]; then
    if ! id postgres >/dev/null 2>&1; then
      postgres_server_log "running as root but there is no postgres user"
      return 1
    fi
    postgres_server_as=(runuser -u postgres --)
  fi

  postgres_server_dir=$(mktemp -d "${TMPDIR:-/tmp}/darovidiz-postgres.XXXXXXXX") || return 1
  if [ "${#postgres_server_as[@]}" -gt 0 ]; then
    chown postgres:postgres "$postgres_server_dir" || return 1
  fi
  chmod 0700 "$postgres_server_dir" || return 1

  local password
  password=$(python3 -c 'import secrets; print(secrets.token_hex(16))') || return 1
  printf '%s\n' "$password" >"$postgres_server_dir/pwfile" || return 1
  if [ "${#postgres_server_as[@]}" -gt 0 ]; then
    chown postgres:postgres "$postgres_server_dir/pwfile" || return 1
  fi
  chmod 0600 "$postgres_server_dir/pwfile" || return 1

  if ! postgres_server_run "$bindir/initdb" -D "$postgres_server_dir/data" -U postgres \
    -E UTF8 --locale=C --auth-local=trust --auth-host=scram-sha-256 \
    --pwfile="$postgres_server_dir/pwfile" -N >"$postgres_server_dir/initdb.log" 2>&1; then
    postgres_server_log "initdb failed:"
    cat "$postgres_server_dir/initdb.log" >&2
    return 1
  fi
  rm -f "$postgres_server_dir/pwfile"

  # A free port can be taken by someone else before the server binds it: try a few.
  local attempt port="" started=0
  for attempt in 1 2 3 4 5; do
    port=$(postgres_server_free_port) || return 1
    if postgres_server_run "$bindir/pg_ctl" -D "$postgres_server_dir/data" \
      -l "$postgres_server_dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $postgres_server_dir -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
      start >/dev/null 2>&1; then
      started=1
      break
    fi
    postgres_server_log "start on port $port failed (attempt $attempt)"
  done
  if [ "$started" -ne 1 ]; then
    postgres_server_log "the server did not start; its log:"
    cat "$postgres_server_dir/server.log" >&2 2>/dev/null || true
    return 1
  fi

  local admin_url="postgresql://postgres:$password@127.0.0.1:$port/postgres"
  if ! "$bindir/psql" "$admin_url" -v ON_ERROR_STOP=1 -qAt \
    -c "CREATE DATABASE darovidiz_test" >/dev/null; then
    postgres_server_log "could not create the test database"
    return 1
  fi
  export DAROVIDIZ_TEST_POSTGRES_URL="postgresql://postgres:$password@127.0.0.1:$port/darovidiz_test"
  postgres_server_log "PostgreSQL test server on 127.0.0.1:$port"
  return 0
}

postgres_server_stop() {
  if [ -z "$postgres_server_dir" ]; then
    return 0
  fi
  if [ -f "$postgres_server_dir/data/postmaster.pid" ]; then
    postgres_server_run "$postgres_server_bindir/pg_ctl" -D "$postgres_server_dir/data" \
      -m fast -w stop >/dev/null 2>&1 || postgres_server_log "stopping the server failed"
  fi
  rm -rf "$postgres_server_dir"
  postgres_server_dir=""
  unset DAROVIDIZ_TEST_POSTGRES_URL
}
