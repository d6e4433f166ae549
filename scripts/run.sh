#!/usr/bin/env bash
# Installs what the build needs, builds the release daemon and runs it. With no arguments it runs
# `darovidiz db upgrade` for the workspace at the current directory (DAROVIDIZ_WORKSPACE_ROOT
# overrides it), which creates or migrates that workspace's Core database under the state home;
# any arguments are passed to `darovidiz` instead ("scripts/run.sh version").
# The state home is VANTOREL_HOME when it is set, else ~/.vantorel, the daemon's own default.
set -euo pipefail
workspace=${DAROVIDIZ_WORKSPACE_ROOT:-$PWD}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target darovidiz
if [ -z "${VANTOREL_HOME:-}" ]; then
  export VANTOREL_HOME="${HOME:?set HOME or VANTOREL_HOME}/.vantorel"
fi
daemon=build/release/backend/cmd/darovidiz/darovidiz
if [ "$#" -eq 0 ]; then
  echo "run: darovidiz db upgrade for workspace $workspace under state home $VANTOREL_HOME" >&2
  exec "$daemon" db upgrade -workspace-root "$workspace"
fi
exec "$daemon" "$@"
