#!/bin/sh
# Runs every benchmark executable of a build folder; each prints its comparison lines last. The benchmarks
# that need a display start their own private Xvfb (tests/support/with-display) when DISPLAY is not set.
set -eu
build=${1:-build/bench}
status=0
found=0
for b in "$build"/bin/*_bench; do
    [ -x "$b" ] || continue
    found=1
    echo "== $(basename "$b")"
    "$b" || status=1
done
if [ "$found" -eq 0 ]; then
    echo "no benchmarks built in $build" >&2
fi
exit $status
