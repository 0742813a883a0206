#!/bin/sh
# Installs the build into a DESTDIR, compares the installed tree with the
# list of what belongs there, and builds and runs a client against the
# installed library with pkg-config, shared and static; an install under
# another prefix names that prefix.
# Usage: install_test.sh BUILD-DIR CXX EXPECTED-LIST CLIENT-SOURCE [CXXFLAGS]
# (CXXFLAGS: the sanitizers of a sanitizer build, which the library needs.)
set -eu
build=$1 cxx=$2 expected=$3 client=$4 flags=${5:-}
dest=$(mktemp -d /tmp/uisvr-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest/root cmake --install "$build" >/dev/null
(cd "$dest/root" && find . ! -type d | sed 's|^\./||' | sort) >"$dest/installed"
if ! diff -u "$expected" "$dest/installed"; then
  echo "install_test: the installed tree differs from $expected" >&2
  exit 1
fi
pc=$(cd "$dest/root" && find . -name uiclient.pc)
lib=$dest/root/$(dirname "$(dirname "$pc")")
export PKG_CONFIG_SYSROOT_DIR=$dest/root PKG_CONFIG_LIBDIR=$lib/pkgconfig
want='T0013disp
<MHello
|K S'
"$cxx" -std=c++20 $flags -o "$dest/client" "$client" $(pkg-config --cflags --libs uiclient)
got=$(LD_LIBRARY_PATH=$lib "$dest/client")
[ "$got" = "$want" ] || { echo "install_test: shared client printed '$got'" >&2; exit 1; }
# Linked against the shared library, not the static one.
LD_LIBRARY_PATH=$lib ldd "$dest/client" | grep -q 'libuiclient\.so\.1 '
"$cxx" -std=c++20 $flags -o "$dest/client-static" "$client" $(pkg-config --cflags uiclient) "$lib/libuiclient.a"
got=$("$dest/client-static")
[ "$got" = "$want" ] || { echo "install_test: static client printed '$got'" >&2; exit 1; }
# An install under another prefix than the configured one names that prefix
# in the files that name installed paths.
DESTDIR=$dest/other cmake --install "$build" --prefix /opt/handset >/dev/null
grep -qx 'prefix=/opt/handset' "$(find "$dest/other" -name uiclient.pc)" ||
  { echo "install_test: uiclient.pc does not name the prefix of the install" >&2; exit 1; }
grep -qx 'ExecStart=/opt/handset/sbin/uisvr' "$(find "$dest/other" -name uisvr.service)" ||
  { echo "install_test: uisvr.service does not name the prefix of the install" >&2; exit 1; }
grep -qx 'DAEMON=/opt/handset/sbin/uisvr' "$(find "$dest/other" -path '*init.d/uisvr')" ||
  { echo "install_test: the init script does not name the prefix of the install" >&2; exit 1; }
echo "install_test: installed tree as expected; clients built with pkg-config ran; --prefix honoured"
