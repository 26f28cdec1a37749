#!/usr/bin/env bash
# Turns on data for a first look, through the shared memory as the web server
# would (settings by name, then the operations that apply them):
#   TCP1: a TCP server that sends RTCM 3 (the R30 group) to every client
#   TCP2: a TCP server that sends NMEA (GGA, ZDA and RMC once a second)
#   REC2: RINEX 3.02 recording onto the storage card, a new file set every
#         minute (stopping the recording closes the current set at once)
# The settings are saved in the root's configuration file like any other
# change; the factory file is not touched.
# usage: RECEIVER_ROOT=DIR scripts/demo.sh [SHMTOOL]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
shmtool=${1:-$top/build/tools/shmtool}
: "${RECEIVER_ROOT:?set RECEIVER_ROOT to the root of the running controller}"

run() {
  echo "  shmtool $*"
  "$shmtool" "$@" >/dev/null
}

# WorkMode 2: clients receive data as soon as they connect, with no mount request.
run set config TCP1.WorkMode 2 TCP1.Enable 1 TCP1.DS-TYPE R30
run set config TCP2.WorkMode 2 TCP2.Enable 1 TCP2.DS-TYPE NMEA TCP2.DS-NMEA-T 1,1,1 TCP2.DS-NMEA-E 1,1,1
run op save 30
# REC2 records RINEX 3.02 (FileType 2) from its CUSTOM group (RANGECMP once a
# second); RecInterval 0.01 splits the files every minute.
run set config REC2.FileType 2 REC2.RecInterval 0.01 REC2.Enable 1 REC2.DS-TYPE CUSTOM
run op record2 30
run set monitor Rec2UserState 1
# Ask the board for the messages the outputs now select.
run set monitor DSUpdateFlag 1
