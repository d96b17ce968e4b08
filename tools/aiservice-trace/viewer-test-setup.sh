#!/usr/bin/env bash
# viewer-test-setup.sh [DIR]: installs what the speedscope test (examples.trace_speedscope) needs,
# so that the test itself never downloads anything; without them it is skipped and says why.
#
#   - Chromium and Node.js with npm, Debian packages (chromium, nodejs, npm): installed with
#     apt-get when missing and run as root; otherwise the command to run is printed, exit 1;
#   - speedscope and playwright-core, npm packages of pinned versions, into DIR/node_modules
#     (DIR: $AISERVICE_VIEWER_TEST_DIR, else ${XDG_CACHE_HOME:-~/.cache}/aiservice-trace-viewer,
#     where the test looks). playwright-core drives the Chromium found on PATH; it downloads no
#     browser.
#
# Quick, and offline, when everything is there at these versions.
set -euo pipefail

speedscope_version=1.25.0
playwright_version=1.66.1
dir=${1:-${AISERVICE_VIEWER_TEST_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/aiservice-trace-viewer}}

missing=()
command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 ||
  missing+=(chromium)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "missing: ${missing[*]}" >&2
    echo "install them with:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

installed() {  # installed NAME VERSION: the package is in DIR at that version
  local manifest="$dir/node_modules/$1/package.json"
  [ -f "$manifest" ] &&
    [ "$(node -e 'process.stdout.write(require(process.argv[1]).version)' "$manifest")" = "$2" ]
}
if installed speedscope "$speedscope_version" && installed playwright-core "$playwright_version"; then
  echo "speedscope $speedscope_version and playwright-core $playwright_version are in $dir"
  exit 0
fi
mkdir -p "$dir"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund \
  --loglevel=error "speedscope@$speedscope_version" "playwright-core@$playwright_version" >&2
echo "installed speedscope $speedscope_version and playwright-core $playwright_version in $dir"
