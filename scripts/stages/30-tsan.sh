# The store's thread stress test and its background checkpoints under ThreadSanitizer.
set -euo pipefail
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$VELMORA_JOBS" --target store_threads_test store_checkpoint_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/robustness/store_threads_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/desktop_store/store_checkpoint_test
