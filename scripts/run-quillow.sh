#!/usr/bin/env bash
# Builds everything and starts the service in the foreground. Arguments go to Quillow
# (for example --port 27301). Type "q" or "quit" to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build
if [ -x build/service/Quillow ]; then
  exec build/service/Quillow "$@"
fi
echo "run-quillow: everything is built, but this build has no Quillow service yet." >&2
exit 1
