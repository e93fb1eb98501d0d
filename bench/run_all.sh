#!/bin/sh
# Runs every benchmark, in the README's order and with its default arguments (the ones the README
# quotes), printing each one's output under a heading. Meant for a quiet machine: each benchmark
# prints the load at its start and end ("machine: ..."), and a figure taken under load is not a
# quiet machine's.
#
# Usage: bench/run_all.sh [bin directory] [rounds]
#        (default build/bin, 1 round; with several rounds every benchmark runs once per round,
#        so the spread of a figure comes from runs minutes apart)
# Exits non-zero when a benchmark failed; a benchmark that was not built is reported and skipped.
set -u

bin=${1:-build/bin}
rounds=${2:-1}
if [ ! -d "$bin" ]; then
    echo "run_all.sh: no directory $bin (give the build's bin directory)" >&2
    exit 2
fi

# The figures are those of offscreen windows; the benchmarks that start an X server (Xvfb) set
# their clients' platform themselves.
QT_QPA_PLATFORM=offscreen
export QT_QPA_PLATFORM

failed=0
run() {
    name=$1
    echo
    echo "=== $name"
    if [ ! -x "$bin/$name" ]; then
        echo "(not built: skipped)"
        return
    fi
    "$bin/$name"
    status=$?
    if [ "$status" -ne 0 ]; then
        echo "($name exited with $status)"
        failed=1
    fi
}

echo "benchmarks of $(git -C "$(dirname "$0")" describe --always --dirty 2>/dev/null || echo '?')" \
    "on $(uname -srm), $(date -u '+%Y-%m-%d %H:%M UTC')"
round=1
while [ "$round" -le "$rounds" ]; do
    [ "$rounds" -gt 1 ] && echo && echo "##### round $round of $rounds"
    run bench_protocol
    run bench_discovery
    run bench_video_relay
    run bench_video_paint
    run bench_video_window
    run bench_startup
    run bench_operator_loop
    run bench_big_state
    run bench_session_flood
    run bench_calibration
    run bench_gdtf
    run bench_feed_preview
    round=$((round + 1))
done
exit "$failed"
