#!/usr/bin/env bash
# Lays out the browser console in a host root the way the module holds its web
# server: pages and CGI programs in /WEBSERVER/www, the server's configuration
# in /etc/lighttpd.conf.  The controller's "restart the web server" request
# runs "/usr/sbin/lighttpd -f /etc/lighttpd.conf", which a host run resolves
# to this root's file.
#   scripts/console-root.sh ROOT PORT [BUILD_DIR]   (BUILD_DIR: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=$1
port=$2
build=${3:-$top/build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
case "$port" in ''|*[!0-9]*) echo "console-root.sh: the port must be a number" >&2; exit 2 ;; esac
case "$root" in *'"'*|*'\'*) echo "console-root.sh: the root's path may not hold quotes or backslashes" >&2; exit 2 ;; esac
www=$root/WEBSERVER/www
mkdir -p "$www/cgi-bin" "$root/etc" "$root/var/run" "$root/var/log" "$root/var/tmp"
for cgi in status settings download; do
  cp "$build/tools/console/$cgi.cgi" "$www/cgi-bin/$cgi.cgi.new"
  mv -f "$www/cgi-bin/$cgi.cgi.new" "$www/cgi-bin/$cgi.cgi"
done
cat >"$root/etc/lighttpd.conf" <<CONF
# The receiver's web server in the host root $root
server.document-root = "$www"
server.port = $port
server.bind = "127.0.0.1"
server.pid-file = "$root/var/run/lighttpd.pid"
server.errorlog = "$root/var/log/lighttpd.log"
server.upload-dirs = ( "$root/var/tmp" )
server.modules = ( "mod_setenv", "mod_rewrite", "mod_cgi" )
index-file.names = ( "index.html" )
# The address alone is the status page itself (not a page that forwards to it).
url.rewrite-once = ( "^/(\\?.*)?\$" => "/cgi-bin/status.cgi\$1" )
mimetype.assign = ( ".html" => "text/html; charset=utf-8", ".css" => "text/css", ".png" => "image/png",
                    ".svg" => "image/svg+xml" )
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ( ".cgi" => "" )
}
# The CGI programs find this receiver's segments through its root.
setenv.set-environment = ( "RECEIVER_ROOT" => "$root" )
CONF
