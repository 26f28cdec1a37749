#!/usr/bin/env bash
# Lays out a host root for the controller: factory configuration files, the
# storage card folder, device files and log folder.  Existing files are kept.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=$1
mkdir -p "$root/app" "$root/mnt/mmc/mmcblk0" "$root/dev" "$root/var/log" "$root/usrdata" \
         "$root/sys/class/gpio" "$root/home/root/fdisk" "$root/etc"
for f in ConfigFile.txt ConfigFileBackup.txt ConfigFileBackup_cp.txt; do
  [ -e "$root/app/$f" ] || cp "$top/core/factory/ConfigFile.txt" "$root/app/$f"
done
[ -e "$root/dev/i2c-2" ] || : > "$root/dev/i2c-2"
# Module pin 62 (charger present) reads low: no charger attached.
mkdir -p "$root/sys/class/gpio/gpio75"
[ -e "$root/sys/class/gpio/gpio75/value" ] || echo 0 > "$root/sys/class/gpio/gpio75/value"
[ -e "$root/sys/class/gpio/gpio75/direction" ] || echo in > "$root/sys/class/gpio/gpio75/direction"
