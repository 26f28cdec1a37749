// The operations on recording: the two record channels, the card.
#pragma once

void Record_RegisterOperations();
