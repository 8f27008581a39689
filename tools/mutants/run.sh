#!/usr/bin/env bash
# Runs the mutants of mutants.txt against the whole test suite, on a scratch
# clone of the current commit, so that the working tree is never touched.
#   tools/mutants/run.sh [options] [ID...]      (no ID: every mutant)
#     --scratch DIR   the clone and its build (default: $TMPDIR/icvhz-mutants-$UID,
#                     kept between runs so that builds are incremental)
#     --dirty         also copy the working tree's changed and new files over the clone
#     --jobs N        build and ctest jobs (default 6)
#     --timeout S     per-test timeout; a test that hangs kills the mutant (default 120)
#     --no-baseline   skip the run of the unmutated suite
# The table goes to standard output and to DIR/results.tsv; each mutant's
# build and test log to DIR/logs/.  Pin it yourself, e.g. taskset -c 0-5.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(git -C "$here" rev-parse --show-toplevel)"
list="$here/mutants.txt"
py=/usr/bin/python3
[ -x "$py" ] || py=python3
scratch="${TMPDIR:-/tmp}/icvhz-mutants-$(id -u)"
jobs=6
timeout=120
dirty=0
baseline=1
ids=()
while (($#)); do
  case "$1" in
    --scratch) scratch="$2"; shift 2 ;;
    --dirty) dirty=1; shift ;;
    --jobs) jobs="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    --no-baseline) baseline=0; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) ids+=("$1"); shift ;;
  esac
done
((${#ids[@]})) || mapfile -t ids < <("$py" "$here/mutate.py" "$list" ids)
mutate() { "$py" "$here/mutate.py" "$list" "$@"; }

commit="$(git -C "$repo" rev-parse HEAD)"
if [ ! -d "$scratch/.git" ]; then
  rm -rf "$scratch"
  git clone --quiet --no-checkout "$repo" "$scratch"
fi
git -C "$scratch" fetch --quiet "$repo" "$commit"
git -C "$scratch" checkout --quiet --force --detach "$commit"
git -C "$scratch" clean --quiet -fdx -e /build -e /logs -e /results.tsv
if ((dirty)); then
  (cd "$repo" && git ls-files -m -o --exclude-standard -z) |
    while IFS= read -r -d '' f; do
      [ -f "$repo/$f" ] || continue
      mkdir -p "$scratch/$(dirname "$f")"
      cp "$repo/$f" "$scratch/$f"
    done
fi
# The mutants' list and runner are the working tree's, whatever the commit.
list="$here/mutants.txt"

build="$scratch/build"
logs="$scratch/logs"
mkdir -p "$logs"
cmake -S "$scratch" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICV_WERROR=OFF >"$logs/configure.log"
build_tree() { cmake --build "$build" -j "$jobs" >"$1" 2>&1; }
run_suite() {
  ctest --test-dir "$build" -j "$jobs" --timeout "$timeout" --stop-on-failure --output-on-failure >"$1" 2>&1
}
# The tests that failed, as ctest lists them: "name (Failed)", "(Timeout)", ...
failed_tests() {
  sed -n '/The following tests FAILED/,$p' "$1" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\)$/\1/p' |
    head -3 | paste -sd ';' -
}

if ! build_tree "$logs/baseline-build.log"; then
  echo "run.sh: the unmutated tree does not build, see $logs/baseline-build.log" >&2
  exit 1
fi
if ((baseline)); then
  if ! run_suite "$logs/baseline-test.log"; then
    echo "run.sh: the unmutated suite fails: $(failed_tests "$logs/baseline-test.log")" >&2
    exit 1
  fi
fi

results="$scratch/results.tsv"
printf 'id\tresult\tseconds\tfile\tby\n' >"$results"
printf '%-5s %-10s %6s  %-42s %s\n' id result secs file by
start_all=$SECONDS
for id in "${ids[@]}"; do
  t0=$SECONDS
  file="$(mutate show "$id" | sed -n 's/^file: //p')"
  by=""
  cp "$scratch/$file" "$scratch/.mutant-original"
  if ! mutate apply "$scratch" "$id" 2>"$logs/$id-apply.log"; then
    result=stale
    by="$(cat "$logs/$id-apply.log")"
  elif ! build_tree "$logs/$id-build.log"; then
    result=no-build
  elif run_suite "$logs/$id-test.log"; then
    result=survived
  else
    by="$(failed_tests "$logs/$id-test.log")"
    if grep -q '(Timeout)' <<<"$by"; then result=timeout; else result=killed; fi
    [ -n "$by" ] || by="see logs/$id-test.log"
  fi
  # A plain copy gives the file a new time, so the next build recompiles it.
  cp "$scratch/.mutant-original" "$scratch/$file"
  secs=$((SECONDS - t0))
  printf '%s\t%s\t%s\t%s\t%s\n' "$id" "$result" "$secs" "$file" "$by" >>"$results"
  printf '%-5s %-10s %6s  %-42s %s\n' "$id" "$result" "$secs" "$file" "$by"
done
rm -f "$scratch/.mutant-original"
echo
echo "$(tail -n +2 "$results" | cut -f2 | sort | uniq -c | awk '{printf "%s %s, ", $2, $1}')in $((SECONDS - start_all)) s"
echo "table: $results"
