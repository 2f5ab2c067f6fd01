#!/usr/bin/env bash
# One X server for the widget tests that run on a real display: `start DIR` starts Xvfb on a
# free display number and writes the number to DIR/display; `stop DIR` ends it.
set -euo pipefail
dir="$2"
case "$1" in
  start)
    mkdir -p "$dir"
    rm -f "$dir/display" "$dir/pid"
    # -displayfd: the server picks a free number and writes it once it is set up.
    setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
      3>"$dir/display.tmp" >"$dir/xvfb.log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    for _ in $(seq 1 100); do
      if [[ -s "$dir/display.tmp" ]] && grep -q . "$dir/display.tmp"; then
        number="$(tr -dc '0-9' <"$dir/display.tmp")"
        if [[ -S "/tmp/.X11-unix/X$number" ]]; then
          echo "$number" >"$dir/display"
          echo "Xvfb on :$number"
          exit 0
        fi
      fi
      sleep 0.1
    done
    echo "Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2 || true
    exit 1
    ;;
  stop)
    if [[ -f "$dir/pid" ]]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
    rm -f "$dir/display" "$dir/pid" "$dir/display.tmp"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
