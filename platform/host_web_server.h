// Host platform: the root's own web server (lighttpd with the root's
// /etc/lighttpd.conf), so that the controller's web-server restart works on
// a PC.  Only the server whose PID the root's pid file names is ever stopped.
#pragma once

#include <string>
#include <vector>

// Handles "kill PID" and "/usr/sbin/lighttpd -f CONFIG".  Returns true when
// the words were one of these, with a wait status in *status.
bool HostWebServer_Run(const std::vector<std::string> &words, int *status);
