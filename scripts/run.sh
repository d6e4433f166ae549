#!/usr/bin/env bash
# Installs what the build needs, builds the release daemon and runs it. With no arguments it runs
# `darovidiz db upgrade` for the workspace at the current directory (DAROVIDIZ_WORKSPACE_ROOT
# overrides it), which creates or migrates that workspace's Core database under the state home,
# and then `darovidiz serve-api` on 127.0.0.1, port DAROVIDIZ_PORT (default 8421; 0 lets the
# system pick), until Ctrl-C or the end of standard input. Without VANTOREL_DESKTOP_TOKEN a
# token is generated and printed once to standard error. Any arguments are passed to
# `darovidiz` instead ("scripts/run.sh version").
# The state home is VANTOREL_HOME when it is set, else ~/.vantorel, the daemon's own default.
set -euo pipefail
workspace=${DAROVIDIZ_WORKSPACE_ROOT:-$PWD}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  # Paths below the base are hashed relative to it, and the working directory is left out, so
  # checkouts in other folders share compiled objects.
  export CCACHE_NOHASHDIR=1
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target darovidiz
if [ -z "${VANTOREL_HOME:-}" ]; then
  export VANTOREL_HOME="${HOME:?set HOME or VANTOREL_HOME}/.vantorel"
fi
daemon=build/release/backend/cmd/darovidiz/darovidiz
if [ "$#" -eq 0 ]; then
  echo "run: darovidiz db upgrade for workspace $workspace under state home $VANTOREL_HOME" >&2
  "$daemon" db upgrade -workspace-root "$workspace"
  if [ -z "${VANTOREL_DESKTOP_TOKEN:-}" ]; then
    # 32 random bytes in unpadded base64url: the 43 characters the daemon accepts.
    VANTOREL_DESKTOP_TOKEN=$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')
    export VANTOREL_DESKTOP_TOKEN
    echo "run: desktop token (send it as X-Vantorel-Desktop-Token): $VANTOREL_DESKTOP_TOKEN" >&2
  fi
  echo "run: darovidiz serve-api on 127.0.0.1:${DAROVIDIZ_PORT:-8421}" >&2
  exec "$daemon" serve-api -workspace-root "$workspace" -port "${DAROVIDIZ_PORT:-8421}"
fi
exec "$daemon" "$@"
