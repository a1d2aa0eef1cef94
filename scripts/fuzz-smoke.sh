#!/usr/bin/env bash
# Builds every libFuzzer target with clang-14 in build/fuzz and runs each one briefly.
# VELMORIN_FUZZ_SECONDS (default 20) sets the time per target, JOBS the build parallelism.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
seconds=${VELMORIN_FUZZ_SECONDS:-20}

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DVELMORIN_FUZZ=ON \
  -DVELMORIN_TESTS=OFF -DVELMORIN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" >/dev/null
ninja -C "$build" -j"${JOBS:-$(nproc)}" fuzzers

status=0
while IFS='|' read -r name bin dict seeds; do
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1)
  [[ -n $dict ]] && args+=(-dict="$dict")
  log=$build/$name.log
  echo "== $name: ${seconds}s"
  # shellcheck disable=SC2086 # seed directories are a space-separated list
  if "$bin" "${args[@]}" "$corpus" $seeds >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|Done)' "$log" || tail -n 3 "$log"
  else
    echo "!! $name failed; last lines of $log:"
    tail -n 40 "$log"
    status=1
  fi
done <"$build/fuzzers.txt"
exit $status
