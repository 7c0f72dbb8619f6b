#!/usr/bin/env bash
# Builds the store loader's and the snapshot reader's libFuzzer targets with
# clang (AddressSanitizer, UBSan, LeakSanitizer) and runs them.
#
#   run_fuzzer.sh BUILD_DIR [RUNS]
#
# New inputs go to BUILD_DIR/corpus, never into the source tree. A crash,
# a leak or a failed round trip fails the run and leaves the input in
# BUILD_DIR.
set -euo pipefail
build_dir="$1"
runs="${2:-20000}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mkdir -p "$build_dir/corpus"

# shellcheck disable=SC2046
clang++ -std=c++20 -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src/service" -I"$root/src/common" $(pkg-config --cflags gio-2.0) \
  "$here/store_loader_fuzzer.cpp" "$root/src/service/parameter_store.cpp" "$root/src/service/parameter_table.cpp" \
  "$root/src/service/name_rules.cpp" \
  $(pkg-config --libs gio-2.0) -o "$build_dir/store_loader_fuzzer"

seed="${FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
echo "fuzz: store loader, $runs runs, seed $seed"
cd "$build_dir"
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ./store_loader_fuzzer -seed="$seed" -runs="$runs" -max_total_time=300 -max_len=4096 \
  -dict="$here/store.dict" -print_final_stats=1 corpus "$here/corpus"

# The snapshot's reader: open, get, list and the change ring on files laid
# over a valid snapshot.
for source in snapshot_format snapshot_reader; do
  clang -std=c99 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer-no-link,address,undefined \
    -fno-sanitize-recover=undefined -DKELVANE_RUNSTATEDIR='"/run"' \
    -c "$root/src/snapshot/$source.c" -o "$source.o"
done
clang++ -std=c++20 -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src/snapshot" "$here/snapshot_reader_fuzzer.cpp" snapshot_format.o snapshot_reader.o \
  -o snapshot_reader_fuzzer
mkdir -p snapshot-corpus
echo "fuzz: snapshot reader, $runs runs, seed $seed"
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ./snapshot_reader_fuzzer -seed="$seed" -runs="$runs" -max_total_time=300 -max_len=8192 -timeout=10 \
  -print_final_stats=1 snapshot-corpus
