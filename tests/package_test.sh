#!/usr/bin/env bash
# Builds the Debian package from the build folder, unpacks it into a scratch root, and checks
# that the packaged tool works, that it declares every library it loads, and that its manual
# page renders without warnings.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(find "$work/pkg" -maxdepth 1 -name 'fuegewerk_*.deb')
[ -n "$deb" ] || fail "no fuegewerk_*.deb built"
dpkg-deb -x "$deb" "$work/root"
tool=$work/root/usr/bin/fuegeWerk

# The packaged tool joins two files.
printf 'ab' >"$work/a"
printf 'cd\n' >"$work/b"
status=0
"$tool" "$work/a" "$work/b" "$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$(cat "$work/out")" = abcd ] || fail "output: $(od -c "$work/out")"
grep -q 'Forschritt(%): 100' "$work/err" || fail "no progress: $(cat "$work/err")"

# Every library the tool loads comes from a package it depends on (or from the C library,
# which every system has).
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q 'libqt6core6' || fail "no dependency on Qt 6 Core: $depends"
for library in $(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldd "$tool" | awk -v lib="$library" '$1 == lib { print $3 }')
    [ -n "$path" ] || fail "$library not found"
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path") ||
        fail "no package owns $path"
    owner=${owner%%:*}
    case $owner in libc6) continue ;; esac
    echo "$depends" | tr ',|' '\n\n' | awk '{ print $1 }' | grep -qxF "$owner" ||
        fail "$library ($owner) not in: $depends"
done

# The manual page renders cleanly.
page=$work/root/usr/share/man/man1/fuegeWerk.1.gz
[ -f "$page" ] || fail "no manual page in the package"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/warnings"
[ ! -s "$work/warnings" ] || fail "man warnings: $(cat "$work/warnings")"
grep -q 'Konnte path nicht lesend öffnen.' "$work/page.txt" || fail "page lacks the messages"

echo "package $(basename "$deb"): installs, runs, declares its libraries, manual page renders"
