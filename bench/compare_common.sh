# Sourced by the bench/compare_*.sh scripts, which all take
#   BUILD_DIR FOLDER [LUMIVANE_BENCH]
# where LUMIVANE_BENCH replaces BUILD_DIR/bench/lumivane-bench, to compare
# builds. Sets build, folder and bench, a scratch folder `out` removed on
# exit, and now_ms, the wall clock in milliseconds.
build=${1:?build dir}
folder=${2:?folder of JPEG frames}
bench=${3:-$build/bench/lumivane-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

now_ms() { date +%s%3N; }
