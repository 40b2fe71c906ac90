#!/bin/sh
# Runs the given command in a network namespace of its own with only its
# loopback up, so that a test may add namespaces, links and routes of its
# own and nothing it does reaches past the machine. Exit 77 (skipped) when
# that cannot be made (not root, no unshare or ip).
set -eu
for tool in unshare ip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
if [ "$(id -u)" != 0 ] || ! unshare --net true 2>/dev/null; then
  echo "skipped: a network namespace needs root"
  exit 77
fi
export NORVANE_OWN_NETNS=1
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
