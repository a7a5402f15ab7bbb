#!/usr/bin/env bash
# Builds the byte-path fuzz target with clang in build-fuzz and runs it for $1 seconds
# (default 60) over a copy of the stored corpus, so the stored inputs stay as they are. Exits non-zero
# when the fuzzer finds a crash, a failed check, a leak or an input that hangs; the input
# that did it is kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCLAVIMO_FUZZ=ON -DCLAVIMO_TESTS=OFF \
    -DCLAVIMO_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_byte_path -j"$(nproc)"

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/fuzz_corpus/* "$corpus"/
mkdir -p build-fuzz/artifacts
build-fuzz/fuzz_byte_path -max_total_time="$seconds" -max_len=4096 -timeout=10 -error_exitcode=1 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ "$corpus"
echo "corpus at the end: $(find "$corpus" -type f | wc -l) inputs"
