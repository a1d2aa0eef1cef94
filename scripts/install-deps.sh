#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing velmorin need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libboost1.81-dev libpq-dev libyaml-cpp-dev libcrypt-dev libre2-dev libxml2-dev libical-dev
  libcctz-dev libssl-dev libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev
  postgresql tzdata openssl curl
  python3 python3-pytest python3-requests python3-caldav python3-aiosmtpd vdirsyncer
  python3-recurring-ical-events
  dpkg-dev file lintian
  chromium chromium-driver python3-selenium
)
if [[ "${VELMORIN_WITH_FUZZ:-0}" == 1 ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi
if [[ "${VELMORIN_WITH_BENCH:-0}" == 1 ]]; then
  packages+=(wrk)
  packages+=(radicale python3-passlib python3-bcrypt)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
