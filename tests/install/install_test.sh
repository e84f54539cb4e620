#!/usr/bin/env bash
# install_test.sh BUILD SOURCE CONSUMER WORK CC MODELS
# Installs BUILD into WORK/prefix, checks the installed files (versioned SONAMEs, run paths
# relative to $ORIGIN, no path into the build or source tree in the libraries' run paths,
# pkg-config files or CMake package), then builds the consumer program twice against the
# installed files, with pkg-config and with find_package(Sentrova), and runs both without
# a model-folder setting: the control must find the installed models. Then it moves the
# prefix, with consumers installed into its bin/, and runs those and the installed hosts
# and tools from the new place. WORK is removed at the end; every temporary file goes there.
set -euo pipefail
build=$1 source=$2 consumer=$3 work=$4 cc=$5 models=$6
rm -rf "$work"
mkdir -p "$work/tmp"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
prefix="$work/prefix"
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "install failed"; }
libdir="$prefix/lib"
[ -d "$libdir" ] || fail "no lib folder in the prefix"

# Everything a user of the install needs is there.
for f in include/sentrova/Sentrova.h include/sentrova/MienMatch.h include/sentrova/PupilFinder.h \
         include/sentrova/Nictora.h include/sentrova/Lenslink.h include/sentrova/Digivas.h \
         bin/sentrova-host lib/cmake/Sentrova/SentrovaConfig.cmake lib/cmake/Sentrova/SentrovaTargets.cmake \
         share/sentrova/models/Quvo_VIS_3.dat share/sentrova/models/QuvoModel0.dat \
         share/doc/sentrova/page-interface.md share/doc/sentrova/virtual-cameras.md \
         share/sentrova/browser-page/index.html; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
for m in "$models"/*.dat "$models"/*.bin; do
  cmp -s "$m" "$prefix/share/sentrova/models/$(basename "$m")" || fail "model $(basename "$m") not installed as built"
done

# Shared libraries: lib<name>.so -> lib<name>.so.1 (the SONAME) -> the file; run paths relative.
libs=(Sentrova MienMatch PupilFinder Nictora Lenslink LenslinkVirtual Digivas sentrova_platform MienScan Clarimeter
      Snaplane)
for l in "${libs[@]}"; do
  so="$libdir/lib$l.so"
  [ -L "$so" ] || fail "lib$l.so missing"
  soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$l.so.1" ] || fail "lib$l.so has SONAME '$soname', not lib$l.so.1"
  [ -e "$libdir/$soname" ] || fail "$soname missing"
done
[ -e "$libdir/libDigivasSim.so" ] || fail "the simulated reader's module libDigivasSim.so missing"
for elf in $(find "$libdir" "$prefix/bin" -type f \( -name 'lib*.so*' -o -perm -u+x \)); do
  runpath=$(readelf -d "$elf" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  case "$runpath" in
    ''|'$ORIGIN'|'$ORIGIN/'*) ;;
    *) fail "$(basename "$elf") has run path '$runpath'" ;;
  esac
done

# Every installed file an installed header points at is there.
for f in $(grep -ohE 'share/doc/sentrova/[A-Za-z0-9._-]+' "$prefix/include/sentrova/"*.h | sort -u); do
  [ -e "$prefix/$f" ] || fail "an installed header points at $f, which is not installed"
done

# No installed text file names the build or source tree.
if grep -rlF -e "$build" -e "$source" "$libdir/pkgconfig" "$libdir/cmake"; then
  fail "installed pkg-config or CMake files name the build or source tree"
fi

run() {  # runs a consumer with no model-folder setting; prints its output
  env -u SENTROVA_SYSTEM_DIR SENTROVA_STATE_DIR="$work/state" HOME="$work/home" "$@"
}
check_output() {  # check_output NAME OUTPUT
  case "$2" in
    "V014R001C0402B01 models") ;;
    *) fail "$1 printed '$2'" ;;
  esac
}

# A C program built with pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
for l in Sentrova MienMatch PupilFinder Nictora Lenslink Digivas; do
  pkg-config --exists "$l" || fail "pkg-config does not know $l"
done
# pkg-config's flags alone give a working run path.
"$cc" -o "$work/consumer-pc" "$consumer/consumer.c" $(pkg-config --cflags --libs Sentrova MienMatch) \
  || fail "the C program does not build with pkg-config"
check_output "the pkg-config program" "$(run "$work/consumer-pc")"
# The setting still overrides the installed folder.
out=$(SENTROVA_SYSTEM_DIR="$work/no-models" SENTROVA_STATE_DIR="$work/state" HOME="$work/home" "$work/consumer-pc")
[ "$out" = "V014R001C0402B01 no-models" ] || fail "SENTROVA_SYSTEM_DIR did not override the model folder: '$out'"

# A CMake project built with find_package(Sentrova).
cmake -S "$consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "the CMake project does not configure"; }
cmake --build "$work/consumer-cmake" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "the CMake project does not build"; }
check_output "the CMake program" "$(run "$work/consumer-cmake/consumer")"

# Consumers installed into the prefix's bin/ with the run path the README gives move with it.
"$cc" -o "$prefix/bin/consumer-pc" "$consumer/consumer.c" $(pkg-config --cflags --libs Sentrova MienMatch) \
  -Wl,-rpath,'$ORIGIN/../lib' || fail "the relocatable C program does not build"
cmake --install "$work/consumer-cmake" --prefix "$prefix" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log" >&2; fail "the CMake project does not install"; }
moved="$work/moved"
mv "$prefix" "$moved"
check_output "the moved pkg-config program" "$(run "$moved/bin/consumer-pc")"
check_output "the moved CMake program" "$(run "$moved/bin/consumer")"
# The installed browser host serves the installed page without --page-dir.
run "$moved/bin/sentrova-browser-host" --check >"$work/browser.out" 2>"$work/browser.err" \
  || { cat "$work/browser.out" "$work/browser.err" >&2; fail "the moved browser host's check failed"; }
grep -q '"check":"ok"' "$work/browser.out" || { cat "$work/browser.out" >&2; fail "the moved browser host did not check ok"; }
# An installed tool takes its data folder from its command line or the setting, never the build's.
if env -u SENTROVA_DATA_DIR "$moved/bin/quality-study" >/dev/null 2>"$work/tool.err"; then
  fail "the installed quality-study ran without a data folder"
fi
grep -q "no data folder" "$work/tool.err" || { cat "$work/tool.err" >&2; fail "quality-study did not ask for its data folder"; }
echo "install test: prefix, pkg-config program and CMake program all right"
