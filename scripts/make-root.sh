#!/usr/bin/env bash
# Lays out a host root for the controller: factory configuration files, the
# storage card folder, device files and log folder.  Existing files are kept.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=$1
mkdir -p "$root/app" "$root/mnt/mmc/mmcblk0" "$root/dev" "$root/var/log" "$root/usrdata" \
         "$root/sys/class/gpio" "$root/home/root/fdisk" "$root/etc" "$root/usr/lib" "$root/usr/bin" "$root/WEBSERVER"
for f in ConfigFile.txt ConfigFileBackup.txt ConfigFileBackup_cp.txt; do
  [ -e "$root/app/$f" ] || cp "$top/core/factory/ConfigFile.txt" "$root/app/$f"
done
[ -e "$root/dev/i2c-2" ] || : > "$root/dev/i2c-2"
# Module pin 62 (charger present) reads low: no charger attached.
mkdir -p "$root/sys/class/gpio/gpio75"
[ -e "$root/sys/class/gpio/gpio75/value" ] || echo 0 > "$root/sys/class/gpio/gpio75/value"
[ -e "$root/sys/class/gpio/gpio75/direction" ] || echo in > "$root/sys/class/gpio/gpio75/direction"
# The keys (module pins 3 and 4) read high while released (board pull-ups).
for gpio in 74 11; do
  mkdir -p "$root/sys/class/gpio/gpio$gpio"
  [ -e "$root/sys/class/gpio/gpio$gpio/value" ] || echo 1 > "$root/sys/class/gpio/gpio$gpio/value"
done
# Modem services: identity, SIM, signal ("RSSI TECHNOLOGY") and what the network grants a data call.
mkdir -p "$root/var/modem"
[ -e "$root/var/modem/imei" ] || echo 867698040000001 > "$root/var/modem/imei"
[ -e "$root/var/modem/firmware" ] || echo EC20CEHCR06A03M1G > "$root/var/modem/firmware"
[ -e "$root/var/modem/model" ] || echo EC20F > "$root/var/modem/model"
[ -e "$root/var/modem/iccid" ] || echo 89860000000000000001 > "$root/var/modem/iccid"
[ -e "$root/var/modem/sim" ] || echo ready > "$root/var/modem/sim"
[ -e "$root/var/modem/signal" ] || echo "-71 4" > "$root/var/modem/signal"
[ -e "$root/var/modem/datacall" ] ||
  printf 'result=ok\nipv4=10.64.0.2\ngateway=10.64.0.1\ndns1=10.64.0.1\n' > "$root/var/modem/datacall"
