// USB hot-plug notifications.  On the module: the kernel's object-event
// netlink socket (protocol 15, group 1).  On a PC: a datagram socket at
// "/var/run/usb-events" under the root; each datagram is one event text, for
// example sent with
//   printf 'change@/devices/virtual/android_usb/android0' |
//       socat -u - UNIX-SENDTO:$RECEIVER_ROOT/var/run/usb-events
#pragma once

#include <string>

// The descriptor to wait on, or -1 ("error getting socket: %s" / "bind
// failed: %s" logged).
int init_hotplug_sock();
// Where a host run receives its events ("" on the module).
std::string UsbEvent_HostPath();
