// RINEX observation writer: compressed range messages (RANGECMP, ID 140)
// decoded into pseudorange, carrier phase, Doppler, C/No and lock time per
// satellite and band, checked, and staged as RINEX 2.10 or 3.02 epochs with
// the observation header in front of the first one of each file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/rinex_common.h"

constexpr int OEM_MSG_RANGECMP = 140;
constexpr int OEM_MSG_RANGE_631 = 631;
constexpr double ADR_ROLLOVER_CYCLES = 8388608.0;

// Entry for observation messages (IDs 140 and 631): 1 when handled (an epoch
// may have been staged in the observation file's TmpBuf), 0 when rejected.
int bProcessEpoch(const uint8_t *frame, size_t length, RecordConfig *rec);

// Decodes the body of a range message into `epoch`; 1 on success, 0 when the
// message is out of bounds.
int DecodeNovatelRange(const uint8_t *frame, size_t length, CEpoch *epoch);

// Band (0..2) of a satellite system (tracking-status bits 16-18) and signal
// type (bits 21-25); -1 when the signal is not recorded.
int Rinex_BandOfSignal(int system, int signalType);
// Carrier wavelength in metres of a recording satellite number and band; 0
// when the satellite gets no phase.
double Rinex_Wavelength(int satNumber, int band);

// Finds or allocates the slot of `satNumber` in `epoch` and the band of the
// observation; 1 when both are valid.
int bFindObsIndex(CEpoch *epoch, int satNumber, uint32_t trackingStatus, int *satIndex, int *band);

// Clears the observation store's values of the current epoch.
void InitObsData(CObsFile *obsFile);
// Clears the whole observation store (new file set).
void CObsFile_Init(CObsFile *obsFile);

// Plausibility filter over the store; 0 rejects the epoch.
int ObsFile_bCheckObsData(double time, CObsFile *obsFile);

// Week resolution, then WriteOneEpoch.  Returns the satellites written (0
// when nothing was written), -1 when the epoch could not be staged.
int OutEpoch(double time, RecordConfig *rec);
int WriteOneEpoch(double time, int week, RecordConfig *rec);

// Observation headers for the first epoch at (week, time).
void OutEpochHeaderV2(double time, int week, const RinexHeadPara &head, double antennaHeight, RinexText *text);
void OutEpochHeaderV3(double time, int week, const RinexHeadPara &head, double antennaHeight, uint32_t systemMask,
                      const char *dateText, RinexText *text,
                      const uint8_t *l2Signal = nullptr);

// Gathers the satellites to write into obsFile->Current and formats the
// epoch record; the number of satellites written.
int bWriteOneEpochOfObsV2(CObsFile *obsFile, RinexText *text, double time, int week);
int bWriteOneEpochOfObsV3(CObsFile *obsFile, RinexText *text, double time, int week);
void WriteBufferInRinexFormatV2(CObsFile *obsFile, RinexText *text);
void WriteBufferInRinexFormatV3(CObsFile *obsFile, RinexText *text);

// Loss-of-lock indicator of band `band` of the satellite at `satIndex` of
// `current`, against the same satellite in `previous`: '4', or '5' for a
// possible slip.
char cCheckCycleSlip(int satIndex, int band, const CRinexEpoch *previous, const CRinexEpoch *current);
// Signal-strength character of a C/No in dB-Hz.
char cSingleStrength(int cno);

// One 16-character observation field: a value, a phase with loss-of-lock and
// strength characters, a value with a strength character.  Values below
// 1e-20 in magnitude are 16 blanks.
void PrintStringInRinexFormat_LD(RinexText *text, double value);
void PrintStringInRinexFormat_LDLS(RinexText *text, double value, char lli, char strength);
