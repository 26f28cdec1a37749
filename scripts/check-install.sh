#!/usr/bin/env bash
# Checks a staged module tree (cmake --install BUILD --prefix STAGE) holds
# exactly what goes onto the module under /app, in the form the controller
# expects:  check-install.sh STAGE [--arm]
# --arm also requires /app/j6 to be a 32-bit little-endian ARM executable that
# needs no more of the module than README.md promises ("Putting it on the
# module"): only the listed C library files and no GLIBC_ symbol version above
# the floor, no C++ runtime.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# check-install.sh --needs FILE checks only what FILE needs against the promise.
stage=${1:?usage: check-install.sh STAGE [--arm] | --needs FILE}
arm=${2:-}
app=$stage/app
factory=$top/core/factory/ConfigFile.txt
errors=0
fail() { echo "install tree: $*" >&2; errors=$((errors + 1)); }

# What the README promises the module must provide.
readme=${RECEIVER_README:-$top/README.md}
floor=$(sed -n 's/^- glibc floor: \([0-9][0-9.]*\).*/\1/p' "$readme" | head -n 1)
allowed=$(sed -n 's/^- needed libraries: //p' "$readme" | head -n 1)
check_needs() {
  local elf=$1 needed lib highest cxx
  if [ -z "$floor" ] || [ -z "$allowed" ]; then
    fail "README.md states no glibc floor or needed libraries"
    return
  fi
  needed=$(LC_ALL=C readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in $needed; do
    case " $allowed " in
      *" $lib "*) ;;
      *) fail "app/j6 needs $lib, which the module is not promised to have" ;;
    esac
  done
  highest=$(LC_ALL=C readelf -V "$elf" | { grep -o 'GLIBC_[0-9][0-9.]*' || true; } | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  if [ -n "$highest" ] && [ "$(printf '%s\n%s\n' "$floor" "$highest" | sort -V | tail -n 1)" != "$floor" ]; then
    fail "app/j6 needs GLIBC_$highest, above the promised floor $floor"
  fi
  cxx=$(LC_ALL=C readelf -V "$elf" | { grep -o 'GLIBCXX_[0-9][0-9.]*\|CXXABI_[0-9][0-9.]*' || true; } | sort -uV | tail -n 1)
  [ -z "$cxx" ] || fail "app/j6 needs the C++ runtime's $cxx"
  echo "app/j6 needs ${needed//$'\n'/ }; highest C library version GLIBC_${highest:-none} (floor $floor)"
}
if [ "$stage" = --needs ]; then
  check_needs "${2:?usage: check-install.sh --needs FILE}"
  [ "$errors" -eq 0 ] || exit 1
  exit 0
fi

want="app/ConfigFile.txt
app/ConfigFileBackup.txt
app/ConfigFileBackup_cp.txt
app/app.sh
app/j6"
have=$(cd "$stage" 2>/dev/null && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
if [ "$have" != "$want" ]; then
  fail "files differ from the module's set"
  diff <(echo "$want") <(echo "$have") >&2 || true
fi

# The controller: an executable ELF file for the module's processor.
if [ -f "$app/j6" ]; then
  [ -x "$app/j6" ] || fail "app/j6 is not executable"
  magic=$(od -An -tx1 -N4 "$app/j6" | tr -d ' \n')
  [ "$magic" = 7f454c46 ] || fail "app/j6 is not an ELF file"
  if [ "$arm" = --arm ]; then
    class=$(od -An -tu1 -j4 -N1 "$app/j6" | tr -d ' ')
    data=$(od -An -tu1 -j5 -N1 "$app/j6" | tr -d ' ')
    machine=$(od -An -tu2 -j18 -N2 --endian=little "$app/j6" | tr -d ' ')
    [ "$class" = 1 ] && [ "$data" = 1 ] && [ "$machine" = 40 ] ||
      fail "app/j6 is not a 32-bit little-endian ARM executable (class $class, data $data, machine $machine)"
    check_needs "$app/j6"
  fi
fi

# The start script: lines 7 and 8 are the ones the controller rewrites.
if [ -f "$app/app.sh" ]; then
  [ -x "$app/app.sh" ] || fail "app/app.sh is not executable"
  [ "$(sed -n 1p "$app/app.sh")" = "#!/bin/sh" ] || fail "app/app.sh does not start with #!/bin/sh"
  [ "$(sed -n 7p "$app/app.sh")" = "export TZ=CST-8" ] || fail "app/app.sh line 7 is not the time zone"
  [ "$(sed -n 8p "$app/app.sh")" = "/app/j6 &" ] || fail "app/app.sh line 8 does not start /app/j6"
  ! grep -q $'\r' "$app/app.sh" || fail "app/app.sh has CR line ends"
fi

# The active configuration file and the two backups the start-up check uses:
# each the factory file, 307 lines ending in CR LF.
for name in ConfigFile.txt ConfigFileBackup.txt ConfigFileBackup_cp.txt; do
  f=$app/$name
  [ -f "$f" ] || continue
  cmp -s "$f" "$factory" || fail "app/$name is not the factory configuration file"
  [ "$(wc -l < "$f")" = 307 ] || fail "app/$name does not have 307 lines"
  [ "$(grep -c $'\r$' "$f")" = 307 ] || fail "app/$name lines do not end in CR LF"
  [ "$(stat -c %a "$f")" = 644 ] || fail "app/$name does not have mode 644"
done

if [ "$errors" -ne 0 ]; then
  echo "install tree $stage: $errors problem(s)" >&2
  exit 1
fi
echo "install tree $stage: complete"
