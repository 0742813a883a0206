#!/bin/sh
# Installs the build into a DESTDIR, compares the installed tree with the
# list of what belongs there, and builds and runs clients against the
# installed library: a C++ one and a C one (built by the C compiler) with
# pkg-config, shared and static, and a C application's own CMake project
# (find_package(uiclient)) whose scenario, added by uiclient_add_scenario,
# runs under the installed uisvr-sim and finds the installed service; checks
# that the library keeps the C++ names of its functions, that an installed
# uisvr-sim without a service names each path it tried, that the systemd
# unit and the udev rules agree (the devices it waits for have device
# units, its group gets every device node it may open, its socket is the
# group's only) and, where systemd-analyze exists, that the unit's exposure
# stays at 3.0 ("OK") or below; an install under another prefix names that
# prefix.
# Usage: install_test.sh BUILD-DIR CXX CC EXPECTED-LIST SOURCE-DIR GENERATOR [FLAGS]
# (SOURCE-DIR: tests/install; FLAGS: the sanitizers of a sanitizer build,
# which the library needs.)
set -eu
build=$1 cxx=$2 cc=$3 expected=$4 src=$5 generator=$6 flags=${7:-}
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
"$cxx" -std=c++20 $flags -o "$dest/client" "$src/client.cpp" $(pkg-config --cflags --libs uiclient)
got=$(LD_LIBRARY_PATH=$lib "$dest/client")
[ "$got" = "$want" ] || { echo "install_test: shared client printed '$got'" >&2; exit 1; }
# Linked against the shared library, not the static one.
LD_LIBRARY_PATH=$lib ldd "$dest/client" | grep -q 'libuiclient\.so\.1 '
"$cxx" -std=c++20 $flags -o "$dest/client-static" "$src/client.cpp" $(pkg-config --cflags uiclient) "$lib/libuiclient.a"
got=$("$dest/client-static")
[ "$got" = "$want" ] || { echo "install_test: static client printed '$got'" >&2; exit 1; }
# The headers are C as well: a C99 client, warnings as errors.
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $flags -o "$dest/client-c" "$src/client.c" \
  $(pkg-config --cflags --libs uiclient)
got=$(LD_LIBRARY_PATH=$lib "$dest/client-c")
[ "$got" = "$want" ] || { echo "install_test: C client printed '$got'" >&2; exit 1; }
# Programs linked before the functions had C linkage find them by their C++
# names.
for sym in _Z16uiclient_connectPKc _Z25uiclient_connect_nonblockPKc; do
  nm -D --defined-only "$lib/libuiclient.so.1" | grep -q " $sym\$" ||
    fail "libuiclient.so.1 lost the symbol $sym"
done
# An application's project: find_package(uiclient) and a scenario in one
# line, run by the installed uisvr-sim against the installed service.
prefix=$(dirname "$lib")
while [ ! -d "$prefix/sbin" ] && [ "$prefix" != "$dest/root" ]; do prefix=$(dirname "$prefix"); done
cmake -S "$src/project" -B "$dest/project" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCLIENT_SOURCE="$src/client.c" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$dest/project.log" 2>&1 &&
  cmake --build "$dest/project" >>"$dest/project.log" 2>&1 ||
  { cat "$dest/project.log" >&2; fail "the application's project does not build against the installed package"; }
grep -q "uisvr-sim\" *\"run\"" "$dest/project/CTestTestfile.cmake" ||
  fail "the scenario does not run the installed uisvr-sim"
ctest --test-dir "$dest/project" --output-on-failure >"$dest/ctest.log" 2>&1 ||
  { cat "$dest/ctest.log" >&2; fail "the application's scenario failed"; }
# Without a service to find, the installed uisvr-sim names each path tried.
mkdir "$dest/lonely"
cp "$prefix/bin/uisvr-sim" "$dest/lonely/"
if PATH=$dest/lonely "$dest/lonely/uisvr-sim" run "$src/project/hello.scn" "$dest/tree" --start \
  >"$dest/lonely.log" 2>&1; then
  fail "uisvr-sim ran a scenario without a service"
fi
for tried in "$dest/lonely/uisvr" "$dest/sbin/uisvr" "$dest/lonely/uisvr: No such file or directory"; do
  grep -qF "$tried" "$dest/lonely.log" || { cat "$dest/lonely.log" >&2; fail "uisvr-sim does not name $tried"; }
done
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
echo "install_test: installed tree as expected; unit and udev rules agree; clients built with pkg-config and CMake ran; --prefix honoured"
