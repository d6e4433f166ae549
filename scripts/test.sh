#!/usr/bin/env bash
# Installs what is missing, checks the includes against the declared dependencies, runs each fuzz target
# for a few seconds (DAROVIDIZ_FUZZ_SECONDS, default 5; longer runs: scripts/fuzz.sh), builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer (a dropped Result or Status
# is a compile error), and runs every test under CTest.
set -euo pipefail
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
# The daemon lifts its soft descriptor limit to the hard one as it starts; the tests that serve as
# many connections from their own program (the HTTP server's, the gateway's) need the same, where
# an ordinary user's soft limit is often 1,024.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# Every include is of a folder the including folder's CMake target declares.
python3 scripts/check-layers.py
python3 scripts/check-page-imports.py
bash scripts/fuzz.sh "${DAROVIDIZ_FUZZ_SECONDS:-5}"
# Parallelism bounded by the cores and by the memory free now, so that the run holds beside other
# work on a shared machine: a sanitizer test program holds about 1 GB, and the serve tests' own
# sanitizer daemon about 1.2 GB more beside it (both seen in ps during a run; a sanitizer compile
# of the largest files stays under that); DAROVIDIZ_TEST_PEAK_MB sets another figure. A test that
# holds several programs' memory takes as many places (SLOTS in cmake/Folders.cmake).
cores=$(nproc)
peak_mb=${DAROVIDIZ_TEST_PEAK_MB:-2200}
avail_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || echo 0)
jobs=$cores
if [ "${avail_mb:-0}" -gt 0 ]; then
  by_memory=$((avail_mb / peak_mb))
  [ "$by_memory" -lt 1 ] && by_memory=1
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
echo "test: $jobs at once ($cores cores, ${avail_mb} MB available, ${peak_mb} MB a program)" >&2
# A link of one of the largest sanitizer programs holds about 6 GB: links run at most one per 8 GB
# available, beside the compiles.
link_jobs=$((avail_mb / 8000))
[ "$link_jobs" -lt 1 ] && link_jobs=1
# The sanitizer tree needs about 20 GB once built; a build that stops for want of space says so here.
echo "test: $(df -Pm "$root" | awk 'NR == 2 { print int($4 / 1024) }') GB free on the build's disk" >&2
# The benchmarks are built too, so they keep compiling as the code under them moves, and CTest
# runs each program once, briefly (bench_<name>_brief, see bench/brief.h), so that one that hangs
# or fails is caught.
# The test build reviews one Devin executable, the scripted agent's launcher, so that Devin rule
# files run end to end, and the native Codex version of the test bundles, whose native executable
# is the fake Codex app server, and that bundle's adapter (its semantic digest is sixty-four
# fives) for memory origins; a product build reviews none unless its release names them.
devin_launcher=backend/testutil/peers/acp-agent/devin/devin
devin_reviewed="$(sha256sum "$devin_launcher" | cut -c1-64)=1.0.0"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDAROVIDIZ_SANITIZE=ON \
  -DDAROVIDIZ_BENCH=ON -DDAROVIDIZ_REVIEWED_DEVIN_ARTIFACTS="$devin_reviewed" \
  -DDAROVIDIZ_CODEX_NATIVE_VERSION=0.128.0 \
  -DDAROVIDIZ_MEMORY_ORIGIN_ARTIFACTS=5555555555555555555555555555555555555555555555555555555555555555 \
  -DDAROVIDIZ_LINK_JOBS="$link_jobs" >/dev/null
if ! cmake --build build/asan -j "$jobs"; then
  echo "test: the build failed with $(df -Pm "$root" | awk 'NR == 2 { print $4 }') MB free on its disk" >&2
  exit 1
fi
status=0
ctest --test-dir build/asan --output-on-failure -j "$jobs" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  # A long run's output is often read from its end only: repeat each failing case and the lines
  # that say why, so they are found there.
  log=build/asan/Testing/Temporary/LastTest.log
  [ -f "$log" ] || log=$log.tmp
  if [ -f "$log" ]; then
    echo "=== failing cases and their failure lines ==="
    grep -E -A4 ': Failure$|^\[  FAILED  \]|^==[0-9]+==ERROR|runtime error:' "$log" |
      grep -v -E '^\[       OK \]' | head -n 60 || true
  fi
fi
# The sanitizers bring an allocator of their own: what closed event streams give back to the
# system is measured again with the release build's daemon, whose allocator is the C library's;
# and the daemon out of descriptors is tested on it (a sanitizer's check of a virtual call needs a
# pipe and stops the program when it has none).
if [ "$#" -eq 0 ]; then
  if cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build build/release --target darovidiz -j "$jobs" >/dev/null; then
    (cd build/asan/backend/cmd/darovidiz &&
      DAROVIDIZ_TEST_SERVE_EXECUTABLE="$root/build/release/backend/cmd/darovidiz/darovidiz" \
        ./darovidiz_cmd_test --gtest_brief=1 \
        --gtest_filter=ServeGatewayLoadTest.ClosedStreamsGiveBackTheirThreadsAndMemory:ServeDescriptorLimitsTest.*) ||
      status=1
  else
    echo "test: the release build of darovidiz failed" >&2
    status=1
  fi
fi
# The README's lines as printed, in order, against a real serve and the loopback model server
# (a run of chosen tests, or DAROVIDIZ_README_CHECK=0, leaves them out).
if [ "$#" -eq 0 ] && [ "${DAROVIDIZ_README_CHECK:-1}" != 0 ]; then
  python3 scripts/readme-check.py || status=1
fi
exit "$status"
