#!/usr/bin/env bash
# Installs the build tree BUILD_DIR into a temporary prefix, then builds and runs the consumer
# project against it twice: through find_package, and through pkg-config.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
flags=$(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' "$build_dir/CMakeCache.txt")
ldflags=$(sed -n 's/^CMAKE_EXE_LINKER_FLAGS:STRING=//p' "$build_dir/CMakeCache.txt")

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

pc_dir="$work/prefix/lib/pkgconfig"
[ -d "$pc_dir" ] || pc_dir=$(dirname "$(find "$work/prefix" -name '*.pc' | head -n 1)")
# shellcheck disable=SC2046
g++ -std=c++17 $flags "$here/main.cpp" -o "$work/consumer-pc" $ldflags \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --define-prefix --cflags --libs vendor.velra.hardware.aiservice-V1-ndk) \
  -Wl,-rpath,"$work/prefix/lib"
"$work/consumer-pc"
