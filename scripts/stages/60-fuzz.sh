# Every libFuzzer target: a replay of its committed corpus, then a bounded run
# (VELMORA_FUZZ_SECONDS each, 60 by default). Findings fail the stage.
set -euo pipefail
seconds="${VELMORA_FUZZ_SECONDS:-60}"
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$VELMORA_JOBS"
# Readable stacks in a finding's report (clang 19's runtime looks for its own version).
if command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi
work=$(mktemp -d /tmp/velmora-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
for bin in build/fuzz/fuzz/fuzz_*; do
  name=$(basename "$bin")
  corpus="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work/$name"
  echo "-- $name: replay of $corpus"
  "$bin" -runs=0 "$corpus" >"$work/$name.replay.log" 2>&1 || { cat "$work/$name.replay.log"; exit 1; }
  echo "-- $name: ${seconds} s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/$name/" "$work/$name" "$corpus" >"$work/$name.log" 2>&1; then
    tail -60 "$work/$name.log"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$work/$name.log" | sed "s/^/   $name /"
done
