#!/usr/bin/env bash
# How long a newcomer and CI wait: `make test` cold (empty compiler cache) and warm (the cache the
# cold run filled, a fresh clone in another folder), and a cold `make run` until the window shows,
# for two revisions side by side on the same pinned cores, each from a fresh clone. Prints the
# absolute times, the size of build/bin and the ratios of the second revision to the first.
#
#   bench/build_times.sh [--base REV] [--head REV] [--cores LIST] [--legs cold,warm,run] [--only base|head] [--work DIR]
#
# REV defaults: base 087818f (before the build was reshaped), head HEAD. LIST is a taskset core
# list (default 0,1: two cores). The Debian packages and the speech runtimes must be in place
# (`make deps` once); npm packages come from npm's own cache. Each clone is removed after its leg;
# the results are kept in DIR/results.txt (default a temporary folder, printed at the start).
# --only measures one of the two revisions, so two runs on separate cores with the same DIR can
# share the work; the ratios are printed from every figure DIR/results.txt holds.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

base=087818f
head=HEAD
cores=0,1
legs=cold,warm,run
only=""
work=""
while (($#)); do
  case $1 in
    --base) base=$2; shift 2 ;;
    --head) head=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --legs) legs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: $0 [--base REV] [--head REV] [--cores LIST] [--legs cold,warm,run] [--only base|head] [--work DIR]" >&2; exit 2 ;;
  esac
done
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/brisel-build-times.XXXXXX")
mkdir -p "$work"
results=$work/results.txt
echo "build-times: working in $work"
# Each revision is fixed when the script starts: a leg that begins later measures the same commit
# even if the branch has moved on.
base_sha=$(git rev-parse --short "$base")
head_sha=$(git rev-parse --short "$head")
base=$(git rev-parse "$base")
head=$(git rev-parse "$head")
jobs=$(taskset -c "$cores" nproc)

# A fresh clone of a revision in a folder of its own.
clone() {
  local rev=$1 dir=$2
  rm -rf "$dir"
  git clone --quiet --no-checkout "$repo" "$dir"
  git -C "$dir" checkout --quiet --detach "$rev"
}

# Runs a command pinned to the cores with the given compiler cache; sets `seconds` and `status`.
timed() {
  local cache=$1 log=$2; shift 2
  local start end
  start=$(date +%s.%N)
  if CCACHE_DIR=$cache taskset -c "$cores" "$@" > "$log" 2>&1; then status=ok; else status="FAILED (see $log)"; fi
  end=$(date +%s.%N)
  seconds=$(awk "BEGIN { printf \"%.1f\", $end - $start }")
}

record() {
  echo "$1" | tee -a "$results"
}

# make test from a fresh clone: "cold" with an empty cache of its own, "warm" with the cache the
# cold leg of the same revision filled.
make_test() {
  local rev=$1 sha=$2 leg=$3
  local dir=$work/clone-$sha-$leg cache=$work/ccache-$sha
  [ "$leg" = cold ] && rm -rf "$cache"
  mkdir -p "$cache"
  clone "$rev" "$dir"
  (cd "$dir" && timed "$cache" "$work/$sha-test-$leg.log" make test JOBS="$jobs" && echo "$seconds $status" > "$work/leg-$sha-$leg")
  read -r seconds status < "$work/leg-$sha-$leg"
  local bin
  bin=$(du -sb "$dir/build/bin" | cut -f1)
  record "$sha make-test-$leg seconds=$seconds bin_bytes=$bin status=$status"
  rm -rf "$dir"
}

# make run from a fresh clone with an empty cache, until the main window is mapped on a virtual
# display: the build (`make run` builds before it starts the program) and the launch together.
make_run() {
  local rev=$1 sha=$2
  local dir=$work/clone-$sha-run cache=$work/ccache-$sha-run
  rm -rf "$cache"
  mkdir -p "$cache"
  clone "$rev" "$dir"
  local home=$work/home-$sha
  rm -rf "$home" && mkdir -p "$home"
  # A home of its own for the program's data; the runtimes and npm packages from the user's caches.
  (cd "$dir" && timed "$cache" "$work/$sha-run.log" env HOME="$home" BRISEL_CACHE="${BRISEL_CACHE:-$HOME/.cache/brisel}" \
    npm_config_cache="$(npm config get cache)" xvfb-run -a -s '-screen 0 1280x800x24' \
    /usr/bin/python3 "$repo/bench/build_times_window.py" make run JOBS="$jobs" && echo "$seconds $status" > "$work/leg-$sha-run")
  read -r seconds status < "$work/leg-$sha-run"
  record "$sha make-run-cold seconds=$seconds status=$status"
  rm -rf "$dir" "$home" "$cache"
}

IFS=, read -ra wanted <<<"$legs"
for leg in "${wanted[@]}"; do
  case $leg in
    cold | warm)
      [ "$only" = head ] || make_test "$base" "$base_sha" "$leg"
      [ "$only" = base ] || make_test "$head" "$head_sha" "$leg"
      ;;
    run)
      [ "$only" = head ] || make_run "$base" "$base_sha"
      [ "$only" = base ] || make_run "$head" "$head_sha"
      ;;
  esac
done

# The ratios of head to base for every figure both have.
/usr/bin/python3 - "$results" "$base_sha" "$head_sha" <<'EOF'
import re, sys
path, base, head = sys.argv[1:]
figures = {}
for line in open(path):
    m = re.match(r"(\S+) (\S+) seconds=([\d.]+)(?: bin_bytes=(\d+))?", line)
    if m:
        figures.setdefault(m[2], {})[m[1]] = (float(m[3]), int(m[4]) if m[4] else None)
print(f"\n{'figure':16} {base:>12} {head:>12} {'ratio':>8}")
for name, by in figures.items():
    if base in by and head in by:
        b, h = by[base][0], by[head][0]
        print(f"{name:16} {b:11.0f}s {h:11.0f}s {h / b:8.3f}")
    for sha, (seconds, size) in by.items():
        if size:
            print(f"  {sha} {name}: build/bin {size / 2**30:.2f} GiB")
if base in figures.get("make-test-cold", {}) and head in figures.get("make-run-cold", {}):
    r = figures["make-run-cold"][head][0] / figures["make-test-cold"][base][0]
    print(f"{head} make-run-cold / {base} make-test-cold: {r:.3f}")
EOF
