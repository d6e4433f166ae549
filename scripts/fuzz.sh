#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for the given number of
# seconds (default 60): bash scripts/fuzz.sh [seconds] [target ...]. The targets are the
# fuzz/<target>_fuzz.cpp files (all of them when none is named). Each starts from the seed
# directories its source names on a "// Seeds:" line (else fuzz/seeds/<target>, or
# fuzz/seeds/records when there is none) and keeps what it learns in build/fuzz/corpus/<target>
# for the next run. A crash, a hang or a broken property
# stops the run with status 1 and leaves the input in build/fuzz/artifacts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi
for target in "${targets[@]}"; do
  [ -f "fuzz/${target}_fuzz.cpp" ] || { echo "fuzz: no target $target (fuzz/${target}_fuzz.cpp)" >&2; exit 2; }
done
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  # Paths below the base are hashed relative to it, and the working directory is left out, so
  # checkouts in other folders share compiled objects.
  export CCACHE_NOHASHDIR=1
fi
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDAROVIDIZ_FUZZ=ON -DDAROVIDIZ_TESTS=OFF >/dev/null
if ! cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"; then
  echo "fuzz: the build failed with $(df -Pm "$root" | awk 'NR == 2 { print $4 }') MB free on its disk" >&2
  exit 1
fi
mkdir -p build/fuzz/artifacts
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0
failed=0
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  read -r -a seeds <<<"$(sed -n 's#^// Seeds: ##p' "fuzz/${target}_fuzz.cpp" | head -1)"
  if [ ${#seeds[@]} -eq 0 ]; then
    seeds=(fuzz/seeds/records)
    [ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
  fi
  log=build/fuzz/$target.log
  if build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/$target- \
    "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    passed=$((passed + 1))
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $target: ${seconds}s, $runs inputs, no finding"
  else
    failed=$((failed + 1))
    echo "fuzz $target: FINDING (see $log)"
    grep -E "ERROR|property broken|Test unit written" "$log" | head -5 || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
