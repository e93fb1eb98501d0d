#!/usr/bin/env bash
# Runs the libFuzzer targets of a build made with -DSV_BUILD_FUZZ=ON, several at a time.
#
#   bash fuzz/run.sh [-b BUILD_DIR] [-t SECONDS] [-j JOBS] [TARGET...]
#
# BUILD_DIR defaults to build-asan, SECONDS (per target) to 25, JOBS to the number of cores;
# TARGETs are names such as control_lines (default: every fuzz_* target of the build). Each
# target first replays fuzz/regressions/<target>/, then fuzzes from its working corpus
# BUILD_DIR/fuzz/corpus/<target> (kept between runs, so a long run goes on where the last one
# stopped), the committed seeds fuzz/corpus/<target> and the seed directories that
# BUILD_DIR/fuzz/fuzz_<target>.seeds lists, where they exist (the real GDTF archives of the
# shared test data).
# Any crash, sanitizer report, hang (-timeout), memory blow-up (-rss_limit_mb), escaped exception
# or broken invariant fails the run; the input that caused it is saved as
# BUILD_DIR/fuzz/artifacts/<target>/crash-* (or timeout-*, oom-*) and the log is printed.
# Replay one with: BUILD_DIR/fuzz/fuzz_<target> <file>; once its fault is mended, add the file
# to fuzz/regressions/<target>/. Regressions too large for the tree are generated below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=build-asan
seconds=25
jobs=$(nproc)
while getopts "b:t:j:" opt; do
    case $opt in
        b) build=$OPTARG ;;
        t) seconds=$OPTARG ;;
        j) jobs=$OPTARG ;;
        *) sed -n '2,18p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/fuzz

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    for exe in "$bin"/fuzz_*; do
        [ -x "$exe" ] && [ -f "$exe" ] && targets+=("$(basename "$exe")")
    done
    targets=("${targets[@]#fuzz_}")
fi
if [ "${#targets[@]}" -eq 0 ]; then
    echo "fuzz/run.sh: no fuzz targets in $bin (configure with -DSV_BUILD_FUZZ=ON)" >&2
    exit 2
fi

# Leaks in system libraries are suppressed as in the test suite; everything else stops the run.
# intercept_tls_get_addr=0: see tests/CMakeLists.txt (the leak check at exit otherwise dies now
# and then on Debian 12).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}

# Inputs too large to keep in the tree, made at run time and replayed whole (no -max_len): an
# object of 80 000 members for every JSON reader. The slowest target reads it in about 3 s under
# the sanitizers; a reader that searched an object's members for every name would take far
# longer than the 10 s limit.
generated=$bin/generated
mkdir -p "$generated"
awk 'BEGIN { printf "{"; for (i = 0; i < 80000; i++) printf "%s\"m%d\":%d", (i ? "," : ""), i, i;
             printf "}" }' > "$generated/wide-object.json"

run_target() {
    local name=$1 exe=$bin/fuzz_$1
    local work=$bin/corpus/$name artifacts=$bin/artifacts/$name log=$bin/logs/$name.log
    mkdir -p "$work" "$artifacts" "$bin/logs"
    rm -f "$bin/logs/$name.failed"
    local -a flags
    mapfile -t flags < "$exe.options"
    flags+=(-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/")
    {
        local regressions=$root/fuzz/regressions/$name
        if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
            echo "== replaying $regressions"
            "$exe" "${flags[@]}" "$regressions"/* || return 1
        fi
        if grep -q -- '-dict=.*json.dict' "$exe.options"; then
            echo "== replaying $generated/wide-object.json"
            "$exe" -timeout=10 -rss_limit_mb=2048 "$generated/wide-object.json" || return 1
        fi
        local -a seeds=("$root/fuzz/corpus/$name")
        local dir
        while read -r dir; do
            if [ -n "$dir" ] && [ -d "$dir" ]; then seeds+=("$dir"); fi
        done < "$exe.seeds"
        echo "== fuzzing for ${seconds}s"
        "$exe" "${flags[@]}" -max_total_time="$seconds" "$work" "${seeds[@]}"
    } > "$log" 2>&1 || touch "$bin/logs/$name.failed"
}

for name in "${targets[@]}"; do
    if [ ! -x "$bin/fuzz_$name" ]; then
        echo "fuzz/run.sh: no target fuzz_$name in $bin" >&2
        exit 2
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run_target "$name" &
done
wait

failed=()
for name in "${targets[@]}"; do
    [ -e "$bin/logs/$name.failed" ] && failed+=("$name")
done

stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -1; }
printf '%-18s %-6s %12s %10s %8s %8s\n' target result executions "exec/s" corpus rss_mb
for name in "${targets[@]}"; do
    log=$bin/logs/$name.log
    result=ok
    [ -e "$bin/logs/$name.failed" ] && result=FAILED
    printf '%-18s %-6s %12s %10s %8s %8s\n' "$name" "$result" \
        "$(stat number_of_executed_units "$log")" "$(stat average_exec_per_sec "$log")" \
        "$(find "$bin/corpus/$name" -type f | wc -l)" "$(stat peak_rss_mb "$log")"
done
if [ "${#failed[@]}" -gt 0 ]; then
    for name in "${failed[@]}"; do
        echo
        log=$bin/logs/$name.log
        echo "===== fuzz_$name failed ($log):"
        # From the first report line (sanitizer, libFuzzer, broken invariant) on.
        first=$(grep -n -m1 -E '^==[0-9]+== ?ERROR|runtime error:|^fuzz invariant broken|^ALARM|terminate called' \
                "$log" | cut -d: -f1)
        if [ -n "$first" ]; then
            tail -n +"$first" "$log" | grep -v -E '^  0x[0-9a-f]+: |^  [A-Z][A-Za-z ]+: +[0-9a-f ]+$' | head -n 60
        else
            tail -n 40 "$log"
        fi
        ls "$bin/artifacts/$name"
    done
    exit 1
fi
