#!/usr/bin/env bash
# Stages the module tree and checks that the controller needs no more of the
# module than README.md promises: only the C library's own files and no symbol
# version above the stated glibc floor.  Then checks that the check refuses a
# program that needs the C++ runtime and a promise below what j6 needs.
#   module_elf_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
top=$(cd "$(dirname "$0")/.." && pwd)
check=$top/scripts/check-install.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/module-elf.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/stage" --strip >/dev/null
j6=$work/stage/app/j6
"$check" --needs "$j6"

refuse() {  # refuse WHAT [ENV=VALUE] FILE: the check must fail
  local what=$1
  shift
  if env "$@" >/dev/null 2>&1; then
    echo "the check accepted $what" >&2
    exit 1
  fi
}
# A C++ program of the build machine: libstdc++ and GLIBCXX_ versions.
refuse "a program that needs libstdc++" "$check" --needs "$(command -v cmake)"
# A promise below what j6 asks for.
sed 's/^- glibc floor: .*/- glibc floor: 2.0/' "$top/README.md" > "$work/README.md"
refuse "a floor below j6's symbol versions" RECEIVER_README="$work/README.md" "$check" --needs "$j6"
# A promise without librt: j6 must not need what is not listed.
needed=$(LC_ALL=C readelf -d "$j6" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | head -n 1)
sed "s/^\(- needed libraries: .*\)\b$needed\b/\1/" "$top/README.md" > "$work/README.md"
refuse "a library that the README does not list ($needed)" RECEIVER_README="$work/README.md" "$check" --needs "$j6"
echo "module binary checks passed"
