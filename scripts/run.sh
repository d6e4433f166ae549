#!/usr/bin/env bash
# Installs what the build needs, builds the release daemon and runs it. With no arguments it runs
# `darovidiz serve` for the workspace at the current directory (DAROVIDIZ_WORKSPACE_ROOT
# overrides it) on the packaged runtime the build assembles beside the executable (the system
# Node, a runtime manifest without provider routes, naming the reviewed Qwen Code bundle's
# descriptor when the bootstrap fetched its pinned packages, and the release manifest pinned to
# it), with
# the repository's dashboard page and the Core database under the state home (created, or
# migrated forward, on the way up). The desktop gateway listens on 127.0.0.1 with a port the
# system picks; the script prints its origin from the readiness line and the dashboard's link
# (ORIGIN/#token=TOKEN). It serves until Ctrl-C or
# the end of standard input, then stops in order. Without VANTOREL_DESKTOP_TOKEN a token is
# generated and printed once. DAROVIDIZ_GENERIC_ACP_REGISTRATIONS names a generic ACP
# registration store (absolute path) that serve loads, pinned by its SHA-256 taken here.
# DAROVIDIZ_DESKTOP_INTERACTIONS=1 runs serve with -desktop-interactions (the agents' questions
# to the user on the dashboard). Any
# arguments are passed to `darovidiz` instead ("scripts/run.sh version"; the database commands
# get this workspace's root unless they name one: "scripts/run.sh db check").
# The state home is VANTOREL_HOME when it is set, else ~/.vantorel, the daemon's own default.
set -euo pipefail
workspace=${DAROVIDIZ_WORKSPACE_ROOT:-$PWD}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# DAROVIDIZ_BOOTSTRAPPED=1 says the packages are in place already (the README check sets it, run
# from the test command, which bootstrapped first).
if [ "${DAROVIDIZ_BOOTSTRAPPED:-}" != 1 ]; then
  bash scripts/bootstrap.sh
fi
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
bin=build/release/backend/cmd/darovidiz
daemon=$bin/darovidiz
if [ "$#" -gt 0 ]; then
  # The database commands act on this workspace (under the state home above) unless told
  # another: "scripts/run.sh db check" checks its Core database.
  if [ "$1" = db ] && [ "$#" -ge 2 ] && ! printf '%s\n' "$@" | grep -qE '^--?(runtime-)?workspace-root(=|$)'; then
    case "$2" in
    check | backup | restore | upgrade) set -- "$@" -workspace-root "$workspace" ;;
    esac
  fi
  exec "$daemon" "$@"
fi
if [ -z "${VANTOREL_DESKTOP_TOKEN:-}" ]; then
  # 32 random bytes in unpadded base64url: the 43 characters the daemon accepts.
  VANTOREL_DESKTOP_TOKEN=$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')
  export VANTOREL_DESKTOP_TOKEN
  echo "run: desktop token (send it as X-Vantorel-Desktop-Token): $VANTOREL_DESKTOP_TOKEN" >&2
fi
qwen=()
if [ -f "$bin/runtime/qwen_code/lib/cli-entry.js" ]; then
  # The packaged Qwen Code: its route reads the model endpoint from the user's ~/.qwen.
  qwen=(-qwen-bundle-root "$root/$bin/runtime/qwen_code"
    -qwen-bundle-archive "$root/$bin/runtime/qwen-code-qwen-code-0.23.4.tgz")
fi
generic=()
if [ -n "${DAROVIDIZ_GENERIC_ACP_REGISTRATIONS:-}" ]; then
  # A registration store of generic ACP runtimes (such as OpenCode), pinned by its SHA-256.
  generic=(-generic-acp-registrations "$DAROVIDIZ_GENERIC_ACP_REGISTRATIONS"
    -generic-acp-registrations-sha256 "$(sha256sum "$DAROVIDIZ_GENERIC_ACP_REGISTRATIONS" | cut -d' ' -f1)")
fi
interactions=()
if [ "${DAROVIDIZ_DESKTOP_INTERACTIONS:-}" = 1 ]; then
  # The agents' questions to the user (and their configuration proposals) on the dashboard.
  interactions=(-desktop-interactions)
fi
echo "run: darovidiz serve for workspace $workspace under state home $VANTOREL_HOME" >&2
# Ctrl-C reaches the daemon (same process group), which closes its gateway, session host and
# databases in order; the reader below only reports the readiness line.
"$daemon" serve -host 127.0.0.1 -port 0 -upgrade-core \
  -runtime-workspace-root "$workspace" \
  -node-executable "$root/$bin/runtime/node/bin/node" "${qwen[@]}" "${generic[@]}" "${interactions[@]}" \
  -dashboard-dist "$root/dashboard" |
  while IFS= read -r line; do
    printf '%s\n' "$line"
    origin=$(printf '%s' "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("origin",""))' 2>/dev/null || true)
    if [ -n "$origin" ]; then
      echo "run: desktop gateway at $origin (ORIGIN)" >&2
      echo "run: open the dashboard at $origin/#token=$VANTOREL_DESKTOP_TOKEN" >&2
    fi
  done
