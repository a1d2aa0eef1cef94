#!/usr/bin/env bash
# Builds the Debian package in an existing release build directory and checks it: the binary,
# the systemd unit, the configuration (listed as a conffile), the manual page, the copyright
# file and the changelog are in it, postinst is, and the computed dependencies name the
# PostgreSQL client library; lintian reports no error and no warning. Then, on the extracted
# files, that the copyright file names the licence of LICENSE and the changelog the package's
# version, that the unit starts the installed binary on the installed configuration (and that
# systemd-analyze, when present, has nothing to say about it), and that the server reads the
# packaged configuration and stops only at the database it cannot reach.
#
#   scripts/check-package.sh BUILD_DIR
set -euo pipefail

fail() {
  echo "check-package: $*" >&2
  exit 1
}

[[ $# -eq 1 ]] || {
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
}
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
[[ -f $build/CMakeCache.txt ]] || fail "$build is not a configured build directory"

rm -f "$build"/velmorin_*.deb
cmake --build "$build" --target package >/dev/null
debs=("$build"/velmorin_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "building the package left no single velmorin_*.deb in $build"
deb=${debs[0]}

echo "$deb:"
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for path in ./usr/bin/velmorin ./lib/systemd/system/velmorin.service ./etc/velmorin/config.yaml \
  ./usr/share/man/man8/velmorin.8.gz ./usr/share/doc/velmorin/copyright \
  ./usr/share/doc/velmorin/changelog.gz; do
  awk -v p="$path" '$6 == p { found = 1 } END { exit !found }' <<<"$contents" ||
    fail "the package does not install $path"
done

work=$(mktemp -d /tmp/velmorin-check-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
grep -qsx /etc/velmorin/config.yaml "$work/control/conffiles" ||
  fail "/etc/velmorin/config.yaml is not listed in the package's conffiles"
[[ -x $work/control/postinst ]] || fail "the package has no executable postinst"
depends=$(dpkg-deb -f "$deb" Depends)
libpq='(^|[ ,])libpq5([ ,(]|$)'
[[ $depends =~ $libpq ]] || fail "Depends does not name libpq5: $depends"

# lintian refuses nothing it only informs of (hardening flags, an init.d script beside the unit).
echo "lintian:"
lintian --fail-on error,warning "$deb" 2> >(grep -v '^running with root privileges' >&2) ||
  fail "lintian reports errors or warnings on $deb"

dpkg-deb -x "$deb" "$work/root"
grep -q 'Apache License' "$root/LICENSE" && grep -q 'Version 2.0, January 2004' "$root/LICENSE" ||
  fail "LICENSE is not the Apache License 2.0"
grep -qx 'License: Apache-2.0' "$work/root/usr/share/doc/velmorin/copyright" ||
  fail "the copyright file does not name Apache-2.0, the licence of LICENSE"
version=$(dpkg-deb -f "$deb" Version)
changed=$(gzip -dc "$work/root/usr/share/doc/velmorin/changelog.gz" | head -1)
[[ $changed == "velmorin ($version) "* ]] ||
  fail "the changelog's latest entry is not version $version: $changed"
unit=$work/root/lib/systemd/system/velmorin.service
grep -qx 'ExecStart=/usr/bin/velmorin -c /etc/velmorin/config.yaml' "$unit" ||
  fail "the unit does not start /usr/bin/velmorin -c /etc/velmorin/config.yaml"
if command -v systemd-analyze >/dev/null; then
  # verify wants the binary the unit names to exist, and the manual page its Documentation key
  # names: point it at the extracted ones.
  sed "s|^ExecStart=/usr/bin/velmorin |ExecStart=$work/root/usr/bin/velmorin |" "$unit" \
    >"$work/velmorin.service"
  if ! verified=$(MANPATH="$work/root/usr/share/man" systemd-analyze verify \
    "$work/velmorin.service" 2>&1) || [[ -n $verified ]]; then
    fail "systemd-analyze verify objects to the unit: $verified"
  fi
fi

sed 's|^  url: .*|  url: "postgres:///velmorin?host=/nonexistent"|' \
  "$work/root/etc/velmorin/config.yaml" >"$work/config.yaml"
grep -q 'host=/nonexistent' "$work/config.yaml" || fail "the packaged configuration sets no database.url"
if started=$(timeout 30 "$work/root/usr/bin/velmorin" -c "$work/config.yaml" 2>&1); then
  fail "the server started without a database"
fi
# The pool logs the address it could not reach before the start gives up.
[[ $started == *"failed to initialize database backend: "* && $started == *"/nonexistent/"* ]] ||
  fail "the server did not stop at the missing database: $started"

echo "package checks passed: $deb"
