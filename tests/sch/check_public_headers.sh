#!/usr/bin/env bash
# Fails when a file outside drivers/sch and tests/sch includes one of the
# scheduler's own headers instead of its public set in drivers/sch/include,
# or when sources sit in the scheduler's old flat folders (a merge that put
# a new file where no build looks).
set -u
cd "${1:-$(dirname "$0")/../..}" || exit 2
bad=$(grep -rEn --include='*.cpp' --include='*.h' '^\s*#\s*include\s+"sch/' \
        drivers platform hw bench tests include \
      | grep -Ev '^(drivers/sch|tests/sch)/')
left=$(find drivers/sch/src drivers/sch/b2mu tests/ndm tests/svc -type f 2>/dev/null)
[ -z "$bad" ] && [ -z "$left" ] && exit 0
[ -n "$bad" ] && printf 'private scheduler header included:\n%s\n' "$bad"
[ -n "$left" ] && printf 'left in an old scheduler folder:\n%s\n' "$left"
exit 1
