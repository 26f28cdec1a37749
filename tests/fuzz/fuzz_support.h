// A private host root with the three shared-memory segments, for the
// decoders the fuzzed code reaches; removed when the fuzzer exits.
#pragma once

void FuzzSetUpSegments();
