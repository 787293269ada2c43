# The main build (warnings are errors) and every unit and integration test, inside a
# private keyring session.
set -euo pipefail
cmake --preset ci >/dev/null
cmake --build build/ci -j "$VELMORA_JOBS"
scripts/with-keyring ctest --test-dir build/ci --output-on-failure -j "$VELMORA_JOBS" -LE 'e2e|slow'
