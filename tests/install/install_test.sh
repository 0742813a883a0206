#!/bin/sh
# Installs the build into a DESTDIR, compares the installed tree with the
# list of what belongs there, and builds and runs a client against the
# installed library with pkg-config, shared and static; checks that the
# systemd unit and the udev rules agree (the devices it waits for have device
# units, its group gets every device node it may open, its socket is the
# group's only) and, where systemd-analyze exists, that the unit's exposure
# stays at 3.0 ("OK") or below; an install under another prefix names that
# prefix.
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
unit=$(find "$dest/root" -name uisvr.service)
rules=$(find "$dest/root" -name 60-uisvr.rules)
fail() { echo "install_test: $*" >&2; exit 1; }
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
[ -n "$user" ] && [ "$user" != root ] && [ -n "$group" ] || fail "uisvr.service does not run as a user and group of its own"
# The umask leaves the socket to its user and group: nothing for others,
# read and write for the group.
umask=$(sed -n 's/^UMask=//p' "$unit")
case $umask in
  0?07 | ?07) ;;
  *) fail "uisvr.service: UMask=$umask leaves /tmp/uisvr.0 open to others or closed to the group" ;;
esac
# The rule (GROUP and MODE) that udev applies to a device node: the first
# whose KERNEL pattern (globs, alternatives split by |) matches the name.
rule_for() {
  set -f
  while IFS= read -r line; do
    pat=$(printf '%s\n' "$line" | sed -n 's/^KERNEL=="\([^"]*\)".*/\1/p')
    for alt in $(printf '%s\n' "$pat" | tr '|' ' '); do
      case $1 in $alt) printf '%s\n' "$line"; set +f; return ;; esac
    done
  done <"$rules"
  set +f
}
for dev in $(sed -n 's/^Wants=//p' "$unit"); do
  case $dev in dev-*.device) ;; *) continue ;; esac
  node=${dev#dev-}
  rule_for "${node%.device}" | grep -q 'TAG+="systemd"' ||
    fail "uisvr.service waits for $dev, which no rule of 60-uisvr.rules tags for systemd"
done
sed -n 's|^DeviceAllow=/dev/||p' "$unit" >"$dest/allowed"
while read -r node access; do
  rule=$(rule_for "$node")
  printf '%s\n' "$rule" | grep -q "GROUP=\"$group\"" ||
    fail "60-uisvr.rules does not give /dev/$node to the group $group"
  mode=$(printf '%s\n' "$rule" | sed -n 's/.*MODE="0*\([0-7]\)\([0-7]\)\([0-7]\)".*/\2/p')
  need=4
  [ "$access" = r ] || need=6
  [ -n "$mode" ] && [ $((mode & need)) -eq $need ] ||
    fail "60-uisvr.rules does not let the group $group $access /dev/$node"
done <"$dest/allowed"
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze security --offline=true --threshold=30 "$unit" >"$dest/security" 2>&1 ||
    fail "uisvr.service is exposed: $(tail -n 1 "$dest/security")"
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
[ -f "$dest/other/opt/handset/lib/udev/rules.d/60-uisvr.rules" ] ||
  { echo "install_test: the udev rules are not inside the prefix of the install" >&2; exit 1; }
echo "install_test: installed tree as expected; unit and udev rules agree; clients built with pkg-config ran; --prefix honoured"
