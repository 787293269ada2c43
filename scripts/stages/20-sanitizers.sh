# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cmake --preset asan >/dev/null
cmake --build build/asan -j "$VELMORA_JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  scripts/with-keyring ctest --test-dir build/asan --output-on-failure -j "$VELMORA_JOBS" -LE 'e2e|slow'
