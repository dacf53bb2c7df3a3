#!/usr/bin/env bash
# Runs the sync convergence test (tests/sync_convergence_test.cpp) over many seeds in parallel
# processes and prints how many diverged, with the first lines of each divergence.
#   bench/sync_convergence.sh [SEEDS=500] [JOBS=4] [FIRST_SEED=1]
#   bench/sync_convergence.sh --shapes [SEEDS=60] [JOBS=4] [BASE=50000000]
# The environment passes through: VELVIO_SYNC_STEPS, VELVIO_SYNC_PCS, VELVIO_SYNC_KILLS, VELVIO_SYNC_TWINS,
# VELVIO_SYNC_MORE, VELVIO_SYNC_JOIN, VELVIO_SYNC_JOIN_OWN, VELVIO_SYNC_RESETS, VELVIO_SYNC_HELD,
# VELVIO_SYNC_STOPPED, VELVIO_SYNC_LOST.
# With --shapes it runs SEEDS seeds of each standard shape below, shape k from BASE + k * 1000000 (so
# seed 52000049 is of shape 2), and prints each shape's line.
# Replay one seed with: VELVIO_SYNC_SEED=n build/velvio_tests --gtest_filter=SyncConvergence.ChosenSeeds
# (and the environment of its shape).
set -u
if [ "${1:-}" = --shapes ]; then
  shapes=(
    ""                                                        # 1: 3 PCs, 40 steps
    "VELVIO_SYNC_PCS=2 VELVIO_SYNC_STEPS=200"                 # 2
    "VELVIO_SYNC_PCS=5 VELVIO_SYNC_STEPS=100 VELVIO_SYNC_LOST=3"  # 3
    "VELVIO_SYNC_STEPS=60 VELVIO_SYNC_JOIN=2"                 # 4: PCs that join by a new-device pull
    "VELVIO_SYNC_STEPS=60 VELVIO_SYNC_JOIN=2 VELVIO_SYNC_JOIN_OWN=1"  # 5: half of them with a library of their own
  )
  status=0
  for k in "${!shapes[@]}"; do
    shape=$(( k + 1 ))
    echo "shape $shape (${shapes[$k]:-3 PCs, 40 steps}):"
    env ${shapes[$k]} "$0" "${2:-60}" "${3:-4}" $(( ${4:-50000000} + shape * 1000000 )) || status=1
  done
  exit $status
fi
seeds=${1:-500}
jobs=${2:-4}
first=${3:-1}
here=$(cd "$(dirname "$0")/.." && pwd)
binary=${VELVIO_TESTS:-$here/build/velvio_tests}
[ -x "$binary" ] || { echo "no test binary at $binary (build it first: make build or cmake --build build)" >&2; exit 2; }
out=$(mktemp -d "${TMPDIR:-/tmp}/sync-convergence.XXXXXX")

start=$(date +%s)
per=$(( (seeds + jobs - 1) / jobs ))
pids=()
for (( j = 0; j < jobs; j++ )); do
  from=$(( first + j * per ))
  count=$(( per ))
  last=$(( first + seeds ))
  (( from + count > last )) && count=$(( last - from ))
  (( count <= 0 )) && break
  VELVIO_SYNC_FIRST_SEED=$from VELVIO_SYNC_SEEDS=$count \
    "$binary" --gtest_filter=SyncConvergence.ChosenSeeds >"$out/part$j.txt" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

converged=$(cat "$out"/part*.txt | grep -c '^CONVERGED seed=')
diverged=$(cat "$out"/part*.txt | grep -c '^DIVERGED seed=')
crashed=$(( seeds - converged - diverged ))
echo "sync convergence: $diverged of $seeds seeds diverged, $converged converged, $crashed without a verdict" \
     "($(( $(date +%s) - start )) s, $jobs processes; output in $out)"
if (( diverged > 0 )); then
  echo "diverged seeds: $(cat "$out"/part*.txt | sed -n 's/^DIVERGED seed=\([0-9]*\).*/\1/p' | sort -n | tr '\n' ' ')"
  echo "first problem of each:"
  cat "$out"/part*.txt | awk '/^DIVERGED seed=/ { seed = $2; getline; print "  " seed ": " substr($0, 5) }'
fi
(( diverged == 0 && crashed == 0 ))
