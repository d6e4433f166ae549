#!/usr/bin/env bash
# Installs, only when missing, every Debian package the build, the tests and the
# benchmarks need. Safe to run again: it does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang-format python3
  libsqlite3-dev sqlite3
  libpq-dev postgresql-15 postgresql-client-15
  libssl-dev libb2-dev b2sum
  libboost-dev
  libre2-dev libutf8proc-dev libzip-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
)

missing=()
for p in "${packages[@]}"; do
  # b2sum ships in coreutils on Debian; only look for the command.
  if [ "$p" = b2sum ]; then
    command -v b2sum >/dev/null 2>&1 || missing+=(coreutils)
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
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
