#!/bin/sh
# Runs the POP3 filter's property test for many sessions with several seeds
# and prints, per seed, the number of sessions, the time, the outcome and the
# summary line of the run; at the end the totals and the seeds that failed.
#
#   tests/property/run-long.sh [-b BUILD-FOLDER] [-n SESSIONS-PER-SEED] [SEED...]
#
# The build folder (build-asan by default) needs the targets
# pop_property_tests, CorvessaClient, Configure and corvessa-central; for a
# Release build, for instance:
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release -j2 --target pop_property_tests CorvessaClient Configure corvessa-central
#   tests/property/run-long.sh -b build-release
# Without seeds it runs five (10,000 sessions at the default of 2,000 per
# seed). A seed's full output is kept in BUILD-FOLDER/property-SEED.log.
set -u

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=build-asan
sessions=2000
while getopts b:n: option; do
    case $option in
    b) build=$OPTARG ;;
    n) sessions=$OPTARG ;;
    *) sed -n '2,16p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
case $build in /*) ;; *) build=$source_dir/$build ;; esac
seeds=${*:-"1 2 3 20261213 987654321"}

test_program=$build/tests/pop_property_tests
if [ ! -x "$test_program" ]; then
    echo "no $test_program: build the target pop_property_tests first" >&2
    exit 2
fi

# The environment ctest gives the test (cmake/CorvessaTesting.cmake).
export QT_QPA_PLATFORM=offscreen CORVESSA_NONINTERACTIVE=1
export CORVESSA_BIN_DIR="$build/bin" CORVESSA_SOURCE_DIR="$source_dir"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export LSAN_OPTIONS="suppressions=$source_dir/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

total=0
failed_seeds=
start=$(date +%s)
for seed in $seeds; do
    log=$build/property-$seed.log
    seed_start=$(date +%s)
    CORVESSA_PROPERTY_SEED=$seed CORVESSA_PROPERTY_SESSIONS=$sessions "$test_program" >"$log" 2>&1
    status=$?
    seconds=$(($(date +%s) - seed_start))
    total=$((total + sessions))
    if [ $status -eq 0 ]; then
        outcome=passed
    else
        outcome="FAILED (exit $status)"
        failed_seeds="$failed_seeds $seed"
    fi
    echo "seed $seed: $sessions sessions in $seconds s, $outcome"
    grep -m1 "^seed $seed:" "$log" | sed 's/^/    /'
done
seconds=$(($(date +%s) - start))
echo "$total sessions in $seconds s with the seeds: $seeds"
if [ -n "$failed_seeds" ]; then
    echo "failed seeds:$failed_seeds (logs: $build/property-SEED.log)"
    exit 1
fi
echo "every seed passed"
