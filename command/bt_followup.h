// What the Bluetooth reader does after the command channel interpreted a
// chunk: replies the channel asked for, the connection-information exchange,
// forwarding to the OEM board and the differential output inference.
#pragma once

#include "command/channel_cmd.h"

// `transparent`: the chunk arrived in transparent mode (data link 5) and has
// already gone to the OEM board as it was.
void BT_FollowUp(int result, const ForwardBuffer *forward, bool transparent);
// The connection-information exchange (up to 4 tries); 1 when the message
// was sent, 0 when every try came back short.
int BT_ConnectionExchange();
// Interprets one complete command text from the controller and does what
// the result asks (the Bluetooth link's BT_CommandHandler).
void BT_HandleCommand(const char *text, int length, bool transparent);
// A controller disconnected: the channel forgets its request state.
void BT_ResetChannel();

// The model-features message as this receiver fills it; its length.
int BT_ModelFeatures(uint8_t *out);
