#!/usr/bin/env bash
# Runs a command beside a throw-away PostgreSQL server, for example
#
#   bash scripts/with-postgres.sh bash scripts/test.sh
#
# The command sees the server's test database in DAROVIDIZ_TEST_POSTGRES_URL. The server is
# stopped and its folder removed when the command ends, whatever its result; the script exits
# with the command's status, or 1 when the server did not start.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: bash scripts/with-postgres.sh <command> [arguments...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/postgres-server.sh
source "$here/postgres-server.sh"
trap postgres_server_stop EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
if ! postgres_server_start; then
  echo "with-postgres: the PostgreSQL server did not start" >&2
  exit 1
fi
"$@"
