#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from the build folder, unpacks it into a scratch root, and checks
# that the packaged tool works, that it declares every library it loads, that its manual page
# renders without warnings, that it carries the license and the changelog people read, and,
# where lintian is installed, that lintian finds no error and no warning in it. A package for
# another CPU is checked the same way, its tool run under the emulator given.
#   package_test.sh BUILD_FOLDER [EMULATOR]
set -euo pipefail
build=$1
emulator=(${2:-})
top=$(cd "$(dirname "$0")/.." && pwd)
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
"${emulator[@]}" "$tool" "$work/a" "$work/b" "$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$(cat "$work/out")" = abcd ] || fail "output: $(od -c "$work/out")"
grep -q 'Forschritt(%): 100' "$work/err" || fail "no progress: $(cat "$work/err")"

# The package is for the tool's CPU, as Debian names it.
arch=$(dpkg-deb -f "$deb" Architecture)
elf_arch=$(readelf -h "$tool" | sed -n 's/^ *Machine: *//p')
case "$arch:$elf_arch" in
amd64:*X86-64 | arm64:AArch64 | armhf:ARM) ;;
*) fail "a package for $arch holds a tool for $elf_arch" ;;
esac

# Every library the tool loads comes from a package it depends on (or from the C library,
# which every system has). The libraries are those the tool's own loader finds.
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q 'libqt6core6' || fail "no dependency on Qt 6 Core: $depends"
loader=$(readelf -l "$tool" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')
"${emulator[@]}" "$loader" --list "$tool" >"$work/libraries" || fail "$loader cannot list the libraries"
for library in $(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(awk -v lib="$library" '$1 == lib { print $3 }' "$work/libraries")
    [ -n "$path" ] || fail "$library not found"
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path") ||
        fail "no package owns $path"
    owner_arch=$(echo "$owner" | sed -n 's/^[^:]*:\([^:]*\): .*/\1/p')
    [ -z "$owner_arch" ] || [ "$owner_arch" = "$arch" ] || fail "$path belongs to $owner, not $arch"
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

# The license, in Debian's machine-readable format, with the terms of LICENSE word for word.
docs=$work/root/usr/share/doc/fuegewerk
[ -f "$docs/copyright" ] || fail "no copyright file in the package"
[ "$(head -n1 "$docs/copyright")" = \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "copyright lacks the format line: $(head -n1 "$docs/copyright")"
grep -qx 'Files: \*' "$docs/copyright" || fail "copyright has no 'Files: *'"
awk '/^License: MIT$/ { text = 1; next }
     text && /^ / { sub(/^ /, ""); sub(/^\.$/, ""); print; next }
     { text = 0 }' "$docs/copyright" >"$work/terms"
sed -n '/^Permission/,$p' "$top/LICENSE" | diff -u - "$work/terms" >&2 ||
    fail "copyright's MIT terms differ from LICENSE"

# The changelog parses as Debian's, starts at the package's version, and holds every change of
# CHANGELOG.md (a release line, then each change joined into one line).
[ -f "$docs/changelog.gz" ] || fail "no changelog.gz in the package"
gzip -dc "$docs/changelog.gz" >"$work/changelog"
version=$(dpkg-parsechangelog -l "$work/changelog" -S Version) || fail "changelog does not parse"
[ "$version" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "changelog's version $version, package's $(dpkg-deb -f "$deb" Version)"
awk '/^fuegewerk \(/ { sub(/\).*/, ""); sub(/.*\(/, ""); print "release " $0 }
     /^  \* / { sub(/^  \* /, ""); printf "\n%s", $0; next }
     /^    / { sub(/^ +/, ""); printf " %s", $0 }
     /^ -- / { print "" }' "$work/changelog" | sed '/^$/d' >"$work/debian-changes"
awk '/^## / { if (n++) print ""; print "release " $2; next }
     !n { next }
     /^- / { sub(/^- /, ""); printf "\n%s", $0; next }
     /^  / { sub(/^ +/, ""); printf " %s", $0 }
     END { print "" }' "$top/CHANGELOG.md" | tr -d '`' | sed '/^$/d' >"$work/changes"
diff -u "$work/changes" "$work/debian-changes" >&2 || fail "changelog.gz differs from CHANGELOG.md"

# Debian's own checker, as an unprivileged user where it can be: it warns when run as root.
linted="not checked with lintian (not installed)"
if command -v lintian >/dev/null; then
    mkdir "$work/lint"
    cp "$deb" "$work/lint/"
    # Its caches go where the trap removes them, not into /tmp, where they would stay.
    mkdir -m 1777 "$work/lint-tmp"
    lint=(env TMPDIR="$work/lint-tmp" lintian --tag-display-limit 0 "$work/lint/$(basename "$deb")")
    if [ "$(id -u)" -eq 0 ]; then
        chmod 711 "$work" && chmod -R a+rX "$work/lint"
        lint=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent "${lint[@]}")
    fi
    status=0
    # From its own folder: the checkout may lie where nobody cannot reach (a folder of mktemp -d).
    (cd "$work/lint" && "${lint[@]}") >"$work/lintian.txt" 2>&1 || status=$?
    if [ "$status" -ne 0 ] || grep -q '^[EW]: ' "$work/lintian.txt"; then
        cat "$work/lintian.txt" >&2
        fail "lintian (status $status)"
    fi
    linted="lintian finds no error or warning"
fi

echo "package $(basename "$deb"): installs, runs, declares its libraries, manual page renders," \
    "carries copyright and changelog; $linted"
