#!/bin/sh
# Runs the given command on a fresh X display of Xvfb. Exit 77 (skipped)
# when Xvfb is missing.
set -eu
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "skipped: xvfb-run is not installed"
  exit 77
fi
# -noreset: a client connecting while the server resets after its last
# client left would be refused.
exec xvfb-run -a -s "-noreset -screen 0 1280x1024x24" "$@"
