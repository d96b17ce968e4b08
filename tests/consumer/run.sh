#!/usr/bin/env bash
# run.sh BUILD_DIR: installs the build tree into a temporary prefix, moves the prefix elsewhere
# (an installed tree must not depend on where it was installed), starts the installed reference
# service, and builds and runs a client of its own against the moved tree twice: through
# find_package (CMAKE_PREFIX_PATH) and through pkg-config (PKG_CONFIG_PATH). Both clients are
# linked with --as-needed, so that they record only the libraries they call themselves, and run
# with no LD_LIBRARY_PATH: the installed libraries have to find theirs. By both routes too, a
# program on the conformance kit's installed library checks the service; and
# examples/client-unit-test, built against the prefix by both routes, runs its test with the test
# doubles.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/aiservice-consumer.XXXXXX")
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/service.log" ] && { echo "--- service log" >&2; cat "$work/service.log" >&2; }
  exit 1
}
unset LD_LIBRARY_PATH
name=vendor.velra.hardware.aiservice.IAiService/consumer

[ -x "$build_dir/examples/aiservice-reference-service" ] ||
  { echo "FAIL: $build_dir has no reference service to run against (BINDER_HOST_BUILD_EXAMPLES=OFF?)" >&2; exit 1; }

echo "== install, then move the prefix"
cmake --install "$build_dir" --prefix "$work/installed" >/dev/null
mkdir "$work/moved"
mv "$work/installed" "$work/moved/prefix"
prefix="$work/moved/prefix"
# The host platform's names stay in their own folders of the prefix.
for path in lib/aiservice-host/libbinder_ndk.so lib/aiservice-host/libandroid.hardware.common-V2-ndk.so \
  include/aiservice-host/android/binder_ibinder.h include/aiservice-host/binder_host/registry.h \
  include/aidl/vendor/velra/hardware/aiservice/IAiService.h \
  include/aiservice_conformance/conformance.h include/aiservice_testing/mock_ai_service.h \
  include/aiservice_testing/fake_ai_service.h \
  share/vendor.velra.hardware.aiservice-V1-ndk/reference-service/conformance-profile.txt; do
  [ -e "$prefix/$path" ] || fail "$path is not installed"
done
for path in lib/libbinder_ndk.so include/android include/binder_host; do
  [ ! -e "$prefix/$path" ] || fail "$path is installed at the top of the prefix"
done
# Every installed program starts from the moved prefix.
for program in aiservice-reference-service aiservice-client binder-host aiservice-conformance \
  aiservice-trace; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
  "$prefix/bin/$program" --help >/dev/null || fail "the installed $program does not start"
  "$prefix/bin/$program" --version | grep -Eq "^$program [0-9]+\.[0-9]+\.[0-9]+" ||
    fail "the installed $program gives no --version"
  # A usage error in the programs' shared style: two lines, status 2.
  rc=0
  "$prefix/bin/$program" --no-such-option >/dev/null 2>"$work/usage" || rc=$?
  [ "$rc" = 2 ] && [ "$(wc -l <"$work/usage")" = 2 ] && grep -q "^$program: " "$work/usage" ||
    { cat "$work/usage"; fail "the installed $program does not report a usage error in its style"; }
done

# The kit lists every check it reports, identity.reachable included.
"$prefix/bin/aiservice-conformance" --list | grep -q '^  identity.reachable: ' ||
  fail "aiservice-conformance --list does not list identity.reachable"

echo "== the installed service and binder-host"
export BINDER_HOST_DIR="$work/registry"
mkdir -m 700 "$BINDER_HOST_DIR"
"$prefix/bin/aiservice-reference-service" --instance consumer >"$work/service.log" 2>&1 &
service_pid=$!
"$prefix/bin/binder-host" wait "$name" --timeout 60 || fail "the installed service did not start"
"$prefix/bin/binder-host" list | tee "$work/list"
grep -Eq "^$name +alive +yes +$service_pid " "$work/list" || fail "binder-host list does not show it"

flags=$(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' "$build_dir/CMakeCache.txt")
ldflags="$(sed -n 's/^CMAKE_EXE_LINKER_FLAGS:STRING=//p' "$build_dir/CMakeCache.txt") -Wl,--as-needed"

# The client calls no NativeHandle code: its own record of needed libraries leaves that library
# to the interface library, which is the case that has to work.
check_needed() {
  local program=$1
  local needed
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  grep -q '^libvendor\.velra\.hardware\.aiservice-V1-ndk\.so' <<<"$needed" ||
    fail "$program does not need the interface library: $needed"
  if grep -q '^libandroid\.hardware\.common' <<<"$needed"; then
    fail "$program records NativeHandle's library itself; the test would not show the fault"
  fi
}

echo "== find_package"
cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
check_needed "$work/cmake-build/consumer"
"$work/cmake-build/consumer" "$name" || fail "the find_package client failed"
"$work/cmake-build/consumer-conformance" "$name" || fail "the find_package conformance run failed"

echo "== pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
pc_flags=$(pkg-config --cflags --libs vendor.velra.hardware.aiservice-V1-ndk)
case "$pc_flags" in
  *"$prefix"/*) ;;
  *) fail "pkg-config gives paths outside the moved prefix: $pc_flags" ;;
esac
# shellcheck disable=SC2086
g++ -std=c++17 $flags "$here/main.cpp" -o "$work/consumer-pc" $ldflags $pc_flags
check_needed "$work/consumer-pc"
"$work/consumer-pc" "$name" || fail "the pkg-config client failed"
conformance_pc=vendor.velra.hardware.aiservice-V1-ndk-conformance
program=$(pkg-config --variable=program "$conformance_pc")
profile=$(pkg-config --variable=profile "$conformance_pc")
[ -x "$program" ] && [ -f "$profile" ] ||
  fail "pkg-config's program ($program) or profile ($profile) is not in the moved prefix"
# shellcheck disable=SC2086
g++ -std=c++17 $flags -DCONFORMANCE_PROGRAM="\"$program\"" -DREFERENCE_PROFILE="\"$profile\"" \
  "$here/conformance_main.cpp" -o "$work/consumer-conformance-pc" $ldflags \
  $(pkg-config --cflags --libs "$conformance_pc")
"$work/consumer-conformance-pc" "$name" || fail "the pkg-config conformance run failed"

echo "== a component the prefix does not have is refused by name"
mkdir "$work/no-component"
cat >"$work/no-component/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(no_component LANGUAGES CXX)
find_package(vendor.velra.hardware.aiservice-V1-ndk CONFIG REQUIRED COMPONENTS conformance bogus)
CMAKE
if cmake -S "$work/no-component" -B "$work/no-component/build" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/no-component.log" 2>&1; then
  fail "find_package with COMPONENTS bogus succeeded"
fi
grep -q "component 'bogus' is not installed" "$work/no-component.log" ||
  { cat "$work/no-component.log" >&2; fail "find_package does not say which component is missing"; }

echo "== examples/client-unit-test against the prefix (aiservice::testing)"
cmake -S "$here/../../examples/client-unit-test" -B "$work/unit-test-build" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >/dev/null
cmake --build "$work/unit-test-build" >/dev/null
"$work/unit-test-build/dense_client_test" --gtest_brief=1 || fail "the client's unit test failed"
# The same test through the testing component's pkg-config file.
example="$here/../../examples/client-unit-test"
# shellcheck disable=SC2086
g++ -std=c++17 $flags "$example/dense_client.cpp" "$example/dense_client_test.cpp" \
  -o "$work/dense_client_test-pc" $ldflags \
  $(pkg-config --cflags --libs vendor.velra.hardware.aiservice-V1-ndk-testing gtest_main)
"$work/dense_client_test-pc" --gtest_brief=1 || fail "the pkg-config build of the client's unit test failed"

echo "== stop the service"
kill -TERM "$service_pid"
for _ in $(seq 1 200); do
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
rc=0
wait "$service_pid" || rc=$?
service_pid=""
[ "$rc" = 0 ] || fail "the service exited with status $rc after SIGTERM"
echo "PASS"
