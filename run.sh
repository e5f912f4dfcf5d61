#!/usr/bin/env bash
# Installs what is missing, builds quietly, then runs fuegeWerk with the given arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)

"$top/scripts/install-deps.sh" build
mkdir -p "$top/build"
if ! { cmake -S "$top" -B "$top/build" -DBUILD_TESTING=OFF &&
    cmake --build "$top/build" --target fuegeWerk -j"$(nproc)"; } >"$top/build/build.log" 2>&1; then
    cat "$top/build/build.log" >&2
    exit 1
fi
exec "$top/build/fuegeWerk" "$@"
