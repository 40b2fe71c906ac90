#!/usr/bin/env bash
# Starts what the build produced: the Norvane host when it exists, else the core.
set -euo pipefail
build=${1:-build/default}
if [ -x "$build/bin/Norvane" ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    exec xvfb-run -a "$build/bin/Norvane"
  fi
  exec "$build/bin/Norvane"
fi
exec "$build/bin/NorvaneCore" "$@"
