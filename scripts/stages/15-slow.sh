# Tests labelled slow (they wait out real timeouts), on the build of the unit stage.
set -euo pipefail
cmake --preset ci >/dev/null
cmake --build build/ci -j "$VELMORA_JOBS"
scripts/with-keyring ctest --test-dir build/ci --output-on-failure -j "$VELMORA_JOBS" -L slow
