#!/usr/bin/env bash
# Runs every test tier: unit, PostgreSQL, end-to-end and failover tests (a primary with a
# synchronous standby of their own, see scripts/pg-pair.sh) on a release build with warnings
# as errors, the same unit and PostgreSQL tests on an address/undefined-sanitizer build, a check
# of the Debian package built from the release build, the formatting check and a short fuzzing
# smoke run. Installs what it needs and starts its own throwaway PostgreSQL, which it stops again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VELMORIN_JOBS:-$(nproc)}

VELMORIN_WITH_FUZZ=1 scripts/install-deps.sh

passed=0
failed=0
tier() {  # tier NAME COMMAND...
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "=== $name FAILED"
  fi
}

echo "=== format check"
mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp')
clang-format --dry-run --Werror "${sources[@]}"

echo "=== build (release, warnings as errors)"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIN_WERROR=ON >/dev/null
cmake --build build/ci -j "$jobs"

echo "=== build (address and undefined sanitizers)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORIN_WERROR=ON \
  -DVELMORIN_SANITIZE=ON >/dev/null
asan_targets=$(cmake --build build/asan --target help | sed -n 's/^\(unit_[a-z]*\|pg_tests\): .*/\1/p')
# shellcheck disable=SC2086
cmake --build build/asan -j "$jobs" --target $asan_targets

pgdir=$(mktemp -d /tmp/velmorin-test-pg.XXXXXX)
pgport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cleanup() { scripts/pg.sh stop "$pgdir" >/dev/null 2>&1 || true; rm -rf "$pgdir"; }
trap cleanup EXIT
VELMORIN_TEST_DATABASE_URL=$(scripts/pg.sh start "$pgdir" "$pgport")
export VELMORIN_TEST_DATABASE_URL
export TZ=UTC

tier "unit tests" ctest --test-dir build/ci -L unit --output-on-failure -j "$jobs"
tier "postgres tests" ctest --test-dir build/ci -L pg --output-on-failure
tier "sanitizer unit tests" env ASAN_OPTIONS=detect_leaks=1 \
  ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs"
tier "sanitizer postgres tests" ctest --test-dir build/asan -L pg --output-on-failure
tier "end-to-end tests" env VELMORIN_BINARY="$root/build/ci/velmorin" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
tier "failover tests" env VELMORIN_BINARY="$root/build/ci/velmorin" \
  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider tests/failover
tier "debian package" scripts/check-package.sh build/ci
if [[ -x scripts/fuzz-smoke.sh ]]; then
  tier "fuzzing smoke run" env VELMORIN_FUZZ_SECONDS="${VELMORIN_FUZZ_SECONDS:-15}" scripts/fuzz-smoke.sh
fi

echo "tiers: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
