// The radio operation: the UHF radio's settings applied to the radio, the
// board's outputs and the work mode.
#pragma once

void Radio_RegisterOperations();
