# The installed program end to end, built with the test service origin in its own
# build folder. Needs root for the private network namespace; without it the tests
# report themselves skipped.
set -euo pipefail
cmake -S . -B build/e2e -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON \
  -DVELMORA_BUILD_BENCH=OFF -DVELMORA_SERVICE_ORIGIN=https://planner.velmora.test >/dev/null
cmake --build build/e2e -j "$VELMORA_JOBS"
ctest --test-dir build/e2e --output-on-failure -L e2e
# Again with no direct bridge channel: every call on the web view's message path.
cmake -S . -B build/e2e-messages -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON \
  -DVELMORA_BUILD_BENCH=OFF -DVELMORA_SERVICE_ORIGIN=https://planner.velmora.test -DVELMORA_BRIDGE_CHANNELS=0 >/dev/null
cmake --build build/e2e-messages -j "$VELMORA_JOBS" --target velmora velmora_bridge_extension velmora_lying_extension velmora_xwindow
ctest --test-dir build/e2e-messages --output-on-failure -R '^e2e_(install|bridge|hostile|limits|resilience|identity|files|costs)$'
