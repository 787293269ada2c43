# The Windows parts: cross-built with mingw-w64 and their tests run under Wine, in a
# fresh Wine prefix that is thrown away afterwards.
set -euo pipefail
cmake --preset mingw >/dev/null
cmake --build build/mingw -j "${VELMORA_JOBS:-8}"

export WINEPREFIX
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/velmora-wine.XXXXXX")"
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# Wine's helper processes inherit whatever they are started with; with their standard
# streams on a pipe they keep the test runner's output open and the run never ends.
timeout 60 wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wineboot --init </dev/null >/dev/null 2>&1

timeout 900 ctest --test-dir build/mingw --output-on-failure -j "${VELMORA_JOBS:-8}" -L windows </dev/null
