#!/bin/sh
# Runs every fuzz target of a `fuzz` build (see `make fuzz`): each target first replays its seeds and
# regression inputs in tests/fuzz/corpus/<target>/ once, then fuzzes for FUZZ_SECONDS (60) under ASan and
# UBSan. Stops at the first crash, leak, hang or failed check: the failing input is kept under
# <build>/fuzz-artifacts/ and belongs in the target's corpus folder once the fault is fixed.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
seconds=${FUZZ_SECONDS:-60}
artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
mkdir -p "$artifacts" "$logs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0}"

found=0
for bin in "$build"/bin/*_fuzz; do
    [ -x "$bin" ] || continue
    found=$((found + 1))
    name=$(basename "$bin")
    seeds="$root/tests/fuzz/corpus/$name"
    work="$build/fuzz-corpus/$name"
    log="$logs/$name.log"
    # The script engine's collector frees at its own pace, so libFuzzer's per-input leak check would
    # report it and, worse, scan the whole heap after every input.
    extra=""
    case "$name" in
    page_call_fuzz) extra="-detect_leaks=0" ;;
    esac
    rm -rf "$work"
    mkdir -p "$work"

    # Given files, libFuzzer runs each once and fuzzes nothing.
    if [ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ]; then
        if ! find "$seeds" -type f -print0 | xargs -0 "$bin" $extra >"$log" 2>&1; then
            tail -n 60 "$log"
            echo "fuzz: $name fails on an input of $seeds"
            exit 1
        fi
    fi

    # New inputs go to the scratch folder (the first); the tree's corpus is only read.
    if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 $extra \
        -artifact_prefix="$artifacts/$name-" "$work" ${seeds:+"$seeds"} >"$log" 2>&1; then
        tail -n 80 "$log"
        echo "fuzz: $name failed; the input is in $artifacts"
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $name: ${runs:-?} runs in ${seconds} s, no failure"
done

if [ "$found" -eq 0 ]; then
    echo "fuzz: no fuzz targets in $build/bin"
    exit 1
fi
