#!/bin/sh
# The subsystem folders form layers, lowest first, in the order of
# RECEIVER_SUBSYSTEMS in CMakeLists.txt.  A file may include its own folder and
# the folders below it, never one above: this prints every include that breaks
# the order and fails when there is one.
#   layers_test.sh SOURCE_DIR
set -eu
root=${1:?usage: layers_test.sh SOURCE_DIR}
order=$(sed -n 's/^set(RECEIVER_SUBSYSTEMS \(.*\))$/\1/p' "$root/CMakeLists.txt")
[ -n "$order" ] || { echo "no RECEIVER_SUBSYSTEMS in $root/CMakeLists.txt"; exit 1; }

rank() {
    n=0
    for layer in $order; do
        [ "$layer" = "$1" ] && { echo $n; return; }
        n=$((n + 1))
    done
    echo -1
}

bad=0
checked=0
for dir in $order; do
    [ -d "$root/$dir" ] || { echo "missing layer folder: $dir"; bad=1; continue; }
    own=$(rank "$dir")
    for file in "$root/$dir"/*.h "$root/$dir"/*.cpp; do
        [ -f "$file" ] || continue
        checked=$((checked + 1))
        # Lines such as: #include "gnss/routing.h"
        lines=$(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)/[^"]*".*|\1 &|p' "$file")
        [ -n "$lines" ] || continue
        echo "$lines" | while read -r target line; do
            other=$(rank "$target")
            [ "$other" -ge 0 ] || continue
            if [ "$other" -gt "$own" ]; then
                echo "${file#"$root"/}: $line  ($dir may not include $target)"
            fi
        done
    done
done > "${TMPDIR:-/tmp}/layers_test.$$" || true
# Folders holding sources that are not a layer would escape the check.
for dir in "$root"/*/; do
    name=$(basename "$dir")
    case " $order bench cmake data docs scripts test tests tools build " in
        *" $name "*) ;;
        *) if ls "$dir"*.cpp >/dev/null 2>&1; then
               echo "folder $name holds sources but is no layer" >> "${TMPDIR:-/tmp}/layers_test.$$"
           fi ;;
    esac
done
if [ -s "${TMPDIR:-/tmp}/layers_test.$$" ]; then
    cat "${TMPDIR:-/tmp}/layers_test.$$"
    rm -f "${TMPDIR:-/tmp}/layers_test.$$"
    echo "layer order (lowest first): $order"
    exit 1
fi
rm -f "${TMPDIR:-/tmp}/layers_test.$$"
[ "$bad" -eq 0 ] || exit 1
[ "$checked" -gt 100 ] || { echo "only $checked files found under $root"; exit 1; }
echo "$checked files include only their own layer and the layers below"
