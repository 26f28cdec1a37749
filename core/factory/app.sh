#!/bin/sh
# Start script of the receiver controller (/app/app.sh), run once at boot.
# The controller rewrites lines 7 and 8 in place ("update time" command):
# keep the time zone on line 7 and the start of /app/j6 on line 8.
cd /app
chmod a+x /app/j6
export TZ=CST-8
/app/j6 &
