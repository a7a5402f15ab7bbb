#!/usr/bin/env bash
# Builds the byte-path fuzz target with clang in build-fuzz, replays the stored corpus (the
# fuzz_corpus_replay test), then fuzzes for $1 seconds (default 60) over a copy of the corpus,
# so the stored inputs stay as they are. Exits non-zero when the fuzzer finds a crash, a failed
# check, a leak or an input that hangs; the input that did it is kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCLAVIMO_FUZZ=ON -DCLAVIMO_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_byte_path -j"$(nproc)"
(cd build-fuzz && ctest --output-on-failure -L fuzz)
[ "$seconds" -gt 0 ] || exit 0

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/fuzz_corpus/* "$corpus"/
mkdir -p build-fuzz/artifacts
build-fuzz/fuzz_byte_path -max_total_time="$seconds" -max_len=4096 -timeout=10 -error_exitcode=1 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ "$corpus"
echo "corpus at the end: $(find "$corpus" -type f | wc -l) inputs"
