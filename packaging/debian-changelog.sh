#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Turns CHANGELOG.md into the package's gzipped Debian changelog, so that people and the package
# read the same list. Refuses a CHANGELOG.md whose newest release is not the version being
# built, and any line it would otherwise drop.
set -euo pipefail
if [ $# -ne 5 ]; then
    echo "usage: $0 CHANGELOG.md PACKAGE VERSION MAINTAINER OUT.gz" >&2
    exit 2
fi
changelog=$1 package=$2 version=$3 maintainer=$4 out=$5
export LC_ALL=C # English day and month names, byte-wise wrapping

fail() {
    echo "$changelog:$number: $*" >&2
    exit 1
}

release='' entry='' trailer='' number=0 text='' newer=''
flush_entry() {
    if [ -n "$entry" ]; then
        # 78 columns at most, as Debian's tools expect; code marks mean nothing there.
        text+=$(printf '%s\n' "${entry//\`/}" | fold -s -w 74 | sed 's/ *$//; 1s/^/  * /; 2,$s/^/    /')
        text+=$'\n'
    fi
    entry=
}
close_release() {
    flush_entry
    if [ -n "$release" ]; then
        [ -n "$trailer" ] || fail "release $release lists no change"
        text+=$'\n'"$trailer"$'\n'
    fi
}

while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    if [[ $line == '## '* ]]; then
        [[ $line =~ ^'## '([0-9][0-9A-Za-z.+~]*)' - '([0-9]{4}-[0-9]{2}-[0-9]{2})(' '[0-9]{2}:[0-9]{2}' UTC')?$ ]] ||
            fail "a release heading reads '## VERSION - YYYY-MM-DD', and ' HH:MM UTC' if needed"
        heading=${BASH_REMATCH[1]}
        seconds=$(date -u +%s -d "${BASH_REMATCH[2]}${BASH_REMATCH[3]:- 00:00 UTC}") ||
            fail "no such date"
        close_release
        if [ -z "$release" ] && [ "$heading" != "$version" ]; then
            fail "newest release is $heading, but the version built is $version"
        fi
        # Debian's tools take a release that is not older than the one above it for a mistake.
        if [ -n "$release" ] && [ "$seconds" -ge "$newer" ]; then
            fail "release $heading is not older than $release; give both a time of day"
        fi
        [ -z "$release" ] || text+=$'\n'
        release=$heading newer=$seconds
        day=$(date -u -R -d "@$seconds")
        text+="$package ($release) unstable; urgency=medium"$'\n\n'
        trailer=
        continue
    fi
    [ -n "$release" ] || continue # the introduction
    if [[ $line == '- '* ]]; then
        flush_entry
        entry=${line#- }
        trailer=" -- $maintainer  $day"
    elif [[ $line == '  '[![:space:]]* ]] && [ -n "$entry" ]; then
        entry+=" ${line#  }"
    elif [ -z "$line" ]; then
        flush_entry
    else
        fail "a change starts with '- ' and goes on indented by two spaces"
    fi
done <"$changelog"
close_release
[ -n "$release" ] || fail "no release found"

printf '%s' "$text" | gzip -9n >"$out.tmp"
mv "$out.tmp" "$out"
