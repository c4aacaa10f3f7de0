#!/usr/bin/env bash
# Runs the fan-out comparison in one go on this machine and prints one table:
# per reader count N (10, 100, 1000, 10000), our server's sequential p50 and
# p99 (ms), burst deliveries per second, server RSS and RSS per connection,
# the time to connect and subscribe every reader,
# beside the floor (the
# least a change to N loopback readers can cost, with 1 and with 4 server
# threads) and the peer servers of the peers harness.
#
#   scripts/bench-fanout.sh
#
# Variables:
#   FLOOR_DIR       sources of the floor (default ../shared/bench/fanout-floor
#                   beside the repository, or beside its main checkout)
#   FLOOR_COALESCE  1 (default): a burst's changes leave in one send per
#                   reader, as our transport's write rounds send them; 0: one
#                   send per change
#   PEERS_HARNESS   the peers harness (default ../shared/bench/peers/run.sh,
#                   found the same way); its own variables (PEERS_DIR, M,
#                   REPS, ...) pass through
#   SKIP_PEERS=1    leaves the peers out (so does a machine without node/npm)
#   ZORV_BUILD_DIR  our build folder (default ./build); TandelBench and
#                   FanOutClients are built there first
#   ZORV_JOBS       compile jobs (default: every core)
#   ROUNDS          how many times ours and the four-thread floor run at each
#                   N (default 3), one after the other in turn, so that both
#                   see the same minutes of a host whose speed drifts; the
#                   table gives the median of the rounds, a second table
#                   every round's pair with its ratios, and a last line the
#                   median of those ratios (the one-thread floor runs once)
#   READERS         the reader counts, separated by spaces (default
#                   "10 100 1000 10000"); the peers run at the same counts
#   PIN             a CPU list for taskset (e.g. 0-11): ours, the floor and
#                   their clients run on those cores only (default: none)
#   KEEP_LOGS=1     keeps the folder with every program's output
#   BEFORE_BUILD_DIR  a second build folder (e.g. of main) whose TandelBench
#                   runs in every round too, right after ours, as "before":
#                   the tables give its figures and the rounds' ratios of
#                   ours over it (its benchmark is not built here; it starts
#                   the client program its own build names, and the
#                   libraries of its lib folder)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
jobs=${ZORV_JOBS:-$(nproc)}
read -r -a readers_list <<<"${READERS:-10 100 1000 10000}"
rounds=${ROUNDS:-3}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number" >&2; exit 2; }
for n in "${readers_list[@]}"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "READERS must hold positive numbers" >&2; exit 2; }
done
pin=()
[ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")

# Every reader is a descriptor in the server and in the clients: the soft
# limit goes as far as the hard one allows (the floor's programs inherit it,
# ours raise their own), and a count beyond it is refused at once.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
most=$(printf '%s\n' "${readers_list[@]}" | sort -n | tail -n 1)
open_limit=$(ulimit -n)
if [ "$open_limit" != unlimited ] && ((open_limit < most + 256)); then
  echo "the open-file limit ($open_limit) is too low for $most readers; raise the hard limit (ulimit -Hn)" >&2
  exit 2
fi

# A path below ../shared beside this checkout, else beside the main
# checkout of a linked worktree.
shared_path() {
  local relative=$1 candidate common
  candidate="$top/../shared/$relative"
  if [ -e "$candidate" ]; then
    echo "$(cd "$(dirname "$candidate")" && pwd)/$(basename "$candidate")"
    return
  fi
  common=$(git -C "$top" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
  if [ -n "$common" ] && [ -e "$common/../../shared/$relative" ]; then
    candidate="$common/../../shared/$relative"
    echo "$(cd "$(dirname "$candidate")" && pwd)/$(basename "$candidate")"
    return
  fi
  echo "$top/../shared/$relative"
}

FLOOR_DIR=${FLOOR_DIR:-$(shared_path bench/fanout-floor)}
before_build=${BEFORE_BUILD_DIR:-}
if [ -n "$before_build" ] && [ ! -x "$before_build/bin/TandelBench" ]; then
  echo "no TandelBench in $before_build/bin" >&2
  exit 2
fi
FLOOR_COALESCE=${FLOOR_COALESCE:-1}
PEERS_HARNESS=${PEERS_HARNESS:-$(shared_path bench/peers/run.sh)}
SKIP_PEERS=${SKIP_PEERS:-0}

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-fanout.XXXXXX")
if [ "${KEEP_LOGS:-0}" = 1 ]; then
  echo "logs in $work"
else
  trap 'rm -rf "$work"' EXIT
fi

# The value of key=value in a line ("-" when absent).
field() {
  local line=$1 key=$2 value
  value=$(tr ' ' '\n' <<<"$line" | sed -n "s/^$key=//p" | head -n 1)
  echo "${value:--}"
}

# Our benchmark and the floor use the same burst and reader threads per N.
burst_for() { local b=$((400000 / $1)); ((b < 500)) && b=500; ((b > 20000)) && b=20000; echo "$b"; }
reader_threads_for() { local t=$(($1 / 100)); ((t < 1)) && t=1; ((t > 4)) && t=4; echo "$t"; }

declare -A p50 p99 rate rss perconn connect

load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# The median of the numbers given ("-" when none is a number).
median() {
  printf '%s\n' "$@" | { grep -E '^[0-9.]+$' || true; } | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
                              else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# --- the floor and ours, at each N in turn -----------------------------------
have_floor=0
if [ -f "$FLOOR_DIR/limit_server.c" ] && [ -f "$FLOOR_DIR/limit_clients.c" ] && [ -f "$FLOOR_DIR/run_limit.sh" ]; then
  echo "== floor: building from $FLOOR_DIR"
  gcc -O2 -pthread -o "$work/limit_server" "$FLOOR_DIR/limit_server.c"
  gcc -O2 -pthread -o "$work/limit_clients" "$FLOOR_DIR/limit_clients.c"
  # run_limit.sh starts the programs beside itself.
  cp "$FLOOR_DIR/run_limit.sh" "$work/run_limit.sh"
  chmod u+x "$work/run_limit.sh"
  have_floor=1
else
  echo "== floor: no sources in $FLOOR_DIR, left out"
fi

echo "== ours: building TandelBench in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} >"$work/cmake.log"
fi
cmake --build "$build" --parallel "$jobs" --target TandelBench FanOutClients >"$work/build.log" ||
  { tail -n 30 "$work/build.log"; exit 1; }

# One run of the floor: run_floor <key> <readers> <threads> <log>; its
# figures go to the arrays under the key.
run_floor() {
  local key=$1 n=$2 threads=$3 out=$4 result stats attempt
  # The floor picks a random port; a taken one fails the run at once.
  for attempt in 1 2 3; do
    "${pin[@]}" "$work/run_limit.sh" "$n" "$threads" "$FLOOR_COALESCE" 300 "$(burst_for "$n")" \
      "$(reader_threads_for "$n")" >"$out" 2>&1 || true
    grep -q '^RESULT' "$out" && break
  done
  result=$(grep '^RESULT' "$out" | tail -n 1 || true)
  stats=$(grep '^STATS' "$out" | tail -n 1 || true)
  [ -n "$result" ] || { echo "   no result:"; sed 's/^/   /' "$out"; }
  p50[$key]=$(field "$result" p50_ms)
  p99[$key]=$(field "$result" p99_ms)
  rate[$key]=$(field "$result" deliveries_per_s)
  rss[$key]=$(field "$stats" rss_MB)
  perconn[$key]=$(awk -v m="${rss[$key]}" -v n="$n" 'BEGIN { if (m + 0 > 0) printf "%.1f", m * 1024 / n; else print "-" }')
}

# One run of ours at N readers: run_ours <key> <readers> <log> [build].
run_ours() {
  local key=$1 n=$2 out=$3 from=${4:-$build} line
  # The libraries beside the benchmark (a copied build's run path still
  # names the folder it was built in).
  LD_LIBRARY_PATH="$from/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" ZORV_WIDESHARE_ROOT=${ZORV_WIDESHARE_ROOT:-$top/data} \
    "${pin[@]}" "$from/bin/TandelBench" --benchmark_filter="BM_FanOut/$n/" >"$out" 2>&1 ||
    echo "   TandelBench failed (exit $?)"
  line=$(grep '^RESULT' "$out" | tail -n 1 || true)
  [ -n "$line" ] || { echo "   no result:"; tail -n 20 "$out" | sed 's/^/   /'; }
  p50[$key]=$(field "$line" p50_ms)
  p99[$key]=$(field "$line" p99_ms)
  rate[$key]=$(field "$line" deliveries_per_s)
  rss[$key]=$(field "$line" rss_MB)
  perconn[$key]=$(field "$line" rss_per_connection_kB)
  connect[$key]=$(field "$line" subscribed_s)
}

for n in "${readers_list[@]}"; do
  if [ "$have_floor" = 1 ]; then
    echo "== floor: $n readers, 1 server thread"
    run_floor "floor-1/$n" "$n" 1 "$work/floor-1-$n.log"
  fi
  for ((r = 1; r <= rounds; ++r)); do
    if [ "$have_floor" = 1 ]; then
      echo "== floor: $n readers, 4 server threads (round $r of $rounds)"
      run_floor "floor-4#$r/$n" "$n" 4 "$work/floor-4-$n-$r.log"
    fi
    echo "== ours: $n readers (round $r of $rounds)"
    run_ours "ours#$r/$n" "$n" "$work/ours-$n-$r.log"
    if [ -n "$before_build" ]; then
      echo "== before: $n readers (round $r of $rounds)"
      run_ours "before#$r/$n" "$n" "$work/before-$n-$r.log" "$before_build"
    fi
  done
  for system in ours floor-4 before; do
    for table in p50 p99 rate rss perconn connect; do
      declare -n values=$table
      picked=()
      for ((r = 1; r <= rounds; ++r)); do picked+=("${values[$system#$r/$n]:--}"); done
      values[$system/$n]=$(median "${picked[@]}")
      unset -n values
    done
  done
done

# --- the peers ---------------------------------------------------------------
peer_labels=()
if [ "$SKIP_PEERS" = 1 ]; then
  echo "== peers: skipped (SKIP_PEERS=1)"
elif ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "== peers: skipped, node or npm is missing"
elif [ ! -x "$PEERS_HARNESS" ] && [ ! -f "$PEERS_HARNESS" ]; then
  echo "== peers: no harness at $PEERS_HARNESS, left out"
else
  peer_ns=$(IFS=,; echo "${readers_list[*]}")
  echo "== peers: $PEERS_HARNESS (npm install, then every peer at N=$peer_ns)"
  NS=$peer_ns bash "$PEERS_HARNESS" >"$work/peers.log" 2>&1 || echo "   the harness failed (exit $?)"
  # Rows: | peer | N | connect s | seq p50 | seq p99 | burst p50 | burst p99 |
  # burst changes/s | server CPU % | server RSS MB | runs |. The peers are
  # numbered in the harness's order.
  while IFS='|' read -r _ peer n _ s50 s99 _ _ changes _ memory _; do
    peer=$(xargs <<<"$peer")
    n=$(xargs <<<"$n")
    [[ "$n" =~ ^[0-9]+$ ]] || continue
    label=""
    for i in "${!peer_labels[@]}"; do
      [ "${peer_labels[$i]}" = "$peer" ] && label="peer$((i + 1))"
    done
    if [ -z "$label" ]; then
      peer_labels+=("$peer")
      label="peer${#peer_labels[@]}"
    fi
    key="$label/$n"
    p50[$key]=$(xargs <<<"$s50")
    p99[$key]=$(xargs <<<"$s99")
    changes=$(xargs <<<"$changes")
    if [[ "$changes" =~ ^[0-9.]+$ ]]; then
      rate[$key]=$(awk -v c="$changes" -v n="$n" 'BEGIN { printf "%.0f", c * n }')
    else
      rate[$key]="-"
    fi
    rss[$key]=$(xargs <<<"$memory")
    if [[ "${rss[$key]}" =~ ^[0-9.]+$ ]]; then
      perconn[$key]=$(awk -v m="${rss[$key]}" -v n="$n" 'BEGIN { printf "%.1f", m * 1024 / n }')
    fi
  done < <(grep '^|' "$work/peers.log" | grep -v -- '---|' || true)
  [ "${#peer_labels[@]}" -gt 0 ] || { echo "   no peer rows:"; tail -n 20 "$work/peers.log" | sed 's/^/   /'; }
fi

# --- the table ---------------------------------------------------------------
systems=(ours floor-1 floor-4)
[ -n "$before_build" ] && systems+=(before)
for i in "${!peer_labels[@]}"; do systems+=("peer$((i + 1))"); done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "fan-out of one change to N loopback readers; $(nproc) CPUs (nproc)${PIN:+, ours and the floor pinned to CPUs $PIN}," \
  "load average $load_start at the start, $load_end at the end"
echo "p50/p99: sequential changes, send to the last reader's receipt; deliveries/s: burst changes times readers" \
  "per second; RSS: the server process; kB/conn: RSS per connection (ours: the RSS added by the" \
  "connections; the floor and the peers: their whole RSS over N)"
header="| N |"
rule="|---:|"
for metric in "p50 ms" "p99 ms" "deliveries/s" "RSS MB" "kB/conn"; do
  for system in "${systems[@]}"; do
    header+=" $metric $system |"
    rule+="---:|"
  done
done
echo "$header"
echo "$rule"
for n in "${readers_list[@]}"; do
  row="| $n |"
  for table in p50 p99 rate rss perconn; do
    for system in "${systems[@]}"; do
      declare -n values=$table
      row+=" ${values[$system/$n]:--} |"
      unset -n values
    done
  done
  echo "$row"
done
echo
echo "ours, floor-4: the median of $rounds rounds run in turn; floor-1, floor-4: the floor with 1 and 4 server" \
  "threads (coalesce $FLOOR_COALESCE); ours: server RSS with Qt and the benchmark program"
for i in "${!peer_labels[@]}"; do
  echo "peer$((i + 1)): the harness's peer number $((i + 1)), in its order (deliveries/s = its burst changes/s" \
    "times N; p50/p99 its sequential ones)"
done
# a / b to two places ("-" unless both are numbers above 0).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
echo
echo "every round, in the order run (p50 / p99 ms; ratio: ours over floor-4 of the same round${before_build:+;" \
  "before: the second build, its ratio over floor-4 and ours over it}):"
if [ -n "$before_build" ]; then
  echo "| N | round | floor-4 | ours | ratio p50 | ratio p99 | before | before ratio p50 / p99 | ours/before p50 / p99 |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
else
  echo "| N | round | floor-4 | ours | ratio p50 | ratio p99 |"
  echo "|---:|---:|---:|---:|---:|---:|"
fi
for n in "${readers_list[@]}"; do
  for ((r = 1; r <= rounds; ++r)); do
    f50=${p50[floor-4#$r/$n]:--} f99=${p99[floor-4#$r/$n]:--} o50=${p50[ours#$r/$n]:--} o99=${p99[ours#$r/$n]:--}
    row="| $n | $r | $f50 / $f99 | $o50 / $o99 | $(ratio "$o50" "$f50") | $(ratio "$o99" "$f99") |"
    if [ -n "$before_build" ]; then
      b50=${p50[before#$r/$n]:--} b99=${p99[before#$r/$n]:--}
      row+=" $b50 / $b99 | $(ratio "$b50" "$f50") / $(ratio "$b99" "$f99") | $(ratio "$o50" "$b50") / $(ratio "$o99" "$b99") |"
    fi
    echo "$row"
  done
done
# The rounds' ratios, each from one pair run in the same minutes: their
# median leaves out the drift between rounds that the medians above keep.
echo
echo "median of the rounds' ratios (ours over floor-4):"
for n in "${readers_list[@]}"; do
  r50=() r99=()
  for ((r = 1; r <= rounds; ++r)); do
    r50+=("$(ratio "${p50[ours#$r/$n]:--}" "${p50[floor-4#$r/$n]:--}")")
    r99+=("$(ratio "${p99[ours#$r/$n]:--}" "${p99[floor-4#$r/$n]:--}")")
  done
  echo "  N=$n: p50 $(median "${r50[@]}"), p99 $(median "${r99[@]}")"
done
if [ -n "$before_build" ]; then
  echo "median of the rounds' ratios (before over floor-4; ours over before):"
  for n in "${readers_list[@]}"; do
    b50=() b99=() o50=() o99=()
    for ((r = 1; r <= rounds; ++r)); do
      b50+=("$(ratio "${p50[before#$r/$n]:--}" "${p50[floor-4#$r/$n]:--}")")
      b99+=("$(ratio "${p99[before#$r/$n]:--}" "${p99[floor-4#$r/$n]:--}")")
      o50+=("$(ratio "${p50[ours#$r/$n]:--}" "${p50[before#$r/$n]:--}")")
      o99+=("$(ratio "${p99[ours#$r/$n]:--}" "${p99[before#$r/$n]:--}")")
    done
    echo "  N=$n: before p50 $(median "${b50[@]}"), p99 $(median "${b99[@]}"); ours/before p50 $(median "${o50[@]}"), p99 $(median "${o99[@]}")"
  done
fi
# Connect and subscribe: from the clients' start to every reader subscribed.
echo
echo "connect and subscribe (median of the rounds; s, ms per reader):"
for system in ours ${before_build:+before}; do
  for n in "${readers_list[@]}"; do
    c=${connect[$system/$n]:--}
    echo "  $system N=$n: $c s, $(awk -v c="$c" -v n="$n" 'BEGIN { if (c + 0 > 0) printf "%.3f", c * 1000 / (n + 1); else print "-" }') ms per reader"
  done
done
