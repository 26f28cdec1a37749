// Host names of servers given in commands.
#pragma once

// A text beginning with a digit 1-9 is returned unchanged; otherwise the first
// IPv4 address of a host lookup as dotted text.  Null when the lookup fails.
// The result lives in one buffer per thread, overwritten by the next call.
const char *domain_to_ip(const char *name);
