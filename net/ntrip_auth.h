// Base64 (standard alphabet, "=" padding) of "user:password" for the NTRIP
// Authorization line and the caster credentials.
#pragma once

// Writes at most size - 1 characters and a terminating NUL when there is
// room; returns the number of characters the full encoding needs.
int encode(char *destination, int size, const char *user, const char *password);
