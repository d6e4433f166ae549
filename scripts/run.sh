#!/usr/bin/env bash
# Installs what the build needs, builds the release daemon and runs it. With no arguments it runs
# `darovidiz serve` for the workspace at the current directory (DAROVIDIZ_WORKSPACE_ROOT
# overrides it) on the packaged runtime the build assembles beside the executable (the system
# Node, a runtime manifest without provider routes, naming the reviewed Qwen Code bundle's
# descriptor when the bootstrap fetched its pinned packages, and the release manifest pinned to
# it), with
# the repository's dashboard page and the Core database under the state home (created, or
# migrated forward, on the way up). The desktop gateway listens on 127.0.0.1: on the port the
# script served this workspace on last when that port is free (kept under the state home, in
# run-ports.json, and handed to serve as DAROVIDIZ_PREFERRED_PORT), so a restarted daemon keeps
# its origin; else on a port the system picks. The
# script prints its origin from the readiness line and the dashboard's link
# (ORIGIN/#token=TOKEN). It serves until Ctrl-C or
# the end of standard input, then stops in order. Without VANTOREL_DESKTOP_TOKEN a token is
# generated, and printed once the daemon is ready. DAROVIDIZ_GENERIC_ACP_REGISTRATIONS names a generic ACP
# registration store (absolute path) that serve loads, pinned by its SHA-256 taken here.
# Serve runs with -desktop-interactions (the agents' questions to the user on the dashboard);
# DAROVIDIZ_DESKTOP_INTERACTIONS=0 runs it without. Any
# arguments are passed to `darovidiz` instead ("scripts/run.sh version"; the database commands
# get this workspace's root unless they name one: "scripts/run.sh db check").
# The state home is VANTOREL_HOME when it is set, else ~/.vantorel, the daemon's own default.
# DAROVIDIZ_DIAGNOSTICS=1 passes -diagnostics (serve, its family, the database commands, help and
# the entry's own refusals): one VANTOREL_DIAGNOSTIC_V1 line per start-up step on standard error, the failing
# one naming the check that refused. The bootstrap's and the build's output go to standard error,
# so that standard output is the daemon's alone ("scripts/run.sh version | jq ."). Lines of the
# script's own begin with "run: " and go to standard error: when the daemon stops before it is
# ready, when it has stopped (saying so when a signal killed it), and when a subcommand fails,
# each with the exit status.
# DAROVIDIZ_EXECUTABLE (absolute) runs that daemon, with the runtime folder beside it, instead of
# bootstrapping and building the release one.
set -euo pipefail
workspace=${DAROVIDIZ_WORKSPACE_ROOT:-$PWD}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -n "${DAROVIDIZ_EXECUTABLE:-}" ]; then
  # A daemon built already (absolute; its runtime/ folder beside it), run as it is: the tests of
  # this script run it on their own build.
  bin=$(dirname "$DAROVIDIZ_EXECUTABLE")
else
  # DAROVIDIZ_BOOTSTRAPPED=1 says the packages are in place already (the README check sets it,
  # run from the test command, which bootstrapped first).
  if [ "${DAROVIDIZ_BOOTSTRAPPED:-}" != 1 ]; then
    bash scripts/bootstrap.sh >&2
  fi
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$root"
    export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
    # Paths below the base are hashed relative to it, and the working directory is left out, so
    # checkouts in other folders share compiled objects.
    export CCACHE_NOHASHDIR=1
  fi
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  # The build's output but for ninja's check of the globbed folders, which it prints on every
  # call (a build with nothing to do says nothing).
  set +e
  cmake --build build/release --target darovidiz 2>&1 |
    grep -v -E '^\[[0-9]+/[0-9]+\] Re-checking globbed directories\.\.\.$|^ninja: no work to do\.$' >&2
  built=("${PIPESTATUS[@]}")
  set -e
  build_status=${built[0]}
  if [ "$build_status" -ne 0 ]; then
    echo "run: the build failed (exit status $build_status)" >&2
    exit "$build_status"
  fi
  bin=$root/build/release/backend/cmd/darovidiz
fi
if [ -z "${VANTOREL_HOME:-}" ]; then
  export VANTOREL_HOME="${HOME:?set HOME or VANTOREL_HOME}/.vantorel"
fi
daemon=$bin/darovidiz
diagnostics=()
if [ "${DAROVIDIZ_DIAGNOSTICS:-}" = 1 ]; then
  diagnostics=(-diagnostics)
fi
# Whether the command takes -diagnostics (and so writes a line naming the check that refused):
# serve and its family, help and the entry's own refusals do; see below for those that do not.
takes_diagnostics=1
help_topic=""
# What to try when the daemon refuses to start, in one line: the diagnostics only where they add
# a line, else the command's help.
advise() {
  local help="bash $root/scripts/run.sh help${help_topic:+ $help_topic}"
  if [ "$help_topic" = version ]; then
    echo "version takes no flags or arguments; see \"bash $root/scripts/run.sh help\" for the other subcommands"
  elif [ "$takes_diagnostics" = 0 ]; then
    echo "see \"$help\" for its flags"
  elif [ "${#diagnostics[@]}" -gt 0 ]; then
    echo "the last diagnostic line above (\"outcome\":\"error\", or \"cancelled\" for a stop) names the check that refused in its error_type; see also \"$help\""
  else
    echo "the daemon's line above names the check that refused; for the step it stopped at, run again with DAROVIDIZ_DIAGNOSTICS=1, or see \"$help\""
  fi
}
if [ "$#" -gt 0 ]; then
  # The database commands act on this workspace (under the state home above) unless told
  # another: "scripts/run.sh db check" checks its Core database.
  if [ "$1" = db ] && [ "$#" -ge 2 ] && ! printf '%s\n' "$@" | grep -qE '^--?(runtime-)?workspace-root(=|$)'; then
    case "$2" in
    check | backup | restore | upgrade) set -- "$@" -workspace-root "$workspace" ;;
    esac
  fi
  # -diagnostics where the subcommand, or the entry's refusal of it, takes it: serve and its
  # family, the database commands, help and a word that names no subcommand. version and the
  # commands of the agents' side take no such flag.
  case "$1" in
  version | --version | mcp | vantbridge | mcp-tool-proxy | serve-api | prompt)
    diagnostics=() takes_diagnostics=0 help_topic=${1#--} ;;
  serve | serve-dev | serve-headless | db) help_topic=$1 ;;
  esac
  # What ran, as the line names it: the subcommand, or the arguments' start where they begin
  # with a flag (which the daemon refuses before its subcommand).
  ran="darovidiz $1"
  case "$1" in
  -*) ran="darovidiz (a flag before the subcommand: flags go after it)" ;;
  esac
  status=0
  "$daemon" "$@" "${diagnostics[@]}" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "run: $ran failed (exit status $status): $(advise)" >&2
  fi
  exit "$status"
fi
generated=0
if [ -z "${VANTOREL_DESKTOP_TOKEN:-}" ]; then
  # 32 random bytes in unpadded base64url: the 43 characters the daemon accepts. Printed once the
  # daemon is ready, never by a start it refuses (another daemon on this workspace, say).
  VANTOREL_DESKTOP_TOKEN=$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')
  export VANTOREL_DESKTOP_TOKEN
  generated=1
fi
qwen=()
if [ -f "$bin/runtime/qwen_code/lib/cli-entry.js" ]; then
  # The packaged Qwen Code: its route reads the model endpoint from the user's ~/.qwen.
  qwen=(-qwen-bundle-root "$bin/runtime/qwen_code"
    -qwen-bundle-archive "$bin/runtime/qwen-code-qwen-code-0.23.4.tgz")
fi
generic=()
if [ -n "${DAROVIDIZ_GENERIC_ACP_REGISTRATIONS:-}" ]; then
  # A registration store of generic ACP runtimes (such as OpenCode), pinned by its SHA-256.
  if [ ! -f "$DAROVIDIZ_GENERIC_ACP_REGISTRATIONS" ]; then
    echo "run: no registration store at $DAROVIDIZ_GENERIC_ACP_REGISTRATIONS (DAROVIDIZ_GENERIC_ACP_REGISTRATIONS)" >&2
    exit 1
  fi
  generic=(-generic-acp-registrations "$DAROVIDIZ_GENERIC_ACP_REGISTRATIONS"
    -generic-acp-registrations-sha256 "$(sha256sum "$DAROVIDIZ_GENERIC_ACP_REGISTRATIONS" | cut -d' ' -f1)")
fi
interactions=()
if [ "${DAROVIDIZ_DESKTOP_INTERACTIONS:-1}" != 0 ]; then
  # The agents' questions to the user (and their configuration proposals) on the dashboard.
  interactions=(-desktop-interactions)
fi
# The port this workspace was served on last, again when it is free: the dashboard's origin, and
# what the page keeps for it, outlive a restart.
ports_file=$VANTOREL_HOME/run-ports.json
port=$(python3 "$root/scripts/last-port.py" get "$ports_file" "$workspace" 2>/dev/null || echo 0)
if [ "$port" != 0 ]; then
  # serve takes the port as its gateway's first choice (another program may hold it by now: then
  # it takes one the system picks, as always).
  export DAROVIDIZ_PREFERRED_PORT=$port
fi
# A path as a terminal shows it: one holding control characters written with them escaped.
shown() {
  case "$1" in
    *[[:cntrl:]]*) printf '%q' "$1" ;;
    *) printf '%s' "$1" ;;
  esac
}
echo "run: darovidiz serve for workspace $(shown "$workspace") under state home $(shown "$VANTOREL_HOME")" >&2
# Ctrl-C reaches the daemon (same process group), which closes its gateway, session host and
# databases in order. The script waits for it (its own interrupt only noted) and the reader
# ignores the interrupt, reading on until the daemon's output ends; it reports the readiness
# line, and says with its status whether it saw one.
# The pipeline runs with the shell's own standard error on /dev/null (its commands' on the
# script's, through descriptor 3): a daemon killed by a signal is told by the script's line
# below, never by the shell's job notice, which would print the pipeline's source.
trap ':' INT TERM
set +e
{
"$daemon" serve -host 127.0.0.1 -port 0 -upgrade-core \
  -runtime-workspace-root "$workspace" \
  -node-executable "$bin/runtime/node/bin/node" "${qwen[@]}" "${generic[@]}" "${interactions[@]}" \
  -dashboard-dist "$root/dashboard" "${diagnostics[@]}" 2>&3 3>&- |
  {
    trap '' INT TERM
    ready=0
    while IFS= read -r line; do
      origin=$(printf '%s' "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("origin",""))' 2>/dev/null || true)
      if [ -n "$origin" ] && [ "$generated" = 1 ]; then
        echo "run: desktop token (send it as X-Vantorel-Desktop-Token): $VANTOREL_DESKTOP_TOKEN" >&2
      fi
      printf '%s\n' "$line"
      if [ -n "$origin" ]; then
        ready=1
        python3 "$root/scripts/last-port.py" put "$ports_file" "$workspace" "$origin" 2>/dev/null ||
          echo "run: could not note the port under $VANTOREL_HOME; the next start takes another" >&2
        echo "run: desktop gateway at $origin (ORIGIN)" >&2
        echo "run: open the dashboard at $origin/#token=$VANTOREL_DESKTOP_TOKEN" >&2
      fi
    done
    [ "$ready" = 1 ]
  } 2>&3 3>&-
statuses=("${PIPESTATUS[@]}")
} 3>&2 2>/dev/null
set -e
status=${statuses[0]}
# A status above 128 is a signal's: the daemon was killed (137: SIGKILL, by kill -9 or the
# system's out-of-memory killer) and did not stop in order.
killed=""
if [ "$status" -gt 128 ]; then
  signal=$(kill -l "$((status - 128))" 2>/dev/null || echo "signal $((status - 128))")
  killed="; SIG${signal#SIG} killed it, so it did not stop in order: what it left is settled at its next start"
fi
if [ "${statuses[1]}" -ne 0 ]; then
  echo "run: the daemon stopped before it was ready (exit status $status${killed}): $(advise)" >&2
else
  echo "run: the daemon has stopped (exit status $status${killed})" >&2
fi
exit "$status"
