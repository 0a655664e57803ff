#!/usr/bin/env bash
# Runs every test of the package and prints one summary line, "N passed, N failed":
#   1. the engine's GoogleTest suite,
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#      (any report fails the run),
#   3. the R package's testthat suite against a fresh install,
#   4. R CMD check --no-manual on the built tarball, vignette included (no ERROR,
#      no WARNING); the tests are not run a second time there.
# The engine suites run in one shard per job (LARKSPUR_JOBS, default 2).
# Exits non-zero when anything failed.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${LARKSPUR_BUILD_DIR:-$root/build}
jobs=${LARKSPUR_JOBS:-2}
mkdir -p "$build"
passed=0
failed=0

# Adds the counts of one GoogleTest run (its output in $1, its exit status in $2).
count_gtest() {
  local log=$1 status=$2 p f
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -n 1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$log" | tail -n 1)
  p=${p:-0}
  f=${f:-0}
  if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then
    # A crash or sanitizer report ends the run before gtest can summarise.
    echo "engine tests exited with status $status" >&2
    f=1
  fi
  echo "$p $f"
}

run_engine() {
  local name=$1 dir=$2
  shift 2
  echo "== engine tests ($name)"
  if ! { cmake -S src/engine -B "$dir" "$@" >"$dir.configure.log" 2>&1 &&
         cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; }; then
    cat "$dir.configure.log" "$dir.build.log" 2>/dev/null | tail -n 40
    echo "engine build ($name) failed"
    failed=$((failed + 1))
    return
  fi
  # The suite runs as one shard per job, side by side; each shard's counts
  # are added up.
  local i status sp sf p=0 f=0
  local -a pids=()
  for ((i = 0; i < jobs; i++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$dir/engine_tests" >"$dir.test.$i.log" 2>&1 &
    pids+=("$!")
  done
  for ((i = 0; i < jobs; i++)); do
    wait "${pids[$i]}"
    status=$?
    grep -E '^\[  (PASSED|FAILED) \]|: Failure$|runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer' \
      "$dir.test.$i.log" | head -n 40
    read -r sp sf < <(count_gtest "$dir.test.$i.log" "$status")
    p=$((p + sp))
    f=$((f + sf))
  done
  echo "engine ($name): $p passed, $f failed"
  if [ "$name" = "plain" ]; then
    passed=$((passed + p))
  fi
  failed=$((failed + f))
}

mkdir -p "$build/engine" "$build/engine-sanitize"
run_engine plain "$build/engine" -DCMAKE_BUILD_TYPE=Release
# Assertions stay on; -O1 keeps the sanitized run to a few minutes.
run_engine sanitize "$build/engine-sanitize" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DLARKSPUR_SANITIZE=ON

# The package is compiled three times below, each time from a copy in
# another directory: the test install, R CMD build (for the vignette) and
# the check's install. Where ccache is installed the second and third come
# from its cache: the same compiler and flags, and no directory in the key.
if [ "${LARKSPUR_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="$build/ccache" CCACHE_NOHASHDIR=1
  unset CCACHE_BASEDIR
  cxx17=$(R CMD config CXX17)
  case "$cxx17" in ccache\ *) ;; *) cxx17="ccache $cxx17" ;; esac
  printf 'CXX17 = %s\n' "$cxx17" >"$build/Makevars.ccache"
  export R_MAKEVARS_USER="$build/Makevars.ccache"
fi

echo "== R tests"
rlib="$build/rlib"
rm -rf "$rlib"
if LARKSPUR_JOBS=$jobs bash tools/dev-install.sh "$rlib"; then
  counts="$build/r-counts.txt"
  rm -f "$counts"
  # NOT_CRAN: the project's own run includes the tests CRAN would skip
  # (the Ctrl-C tests in child processes).
  NOT_CRAN=true R_LIBS="$rlib${R_LIBS:+:$R_LIBS}" Rscript -e '
    args <- commandArgs(trailingOnly = TRUE)
    res <- testthat::test_dir("tests/testthat", package = "larkspur", load_package = "installed",
                              stop_on_failure = FALSE, reporter = testthat::SummaryReporter$new())
    df <- as.data.frame(res)
    bad <- df$failed > 0 | df$error
    writeLines(as.character(c(sum(!bad & !df$skipped), sum(bad))), args[1])
  ' "$counts"
  if [ -f "$counts" ]; then
    p=$(sed -n 1p "$counts")
    f=$(sed -n 2p "$counts")
  else
    p=0
    f=1
    echo "the R test run did not finish"
  fi
  echo "R: $p passed, $f failed"
  passed=$((passed + p))
  failed=$((failed + f))
else
  echo "installing the package failed"
  failed=$((failed + 1))
fi

if [ "${LARKSPUR_SKIP_CHECK:-0}" != 1 ]; then
  echo "== R CMD check"
  checkdir="$build/check"
  rm -rf "$checkdir"
  mkdir -p "$checkdir"
  if (cd "$checkdir" && MAKEFLAGS="-j$jobs" R CMD build "$root" >build.log 2>&1 &&
      MAKEFLAGS="-j$jobs" _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual --no-tests larkspur_*.tar.gz >check.log 2>&1) &&
     ! grep -qE '(ERROR|WARNING)$' "$checkdir/check.log" && grep -q '^Status: ' "$checkdir/check.log"; then
    grep -E '^Status:|NOTE$' "$checkdir/check.log"
    passed=$((passed + 1))
  else
    cat "$checkdir/build.log" 2>/dev/null | tail -n 20
    grep -B 2 -A 20 -E '(ERROR|WARNING)$' "$checkdir/check.log" 2>/dev/null | head -n 80
    tail -n 5 "$checkdir/check.log" 2>/dev/null
    echo "R CMD check failed"
    failed=$((failed + 1))
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
