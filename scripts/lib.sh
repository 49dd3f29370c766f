# What the scripts share: building a tree of this checkout and a private X server.
# Source it from a script in scripts/ after `cd "$(dirname "$0")/.."`.

lib_root=$PWD
lib_xvfb_pid=

# lib_build WHO DIR [CMAKE_ARGS...]: configures and builds DIR, with the logs beside it
# (DIR.configure.log, DIR.build.log). LIB_TARGETS (space-separated) builds only those targets.
# On failure it shows the errors, says "WHO: ... failed" on standard error and returns 1.
lib_build() {
  local who=$1 dir=$2
  shift 2
  mkdir -p "$(dirname "$dir")"
  if ! cmake -S "$lib_root" -B "$dir" "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log" >&2
    echo "$who: configuring failed (log: $dir.configure.log)" >&2
    return 1
  fi
  local targets=() target
  for target in ${LIB_TARGETS:-}; do targets+=(--target "$target"); done
  if ! cmake --build "$dir" "${targets[@]}" -j"$(nproc 2>/dev/null || echo 2)" \
    >"$dir.build.log" 2>&1; then
    grep -E "error|Error" "$dir.build.log" >&2
    echo "$who: building failed (log: $dir.build.log)" >&2
    return 1
  fi
}

# lib_start_xvfb WHO: starts a private Xvfb (1280x1024, 24-bit, no TCP) and exports DISPLAY for
# it; returns 1 when it does not come up within 5 seconds. Put lib_stop_xvfb in the EXIT trap.
lib_start_xvfb() {
  local who=$1 fdfile
  fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
  lib_xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$fdfile" ] && break
    sleep 0.05
  done
  if [ ! -s "$fdfile" ]; then
    rm -f "$fdfile"
    echo "$who: Xvfb did not start" >&2
    return 1
  fi
  DISPLAY=:$(head -n1 "$fdfile")
  export DISPLAY
  rm -f "$fdfile"
}

lib_stop_xvfb() {
  if [ -n "$lib_xvfb_pid" ]; then
    kill "$lib_xvfb_pid" 2>/dev/null
    wait "$lib_xvfb_pid" 2>/dev/null
    lib_xvfb_pid=
  fi
  return 0
}
