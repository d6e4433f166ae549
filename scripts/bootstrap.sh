#!/usr/bin/env bash
# Installs, only when missing, every Debian package the build, the tests and the
# benchmarks need. Safe to run again: it does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang-format python3
  clang-16 libclang-rt-16-dev
  libsqlite3-dev sqlite3
  libpq-dev postgresql-15 postgresql-client-15
  libssl-dev libb2-dev b2sum
  libboost-dev
  libre2-dev libutf8proc-dev libzip-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  nodejs chromium
)

missing=()
for p in "${packages[@]}"; do
  # b2sum ships in coreutils on Debian; only look for the command.
  if [ "$p" = b2sum ]; then
    command -v b2sum >/dev/null 2>&1 || missing+=(coreutils)
    continue
  fi
  # Node may come from another source than Debian's package; its npm is what the peers need.
  if [ "$p" = nodejs ]; then
    if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
      missing+=(nodejs npm)
    fi
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

install_node_peers() {
  # The Node test peers: each folder under backend/testutil/peers with a lockfile, installed
  # exactly from it when node_modules is missing or older than the lockfile.
  local root peer
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  for peer in "$root"/backend/testutil/peers/*/; do
    [ -f "$peer/package-lock.json" ] || continue
    if [ ! -d "$peer/node_modules" ] || [ "$peer/package-lock.json" -nt "$peer/node_modules" ]; then
      echo "bootstrap: installing the Node peer $(basename "$peer")"
      (cd "$peer" && npm ci --no-audit --no-fund --silent && touch node_modules)
    fi
  done
}

if [ "${#missing[@]}" -eq 0 ]; then
  install_node_peers
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_node_peers
