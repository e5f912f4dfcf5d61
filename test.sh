#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: against the release
# build, then against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)

"$top/scripts/install-deps.sh" build test package # the suite builds the package too
for variant in build build-sanitize; do
    sanitize=OFF
    [ "$variant" = build-sanitize ] && sanitize=ON
    echo "== tests against $variant"
    cmake -S "$top" -B "$top/$variant" -DBUILD_TESTING=ON -DFUEGEWERK_SANITIZE=$sanitize
    cmake --build "$top/$variant" -j"$(nproc)"
    ctest --test-dir "$top/$variant" --output-on-failure --no-tests=error -j"$(nproc)"
done
