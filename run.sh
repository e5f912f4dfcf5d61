#!/usr/bin/env bash
# Installs what is missing, builds quietly, then runs fuegeWerk with the given arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)

"$top/scripts/install-deps.sh" build
mkdir -p "$top/build"
log=$top/build/build.log
# A first build takes several seconds; one line says why nothing happens meanwhile.
if [ ! -x "$top/build/fuegeWerk" ] ||
    [ -n "$(find "$top/src" "$top/CMakeLists.txt" -newer "$top/build/fuegeWerk" -print -quit)" ]; then
    echo "run.sh: building fuegeWerk (log: $log)" >&2
fi
if ! { cmake -S "$top" -B "$top/build" -DBUILD_TESTING=OFF &&
    cmake --build "$top/build" --target fuegeWerk -j"$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
exec "$top/build/fuegeWerk" "$@"
