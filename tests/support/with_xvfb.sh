#!/bin/sh
# Runs a command with a private Xvfb as its display (unless it runs in the
# Windows stage, which has one display for the prefix): the server picks a free
# display number itself (-displayfd), so parallel runs never collide.
set -eu
# The Windows stage gives all its window programs one display: keep it.
if [ -n "${DISPLAY:-}" ] && [ -n "${WINEPREFIX:-}" ]; then
  exec "$@"
fi
fifo_dir=$(mktemp -d /tmp/dkl-xvfb.XXXXXX)
mkfifo "$fifo_dir/fd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo_dir/fd" >/dev/null 2>&1 &
xvfb=$!
read -r display <"$fifo_dir/fd" || display=
rm -rf "$fifo_dir"
if [ -z "$display" ]; then
  echo "with_xvfb: Xvfb did not start" >&2
  exit 1
fi
rc=0
DISPLAY=":$display" "$@" || rc=$?
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
exit "$rc"
