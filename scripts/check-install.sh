#!/usr/bin/env bash
# Checks a staged module tree (cmake --install BUILD --prefix STAGE) holds
# exactly what goes onto the module under /app, in the form the controller
# expects:  check-install.sh STAGE [--arm]
# --arm also requires /app/j6 to be a 32-bit little-endian ARM executable.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stage=${1:?usage: check-install.sh STAGE [--arm]}
arm=${2:-}
app=$stage/app
factory=$top/core/factory/ConfigFile.txt
errors=0
fail() { echo "install tree: $*" >&2; errors=$((errors + 1)); }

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
