#!/usr/bin/env bash
# Opens the application window under Xvfb and checks what the X server sees: the window `main`
# at 1280x800, centred on the screen, with a minimum size of 800x600, showing the page.
# usage: window-smoke.sh path/to/velvio
set -euo pipefail
exe=$(realpath "$1")

if [ -z "${VELVIO_SMOKE_DISPLAY_READY:-}" ]; then
  export VELVIO_SMOKE_DISPLAY_READY=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$0" "$@"
fi

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "window-smoke: $*" >&2
  echo "--- log" >&2
  cat "$work/log" >&2 || true
  exit 1
}

LOCALAPPDATA="$work/local" VELVIO_LOG=debug "$exe" 2>"$work/log" &
pid=$!

# The page asks the back end for the version once it has loaded through the bootstrap address.
for _ in $(seq 1 600); do
  grep -q "POST /_velvio/invoke/app:version 200" "$work/log" && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended"
  sleep 0.1
done
grep -q "POST /_velvio/invoke/app:version 200" "$work/log" || fail "the page did not load"

window=
for id in $(xwininfo -root -tree | awk '/"Velvio"/ {print $1}'); do
  if xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q '"main"'; then window=$id; fi
done
[ -n "$window" ] || fail "no window with the role main"

info=$(xwininfo -id "$window")
value() { echo "$info" | awk -F: -v key="$1" '$1 ~ key {gsub(/ /, "", $2); print $2}'; }
width=$(value "Width") height=$(value "Height")
x=$(value "Absolute upper-left X") y=$(value "Absolute upper-left Y")
state=$(echo "$info" | awk -F: '/Map State/ {gsub(/ /, "", $2); print $2}')
[ "$state" = "IsViewable" ] || fail "window not shown ($state)"
[ "$width" = 1280 ] && [ "$height" = 800 ] || fail "size ${width}x${height}, expected 1280x800"
[ "$x" = $(((1920 - 1280) / 2)) ] && [ "$y" = $(((1080 - 800) / 2)) ] || fail "position ${x},${y} is not centred"
xprop -id "$window" WM_NORMAL_HINTS | grep -q "minimum size: 800 by 600" || fail "minimum size is not 800x600"
xprop -id "$window" WM_NAME | grep -q '"Velvio"' || fail "title is not Velvio"
echo "window-smoke: window main ${width}x${height} at ${x},${y}, minimum 800x600, page loaded"
