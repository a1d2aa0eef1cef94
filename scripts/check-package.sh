#!/usr/bin/env bash
# Builds the Debian package in an existing release build directory and checks it: the binary,
# the systemd unit and the configuration (listed as a conffile) are in it, postinst is, and the
# computed dependencies name the PostgreSQL client library. Then, on the extracted files, that
# the unit starts the installed binary on the installed configuration (and that systemd-analyze,
# when present, has nothing to say about it), and that the server reads the packaged
# configuration and stops only at the database it cannot reach.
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
[[ -f $build/CMakeCache.txt ]] || fail "$build is not a configured build directory"

rm -f "$build"/velmorin_*.deb
cmake --build "$build" --target package >/dev/null
debs=("$build"/velmorin_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "building the package left no single velmorin_*.deb in $build"
deb=${debs[0]}

echo "$deb:"
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for path in ./usr/bin/velmorin ./lib/systemd/system/velmorin.service ./etc/velmorin/config.yaml; do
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

dpkg-deb -x "$deb" "$work/root"
unit=$work/root/lib/systemd/system/velmorin.service
grep -qx 'ExecStart=/usr/bin/velmorin -c /etc/velmorin/config.yaml' "$unit" ||
  fail "the unit does not start /usr/bin/velmorin -c /etc/velmorin/config.yaml"
if command -v systemd-analyze >/dev/null; then
  # verify wants the binary the unit names to exist: point it at the extracted one.
  sed "s|^ExecStart=/usr/bin/velmorin |ExecStart=$work/root/usr/bin/velmorin |" "$unit" \
    >"$work/velmorin.service"
  if ! verified=$(systemd-analyze verify "$work/velmorin.service" 2>&1) || [[ -n $verified ]]; then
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
