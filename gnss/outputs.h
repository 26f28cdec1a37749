// Where the GNSS layer hands what the board sends to the layers above it:
// the controller links, the network outputs, the record users and the
// inertial link.  Those layers are above this one, so they fill the table at
// start-up (app/wiring.cpp); an empty entry takes nothing.
#pragma once

#include <cstdint>

#include "gnss/oem_msg.h"

constexpr int BT_VERSIONB_SIZE = 150;
constexpr int BT_VERSIONA_SIZE = 251;
// What of them goes to the controller.
constexpr int BT_VERSIONB_REPLY = 146;
constexpr int BT_VERSIONA_REPLY = 250;

// The OEM board's version logs as rewritten for the controller: the binary
// version log (receiver serial number in place of the board's) and the ASCII
// version log.  Written by the GNSS handler thread, read by the controller
// links.
extern uint8_t BT_VersionBMsg[BT_VERSIONB_SIZE];
extern char BT_VersionAMsg[BT_VERSIONA_SIZE];

struct GnssOutputs {
    int (*bluetooth_send)(const void *data, int length);  // SendMsg2BT
    int (*bluetooth_connected)();                         // BT_ControllerConnected
    int (*otg_send)(const void *data, int length);        // SendMsg2Otg
    int (*otg_connected)();                               // Otg_HostConnected
    // A decoded message or an NMEA sentence (the other null) for the network outputs.
    int (*network)(const DecodedOEMMsg *msg, const NMEASentence *sentence);
    int (*record)(const DecodedOEMMsg *msg);              // the record users
    // One frame for the inertial library; nothing while it is not ready.
    void (*inertial)(const uint8_t *frame, uint32_t length);
    void (*stop_ntrip_client)();
    void (*stop_ntrip_server)();
};
extern GnssOutputs GnssOut;

// To the connected controller: the OTG host when there is one, else Bluetooth.
int Gnss_SendToController(const void *data, int length);
// A controller is connected over Bluetooth.
int Gnss_BluetoothConnected();
