#!/usr/bin/env bash
# Sets up, builds, and shows the tool at work.
# Each step is one `step` line below; add further steps (against the emulated board) the same way.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
JOBS=${JOBS:-2}

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DZQ_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS" >/dev/null

TOOL="$BUILD/src/zqflasher"
# A home of its own, so the demo leaves the user's ~/.config alone.
DEMO_HOME=$(mktemp -d)
trap 'rm -rf "$DEMO_HOME"' EXIT
mkdir -p "$DEMO_HOME/.config"

# Runs the tool with the given words and shows the command line first.
step() {
  echo
  echo "\$ zqflasher $*"
  HOME="$DEMO_HOME" "$TOOL" "$@"
}

step -h
step -v
