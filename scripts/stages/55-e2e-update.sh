# The update flow through the installed program, built with the test origin and the
# test update key in its own build folder. Needs root for the private network
# namespace; without it the tests report themselves skipped.
set -euo pipefail
cmake -S . -B build/e2e-update -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON \
  -DVELMORA_BUILD_BENCH=OFF -DVELMORA_SERVICE_ORIGIN=https://planner.velmora.test \
  -DVELMORA_UPDATE_PUBKEY="$(base64 -w0 tests/fixtures/update-key/test.pub)" >/dev/null
cmake --build build/e2e-update -j "$VELMORA_JOBS"
ctest --test-dir build/e2e-update --output-on-failure -R '^e2e_update_'
