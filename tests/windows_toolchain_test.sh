#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/build-windows.sh's toolchain cache, in scratch caches, with a stand-in for the half hour
# of Qt's build: a toolchain of the layout before folders of their own is used where it stands;
# a changed key builds beside it and swaps `current` only once complete; a failed or killed build
# and a failed source fetch leave nothing behind but the logs and the source; apt waits for a
# lock that another process holds.
set -euo pipefail
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# apt-get and sudo that must not be reached: the packages are there, and the source is not fetched
# for real.
mkdir "$work/bin"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/apt-calls"\nexit 100\n' "$work" >"$work/bin/apt-get"
cp "$work/bin/apt-get" "$work/bin/sudo"
# The stand-in for Qt's and GoogleTest's builds: leaves a compiler's temporary file and notes
# where `current` points meanwhile; STANDIN=fail makes it fail, after that file.
cat >"$work/bin/standin" <<'EOF'
#!/bin/sh
echo "$1" >>"$WORK/standin-calls"
readlink "$FUEGEWERK_CACHE/windows/current" >>"$WORK/current-meanwhile" || echo none >>"$WORK/current-meanwhile"
: >"${TMPDIR:-/tmp}/cc-standin.s"
[ "${STANDIN:-}" != fail ] || exit 1
mkdir -p "$2/bin"
printf '#!/bin/sh\n' >"$2/bin/qt-cmake"
chmod +x "$2/bin/qt-cmake"
EOF
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" WORK="$work" FUEGEWERK_TOOLCHAIN_STANDIN="$work/bin/standin"

script=$top/scripts/build-windows.sh
if ! keys=$(FUEGEWERK_CACHE=$work/probe "$script" --keys 2>"$work/keys.err"); then
    echo "build-windows.sh cannot tell its keys (packages for the Windows build missing?):" >&2
    cat "$work/keys.err" >&2
    exit 77
fi
qt_key=$(sed -n 1p <<<"$keys")
gtest_key=$(sed -n 2p <<<"$keys")
id=$(sed -n 3p <<<"$keys")
# The Qt source's name, as apt-get source names its tarball.
read -r package version _ <<<"${qt_key%%;*}"
# The host's own Qt, also where other architectures' Qt is installed beside it (cross builds):
# asked without the architecture, dpkg names each one's source, run together.
host_qt=$(dpkg-query -W -f='${source:Package} ${source:Version}' "qt6-base-dev:$(dpkg --print-architecture)")
[ "$package $version" = "$host_qt" ] || fail "the toolchain's key names '$package $version', the host's Qt is '$host_qt'"
upstream=${version#*:}
upstream=${upstream%-*}

# A fresh cache in a case's folder, with this user's wine prefix marked ready and Qt's source in
# place. Sets cache and the case's TMPDIR.
fresh() {
    case_dir=$work/$1
    export FUEGEWERK_CACHE=$case_dir/cache TMPDIR=$case_dir/tmp
    cache=$FUEGEWERK_CACHE/windows
    mkdir -p "$TMPDIR" "$cache/wineprefix" "$cache/src"
    : >"$cache/wineprefix/.fuegewerk-ready"
    mkdir "$case_dir/qtbase"
    tar -cJf "$cache/src/${package}_${upstream}.orig.tar.xz" -C "$case_dir" qtbase
    rm -r "$case_dir/qtbase"
    : >"$work/standin-calls"
    : >"$work/current-meanwhile"
}

# A toolchain as a run made it: Qt and GoogleTest stamped with the given keys.
toolchain_at() {
    mkdir -p "$1/qt6-mingw64/bin"
    cp "$top/scripts/mingw64-posix.cmake" "$1/mingw64-posix.cmake"
    echo "$2" >"$1/qt6-mingw64/.qt-built"
    echo "$3" >"$1/qt6-mingw64/.gtest-built"
    : >"$1/qt6-mingw64/bin/qt-cmake"
}

# What the cache holds, less the logs, the source, the wine prefix and the lock.
left_in() {
    (cd "$1" && find . -mindepth 1 -maxdepth 3 ! -path './logs*' ! -path './src' \
        ! -path "./src/${package}_${upstream}.orig.tar.xz" ! -path './wineprefix*' ! -name .lock |
        sort)
}

run() {
    "$script" --toolchain-only >"$case_dir/out" 2>&1
}

# 1. The machine's cache as runs before this layout left it is used as it is.
fresh adopt
toolchain_at "$cache" "$qt_key" "$gtest_key"
if ! run; then
    fail "a ready toolchain of the earlier layout: the run failed: $(tail -n 5 "$case_dir/out")"
fi
[ ! -s "$work/standin-calls" ] || fail "a ready toolchain of the earlier layout was built again"
[ ! -e "$cache/toolchains" ] || fail "a ready toolchain of the earlier layout got a second one"
grep -q "toolchain ready in $cache\$" "$case_dir/out" ||
    fail "a ready toolchain of the earlier layout is not the one used: $(tail -n 1 "$case_dir/out")"

# 2. Another key: the new toolchain is built beside the ones that runs use, and `current` names it
# only once it is complete.
fresh changed
toolchain_at "$cache" "older Qt" "$gtest_key"
toolchain_at "$cache/toolchains/0ld" "older Qt" "$gtest_key"
ln -s toolchains/0ld "$cache/current"
if ! run; then
    fail "another key: the run failed: $(tail -n 5 "$case_dir/out")"
fi
[ "$(cat "$work/standin-calls")" = "$(printf 'qt\ngtest')" ] ||
    fail "another key: built $(tr '\n' ' ' <"$work/standin-calls"), not Qt and GoogleTest"
[ "$(sort -u "$work/current-meanwhile")" = toolchains/0ld ] ||
    fail "current named $(tr '\n' ' ' <"$work/current-meanwhile") while the new toolchain was built"
[ "$(readlink "$cache/current")" = "toolchains/$id" ] ||
    fail "current names $(readlink "$cache/current") once built, not toolchains/$id"
for older in "$cache" "$cache/toolchains/0ld"; do
    if [ "$(cat "$older/qt6-mingw64/.qt-built" 2>/dev/null)" != "older Qt" ] ||
        [ ! -e "$older/qt6-mingw64/bin/qt-cmake" ]; then
        fail "another key took the toolchain in $older away"
    fi
done
[ -x "$cache/toolchains/$id/qt6-mingw64/bin/qt-cmake" ] || fail "another key: the new toolchain is missing"
grep -q "toolchain ready in $cache/toolchains/$id\$" "$case_dir/out" ||
    fail "another key: the new toolchain is not the one used: $(tail -n 1 "$case_dir/out")"

# 3. A build that fails, after one that was killed: nothing of either stays, in the cache or in
# the temporary folder; a ready toolchain of another key stays.
fresh failed
toolchain_at "$cache/toolchains/0ld" "older Qt" "$gtest_key"
mkdir -p "$cache/build/qtbase" "$cache/apt/lists" "$cache/apt.x1Y2z3" "$cache/toolchains/$id/build" \
    "$cache/toolchains/half/qt6-mingw64/lib"
if STANDIN=fail run; then
    fail "a failed Qt build ends with status 0"
fi
[ "$(cat "$work/standin-calls")" = qt ] || fail "the stand-in of the failed build did not run"
[ "$(left_in "$cache")" = "$(printf '%s\n' ./toolchains ./toolchains/0ld ./toolchains/0ld/mingw64-posix.cmake \
    ./toolchains/0ld/qt6-mingw64 | sort)" ] ||
    fail "a failed build leaves in the cache: $(left_in "$cache" | tr '\n' ' ')"
[ -z "$(ls -A "$TMPDIR")" ] || fail "a failed build leaves in the temporary folder: $(ls -A "$TMPDIR")"

# 4. A source fetch that fails leaves no apt files in the cache, nor anything in the temporary
# folder.
fresh fetch
rm "$cache/src/"*
if run; then
    fail "a failed source fetch ends with status 0"
fi
grep -q 'source --download-only' "$work/apt-calls" || fail "the source fetch never ran apt-get"
[ -z "$(left_in "$cache")" ] || fail "a failed source fetch leaves in the cache: $(left_in "$cache" | tr '\n' ' ')"
[ -z "$(ls -A "$TMPDIR")" ] || fail "a failed source fetch leaves in the temporary folder: $(ls -A "$TMPDIR")"

# 5. apt waits while another process holds its lock: here the lock of package lists of its own,
# with no sources, held for 3 s.
if command -v python3 >/dev/null && [ -x /usr/bin/apt-get ]; then
    apt=$work/apt
    mkdir -p "$apt/lists/partial" "$apt/parts" "$apt/cache/archives/partial"
    : >"$apt/sources.list"
    python3 -c 'import fcntl, sys, time
lock = open(sys.argv[1], "w"); fcntl.lockf(lock, fcntl.LOCK_EX); print(flush=True); time.sleep(3)' \
        "$apt/lists/lock" >"$work/held" &
    holder=$!
    until [ -s "$work/held" ]; do sleep 0.1; done
    . "$top/scripts/apt-wait.sh"
    if ! out=$(fuegewerk_apt_get /usr/bin/apt-get -o "Dir::State::Lists=$apt/lists" \
        -o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts" \
        -o "Dir::Cache=$apt/cache" update 2>&1); then
        fail "apt-get update did not wait for the lock another process held: $out"
    fi
    wait "$holder"
fi

[ $failures -eq 0 ] || exit 1
echo "the Windows toolchain's cache: all cases passed"
