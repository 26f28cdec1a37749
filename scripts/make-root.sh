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
# The two I/O expanders' register images (256 bytes each; registers 0-2 are
# the input ports).  Inputs read what an idle board reads: the display-
# connector sense lines (A P2.4 on the new family, B P2.2 on the old) are
# pulled up, i.e. not asserted; zero there would force the panel route.
mkdir -p "$root/var/i2c-2"
for image in 0x22:10 0x23:04; do
  file="$root/var/i2c-2/${image%%:*}"
  if [ ! -e "$file" ]; then
    head -c 256 /dev/zero > "$file"
    printf "\x${image##*:}" | dd of="$file" bs=1 seek=2 conv=notrunc status=none
  fi
done
# Module pin 62 (charger present) reads low: no charger attached.
mkdir -p "$root/sys/class/gpio/gpio75"
[ -e "$root/sys/class/gpio/gpio75/value" ] || echo 0 > "$root/sys/class/gpio/gpio75/value"
[ -e "$root/sys/class/gpio/gpio75/direction" ] || echo in > "$root/sys/class/gpio/gpio75/direction"
# The keys (module pins 3 and 4) read high while released (board pull-ups).
for gpio in 74 11; do
  mkdir -p "$root/sys/class/gpio/gpio$gpio"
  [ -e "$root/sys/class/gpio/gpio$gpio/value" ] || echo 1 > "$root/sys/class/gpio/gpio$gpio/value"
done
# ADC channels (microvolts): battery voltage through the multiplexer (a
# higher reading is an emptier battery) and the external-power sense.
mkdir -p "$root/sys/devices/qpnp-vadc-8"
[ -e "$root/sys/devices/qpnp-vadc-8/mpp4_vadc" ] || echo "Result:1500000 Raw:0" > "$root/sys/devices/qpnp-vadc-8/mpp4_vadc"
[ -e "$root/sys/devices/qpnp-vadc-8/mpp6_vadc" ] || echo "Result:0 Raw:0" > "$root/sys/devices/qpnp-vadc-8/mpp6_vadc"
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
# Network interfaces as files ("key=value": ip, mask, mac, up) and the network
# programs' configuration files, which the controller edits line by line.
mkdir -p "$root/var/net"
[ -e "$root/var/net/bridge0" ] || printf 'mac=02:00:00:00:00:01\nip=192.168.225.1\nmask=255.255.255.0\nup=1\n' > "$root/var/net/bridge0"
[ -e "$root/var/net/eth0" ] || printf 'ip=192.168.225.1\nmask=255.255.255.0\nup=1\n' > "$root/var/net/eth0"
[ -e "$root/etc/resolv.conf" ] || : > "$root/etc/resolv.conf"
[ -e "$root/etc/hostapd.conf" ] || for i in $(seq 1 1000); do echo "# hostapd line $i"; done > "$root/etc/hostapd.conf"
[ -e "$root/etc/udhcpd.conf" ] || for i in $(seq 1 10); do echo "# udhcpd line $i"; done > "$root/etc/udhcpd.conf"
[ -e "$root/etc/wpa_supplicant.conf" ] || for i in $(seq 1 8); do echo "# wpa_supplicant line $i"; done > "$root/etc/wpa_supplicant.conf"
