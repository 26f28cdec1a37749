// The recorded OEM binary stream the board replays: its frames grouped into
// one-second epochs (logs sent once per epoch) and sets (logs such as
// ephemerides that come as a group of frames), plus what the synthesized logs
// need from it: the position of each epoch and the satellites tracked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimFrameRef {
    uint32_t offset;  // into the recording
    uint32_t length;  // header + body + CRC
};

// Satellite systems as the tracking status word numbers them.
enum SimSystem { SIM_GPS = 0, SIM_GLONASS = 1, SIM_SBAS = 2, SIM_GALILEO = 3, SIM_BEIDOU = 4, SIM_QZSS = 5 };

struct SimSatellite {
    int prn;      // as in the range log (GLONASS: slot + 37)
    int system;   // SimSystem
    int cn0[2];   // dB-Hz on L1 and L2, 0 when not tracked
    double lock_s;
    double pseudorange;  // L1, metres
    double adr;          // L1 carrier phase, cycles
    double elevation = -1, azimuth = 0;  // degrees; elevation -1 when unknown
};

// The fields of a position log body (offsets of the published BESTPOS).
struct SimPosition {
    bool valid;
    uint32_t sol_status, pos_type;
    double lat, lon, hgt;
    float undulation;
    uint32_t datum;
    float lat_sd, lon_sd, hgt_sd;
    char station[5];
    float diff_age, sol_age;
    uint8_t svs, soln_svs, soln_l1, soln_multi, reserved, ext_status, galbds_mask, gpsglo_mask;
};

struct SimEpoch {
    int64_t gps_ms;
    std::vector<std::pair<int, SimFrameRef>> frames;  // message ID, frame
    SimPosition position;
    std::vector<SimSatellite> satellites;
};

struct SimRecording {
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<SimEpoch> epochs;
    std::vector<std::pair<int, std::vector<SimFrameRef>>> sets;  // message ID, its frames in order
    int frames_total = 0;
    int frames_skipped = 0;  // cut or without a time
};

extern SimRecording g_recording;

// Loads and indexes the recording; negative when it cannot be read or holds
// no usable epoch.
int SimRec_Load(const std::string &path);
// Epoch to replay at a GPS time: the recording loops once per its length.
const SimEpoch &SimRec_EpochAt(int64_t gps_ms, int64_t start_gps_ms);
// Completed passes through the recording at a GPS time.
int64_t SimRec_LoopAt(int64_t gps_ms, int64_t start_gps_ms);
// The frame of a once-per-epoch log at an epoch (the latest epoch that has
// one); nullptr when the log is not in the recording as such.
const SimFrameRef *SimRec_EpochFrame(const SimEpoch &epoch, int id);
// The frames of a log sent as a set; nullptr when there are none.
const std::vector<SimFrameRef> *SimRec_Set(int id);
bool SimRec_HasLog(int id);
// The position of the first epoch, for the start of the clock.
int64_t SimRec_FirstTime();
