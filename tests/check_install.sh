#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small C consumer
# against it twice, with pkg-config and with find_package, and runs both;
# checks the shared object's SONAME and links and that the installed lqdmc
# loads the installed library.
#   check_install.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail
build=$1 src=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

lib=$(dirname "$(find "$prefix" -name 'libvelkor-lumeq-dlna-upnp-media-client.so.1' | head -1)")
[ -n "$lib" ] || { echo "no libvelkor-lumeq-dlna-upnp-media-client.so.1 installed"; exit 1; }
so=$lib/libvelkor-lumeq-dlna-upnp-media-client.so
[ -L "$so" ] && [ -L "$so.1" ] && [ -f "$so.1.0.0" ] && [ ! -L "$so.1.0.0" ] \
  || { echo "expected .so -> .so.1 -> .so.1.0.0"; ls -l "$lib"; exit 1; }
soname=$(readelf -d "$so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvelkor-lumeq-dlna-upnp-media-client.so.1 ] || { echo "SONAME is '$soname'"; exit 1; }
for h in lqdmc.h velkor-io.h lqffa.h lqrch.h; do
  [ -f "$prefix/include/lqdmc/$h" ] || { echo "header $h not installed"; exit 1; }
done
[ -x "$prefix/bin/lqdmc" ] || { echo "lqdmc not installed"; exit 1; }

echo "== pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror "$src/tests/install_consumer/consumer.c" -o "$work/consumer_pc" \
  $(pkg-config --cflags --libs lqdmc) -Wl,-rpath,"$lib"
"$work/consumer_pc"

echo "== find_package"
cmake -S "$src/tests/install_consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$lib" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"

echo "== installed lqdmc"
# Not the build tree's library: the one installed beside the program.
loaded=$(env -u LQDMC_LIB "$prefix/bin/lqdmc" --version)
echo "$loaded"
case "$loaded" in
  *"(library $prefix/"*) ;;
  *) echo "the installed lqdmc did not load the installed library"; exit 1 ;;
esac
echo "install: ok"
