#!/usr/bin/env bash
# install-deps.sh [demo|test|ci|plot]: installs the Debian packages a build needs, and only those that
# are missing. Quiet and quick (one dpkg query) when everything is there.
#
#   demo  what the demo needs: compiler, CMake, CLI11, Python 3
#   test  the demo's packages plus GoogleTest, GoogleMock, Google Benchmark and the comparison
#         benchmarks' protobuf and gRPC (the default)
#   ci    the test packages plus clang and its sanitizer runtime (the fuzz targets)
#   plot  the test packages plus matplotlib, for bench/compare --plot (optional, not for CI)
#
# As root it runs apt-get itself; otherwise it prints the one command to run and exits 1.
set -euo pipefail

profile=${1:-test}
demo=(cmake g++ make pkg-config libcli11-dev python3)
test=("${demo[@]}" libgtest-dev libgmock-dev libbenchmark-dev
      libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc)
ci=("${test[@]}" clang libclang-rt-14-dev)
plot=("${test[@]}" python3-matplotlib)
case "$profile" in
  demo) want=("${demo[@]}") ;;
  test) want=("${test[@]}") ;;
  ci) want=("${ci[@]}") ;;
  plot) want=("${plot[@]}") ;;
  *) echo "usage: $0 [demo|test|ci|plot]" >&2; exit 2 ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  # Not a Debian system: nothing to install with; CMake says what it cannot find.
  exit 0
fi

missing=()
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${want[@]}" 2>/dev/null || true)
for pkg in "${want[@]}"; do
  grep -qx "$pkg installed" <<<"$installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with:" >&2
  echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >&2
apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
