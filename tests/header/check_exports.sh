#!/usr/bin/env bash
# The dynamic symbol table of libtimer.so holds exactly the functions that
# timer.h and timer_sim.h declare (as the compiler reads them, so whatever a
# header adds is expected without an edit here), each at the version node,
# and the version node itself.
#
#   check_exports.sh GCC INCLUDE_DIR LIBTIMER_SO
set -euo pipefail
cc=$1 include=$(cd "$2" && pwd) lib=$3
work=$(mktemp -d /tmp/check-exports-XXXXXX)
trap 'rm -rf "$work"' EXIT

# GCC writes a prototype for every function the unit declares, each with
# the file and line it comes from.
printf '#include "timer.h"\n#include "timer_sim.h"\n' >"$work/all.c"
"$cc" -std=c11 -I"$include" -aux-info "$work/protos" -c "$work/all.c" -o "$work/all.o"
grep -F -e "/* $include/timer.h:" -e "/* $include/timer_sim.h:" "$work/protos" |
    sed -E 's|^/\*[^*]*\*/ *||; s/^.*[ *]([A-Za-z_][A-Za-z0-9_]*) *\(.*$/\1/' | sort -u >"$work/declared"
[ -s "$work/declared" ] || { echo "check_exports: no function found in the headers" >&2; exit 1; }

node=$(sed -n 's/^\([A-Za-z_][A-Za-z0-9_.]*\) *{.*/\1/p' "$(dirname "$0")/../../cmake/libtimer.map")
nm -D --defined-only "$lib" | awk '{ print $2, $3 }' >"$work/table"

failed=0
# The version node, and every other symbol a function of the headers.
grep -qx "A $node" "$work/table" || { echo "check_exports: no version node $node" >&2; failed=1; }
grep -vx "A $node" "$work/table" | sed 's/@@.*//; s/^[^ ]* //' | sort >"$work/exported"
if ! diff -u --label declared --label exported "$work/declared" "$work/exported" >"$work/diff"; then
    echo "check_exports: libtimer.so's table differs from the headers (-: declared only, +: exported only)" >&2
    cat "$work/diff" >&2
    failed=1
fi
# Functions, each at the node.
if grep -vx "A $node" "$work/table" | grep -v "^T .*@@$node\$" >"$work/odd"; then
    echo "check_exports: symbols that are not functions at $node:" >&2
    cat "$work/odd" >&2
    failed=1
fi
[ $failed -eq 0 ] && echo "check_exports: $(wc -l <"$work/declared") functions at $node, as the headers declare"
exit $failed
