# The store's thread stress test under ThreadSanitizer.
set -euo pipefail
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$VELMORA_JOBS" --target store_threads_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/robustness/store_threads_test
