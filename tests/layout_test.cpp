// Every byte layout shared with the web server (configuration record, the
// three segments and their item tables, data-stream entries, status records)
// and the binary frame header, printed as one table and compared with the
// committed tests/layout_expected.txt.  The suite runs on the PC (x86-64) and
// under emulation for the module (armhf), so a layout that differs between
// the two fails on the one that differs.
#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/config_record.h"
#include "core/share_memory.h"
#include "core/ds_config.h"
#include "gnss/ds_sample.h"
#include "gnss/oem_msg.h"
#include "gnss/status_decoders.h"
#include "record/rinex_common.h"
#include "tests/test_support.h"

namespace {

// One row of the layout table, printed as "name offset size". Rows for a whole type or a constant
// use offset 0 and carry the size alone.
struct Line {
    std::string name;
    size_t offset;
    size_t size;
};

// L_TYPE turns the type's spelling into the row name. L_FIELD joins the two spellings into names
// such as "ConfigRecord.Rec[1]". It takes the size through std::declval inside sizeof, so no
// object is built. A row for Rec[0] and one for Rec[1] together show the element stride.
#define L_TYPE(T) Line{#T, 0, sizeof(T)}
#define L_FIELD(T, m) Line{#T "." #m, offsetof(T, m), sizeof(std::declval<T &>().m)}

// Rows for the configuration record and for each block type it nests, in one fixed order. The
// expected file is compared by position, so inserting, removing or reordering a row here shifts
// every later row and needs the committed table changed to match.
std::vector<Line> RecordLayout()
{
    return {
        L_TYPE(ConfigRecord),
        L_FIELD(ConfigRecord, SerialNumber),
        L_FIELD(ConfigRecord, HWVersion),
        L_FIELD(ConfigRecord, SWVersion),
        L_FIELD(ConfigRecord, OEMVersion),
        L_FIELD(ConfigRecord, Version4),
        L_FIELD(ConfigRecord, Version5),
        L_FIELD(ConfigRecord, RadioVersion),
        L_FIELD(ConfigRecord, DisplayVersion),
        L_FIELD(ConfigRecord, SWDate),
        L_FIELD(ConfigRecord, MAC),
        L_FIELD(ConfigRecord, IP),
        L_FIELD(ConfigRecord, NetMask),
        L_FIELD(ConfigRecord, Gateway),
        L_FIELD(ConfigRecord, DNS1),
        L_FIELD(ConfigRecord, DNS2),
        L_FIELD(ConfigRecord, HttpPort),
        L_FIELD(ConfigRecord, FtpPort),
        L_FIELD(ConfigRecord, DeviceName),
        L_FIELD(ConfigRecord, AutoGetIP),
        L_FIELD(ConfigRecord, StationID),
        L_FIELD(ConfigRecord, WorkSpeed),
        L_FIELD(ConfigRecord, WorkMode),
        L_FIELD(ConfigRecord, DataLink),
        L_FIELD(ConfigRecord, PPS),
        L_FIELD(ConfigRecord, Event),
        L_FIELD(ConfigRecord, SpareWord),
        L_FIELD(ConfigRecord, MaskAngle),
        L_FIELD(ConfigRecord, MoothFun),
        L_FIELD(ConfigRecord, GPSEnable),
        L_FIELD(ConfigRecord, BDEnable),
        L_FIELD(ConfigRecord, GLOEnable),
        L_FIELD(ConfigRecord, GALEnable),
        L_FIELD(ConfigRecord, DataCall),
        L_FIELD(ConfigRecord, Station),
        L_FIELD(ConfigRecord, ObserverName),
        L_FIELD(ConfigRecord, AgencyName),
        L_FIELD(ConfigRecord, Antenna),
        L_FIELD(ConfigRecord, Rec[0]),
        L_FIELD(ConfigRecord, Rec[1]),
        L_FIELD(ConfigRecord, COM[0]),
        L_FIELD(ConfigRecord, COM[1]),
        L_FIELD(ConfigRecord, TCP[0]),
        L_FIELD(ConfigRecord, TCP[1]),
        L_FIELD(ConfigRecord, NtripClient),
        L_FIELD(ConfigRecord, NtripServer),
        L_FIELD(ConfigRecord, SystemDS),
        L_FIELD(ConfigRecord, FtpPush[0]),
        L_FIELD(ConfigRecord, FtpPush[1]),
        L_FIELD(ConfigRecord, Mail),
        L_FIELD(ConfigRecord, Uart2ChannelSelect),
        L_FIELD(ConfigRecord, Radio_Enable),
        L_FIELD(ConfigRecord, GNSS_Enable),
        L_FIELD(ConfigRecord, Wlan),
        L_FIELD(ConfigRecord, Radio),
        L_FIELD(ConfigRecord, BT_SW),
        L_FIELD(ConfigRecord, BT_NAME),
        L_FIELD(ConfigRecord, BT_MAC),
        L_FIELD(ConfigRecord, InsRTKSW),
        L_FIELD(ConfigRecord, InsRTKRod),
        L_FIELD(ConfigRecord, Update),
        L_FIELD(ConfigRecord, Relay_mode),
        L_FIELD(ConfigRecord, FreeBlock),

        L_TYPE(DataCallBlock),
        L_FIELD(DataCallBlock, APN),
        L_FIELD(DataCallBlock, UserName),
        L_FIELD(DataCallBlock, Password),
        L_FIELD(DataCallBlock, Enable),

        L_TYPE(BasePosition),
        L_FIELD(BasePosition, Longitude),
        L_FIELD(BasePosition, LongitudeHemisphere),
        L_FIELD(BasePosition, Latitude),
        L_FIELD(BasePosition, LatitudeHemisphere),
        L_FIELD(BasePosition, Height),
        L_FIELD(BasePosition, State),

        L_TYPE(AntennaBlock),
        L_FIELD(AntennaBlock, RinexName),
        L_FIELD(AntennaBlock, Type),
        L_FIELD(AntennaBlock, High),
        L_FIELD(AntennaBlock, MeasurementType),

        L_TYPE(RecordChannelBlock),
        L_FIELD(RecordChannelBlock, RecFolderName),
        L_FIELD(RecordChannelBlock, FileType),
        L_FIELD(RecordChannelBlock, RecMode),
        L_FIELD(RecordChannelBlock, RecInterval),
        L_FIELD(RecordChannelBlock, RecMaxSpace),
        L_FIELD(RecordChannelBlock, RecFreeSpace),
        L_FIELD(RecordChannelBlock, RecCircular),
        L_FIELD(RecordChannelBlock, DS),

        L_TYPE(SerialPortBlock),
        L_FIELD(SerialPortBlock, Baudrate),
        L_FIELD(SerialPortBlock, Verify),
        L_FIELD(SerialPortBlock, DS),

        L_TYPE(TCPLinkBlock),
        L_FIELD(TCPLinkBlock, WorkMode),
        L_FIELD(TCPLinkBlock, LocalPort),
        L_FIELD(TCPLinkBlock, ServerIP),
        L_FIELD(TCPLinkBlock, ServerPort),
        L_FIELD(TCPLinkBlock, DS),

        L_TYPE(NtripClientBlock),
        L_FIELD(NtripClientBlock, Enable),
        L_FIELD(NtripClientBlock, CasterIP),
        L_FIELD(NtripClientBlock, CasterPort),
        L_FIELD(NtripClientBlock, User),
        L_FIELD(NtripClientBlock, Password),
        L_FIELD(NtripClientBlock, MountPoint),

        L_TYPE(NtripServerBlock),
        L_FIELD(NtripServerBlock, Enable),
        L_FIELD(NtripServerBlock, CasterIP),
        L_FIELD(NtripServerBlock, CasterPort),
        L_FIELD(NtripServerBlock, User),
        L_FIELD(NtripServerBlock, Password),
        L_FIELD(NtripServerBlock, MountPoint),
        L_FIELD(NtripServerBlock, DS),

        L_TYPE(FtpPushBlock),
        L_FIELD(FtpPushBlock, Enable),
        L_FIELD(FtpPushBlock, ServerIP),
        L_FIELD(FtpPushBlock, ServerPort),
        L_FIELD(FtpPushBlock, UsrName),
        L_FIELD(FtpPushBlock, Password),
        L_FIELD(FtpPushBlock, RemotePath),
        L_FIELD(FtpPushBlock, LocalPath),
        L_FIELD(FtpPushBlock, RecID),
        L_FIELD(FtpPushBlock, RecDevice),

        L_TYPE(MailServiceBlock),
        L_FIELD(MailServiceBlock, Enable),
        L_FIELD(MailServiceBlock, MailServer),
        L_FIELD(MailServiceBlock, ServerPort),
        L_FIELD(MailServiceBlock, MailFrom),
        L_FIELD(MailServiceBlock, MailPwd),
        L_FIELD(MailServiceBlock, Mail2Usr1),
        L_FIELD(MailServiceBlock, Mail2Usr2),
        L_FIELD(MailServiceBlock, Mail2Usr3),
        L_FIELD(MailServiceBlock, MailContent),

        L_TYPE(WlanBlock),
        L_FIELD(WlanBlock, Enable),
        L_FIELD(WlanBlock, Mode),
        L_FIELD(WlanBlock, APSSID),
        L_FIELD(WlanBlock, APPassword),
        L_FIELD(WlanBlock, STASSID),
        L_FIELD(WlanBlock, KeyType),
        L_FIELD(WlanBlock, STAPassword),
        L_FIELD(WlanBlock, APIP),

        L_TYPE(RadioBlock),
        L_FIELD(RadioBlock, Frequency),
        L_FIELD(RadioBlock, Enable),
        L_FIELD(RadioBlock, Workmode),
        L_FIELD(RadioBlock, Protocol),
        L_FIELD(RadioBlock, Power),
        L_FIELD(RadioBlock, DS),

        L_TYPE(BluetoothBlock),
        L_FIELD(BluetoothBlock, SW),
        L_FIELD(BluetoothBlock, Name),
        L_FIELD(BluetoothBlock, MAC),
    };
}

// Rows for the data-stream message entry, the shared header and the three configurations that
// start with that header. The sample-control record closes the list; its rows follow the same
// positional rule as the record rows.
std::vector<Line> DataStreamLayout()
{
    return {
        L_TYPE(DSMsgEntry),
        L_FIELD(DSMsgEntry, MsgID),
        L_FIELD(DSMsgEntry, Interval),
        L_FIELD(DSMsgEntry, SampleTime),
        L_FIELD(DSMsgEntry, Enable),

        L_TYPE(DSConfigHeader),
        L_FIELD(DSConfigHeader, Enable),
        L_FIELD(DSConfigHeader, Type),

        L_TYPE(DSConfigFull),
        L_FIELD(DSConfigFull, hdr),
        L_FIELD(DSConfigFull, NMEA),
        L_FIELD(DSConfigFull, EPH),
        L_FIELD(DSConfigFull, R23),
        L_FIELD(DSConfigFull, R30),
        L_FIELD(DSConfigFull, R32),
        L_FIELD(DSConfigFull, CMR),
        L_FIELD(DSConfigFull, BINEX),
        L_FIELD(DSConfigFull, QX),
        L_FIELD(DSConfigFull, WEATHER),
        L_FIELD(DSConfigFull, CUSTOM),

        L_TYPE(DSConfigDiff),
        L_FIELD(DSConfigDiff, hdr),
        L_FIELD(DSConfigDiff, R23),
        L_FIELD(DSConfigDiff, R30),
        L_FIELD(DSConfigDiff, R32),
        L_FIELD(DSConfigDiff, CMR),
        L_FIELD(DSConfigDiff, CUSTOM),

        L_TYPE(DSConfigRecord),
        L_FIELD(DSConfigRecord, hdr),
        L_FIELD(DSConfigRecord, EPH),
        L_FIELD(DSConfigRecord, CUSTOM),

        L_TYPE(MsgSampleCtrlInfo),
        L_FIELD(MsgSampleCtrlInfo, MsgID),
        L_FIELD(MsgSampleCtrlInfo, Interval),
        L_FIELD(MsgSampleCtrlInfo, Count),
    };
}

// Rows for the decoded status records and the decoded OEM message. These names are lower-case
// member names and are recorded exactly as spelled.
std::vector<Line> GNSSInfoLayout()
{
    return {
        L_TYPE(GGAInfo),
        L_FIELD(GGAInfo, utc),
        L_FIELD(GGAInfo, latitude),
        L_FIELD(GGAInfo, lat_hemisphere),
        L_FIELD(GGAInfo, longitude),
        L_FIELD(GGAInfo, lon_hemisphere),
        L_FIELD(GGAInfo, quality),
        L_FIELD(GGAInfo, satellites),
        L_FIELD(GGAInfo, hdop),
        L_FIELD(GGAInfo, altitude),
        L_FIELD(GGAInfo, altitude_unit),
        L_FIELD(GGAInfo, geoid_separation),
        L_FIELD(GGAInfo, geoid_unit),
        L_FIELD(GGAInfo, age),
        L_FIELD(GGAInfo, station),

        L_TYPE(ZDAInfo),
        L_FIELD(ZDAInfo, utc),
        L_FIELD(ZDAInfo, day),
        L_FIELD(ZDAInfo, month),
        L_FIELD(ZDAInfo, year),
        L_FIELD(ZDAInfo, valid),

        L_TYPE(ReceiverStatus),
        L_FIELD(ReceiverStatus, week),
        L_FIELD(ReceiverStatus, milliseconds),
        L_FIELD(ReceiverStatus, block),
        L_FIELD(ReceiverStatus, satellite),

        L_TYPE(DecodedOEMMsg),
        L_FIELD(DecodedOEMMsg, header_byte9),
        L_FIELD(DecodedOEMMsg, sub_type),
        L_FIELD(DecodedOEMMsg, msg_id),
        L_FIELD(DecodedOEMMsg, body_length),
        L_FIELD(DecodedOEMMsg, work),
        L_FIELD(DecodedOEMMsg, frame_length),
        L_FIELD(DecodedOEMMsg, complete),
        L_FIELD(DecodedOEMMsg, frame),
        L_FIELD(DecodedOEMMsg, count),
        L_FIELD(DecodedOEMMsg, time_tag),
        L_FIELD(DecodedOEMMsg, ready),
    };
}

#undef L_TYPE
#undef L_FIELD

// Rows for the segment sizes (offset 0), the two one-byte operation cells of the monitor segment,
// and every item the accessors resolve.
std::vector<Line> SegmentLayout()
{
    std::vector<Line> lines = {
        {"segment.config", 0, static_cast<size_t>(CONFIG_RECORD_SIZE)},
        {"segment.monitor", 0, static_cast<size_t>(MONITOR_SHM_SIZE)},
        {"segment.gnss", 0, static_cast<size_t>(GNSS_SHM_SIZE)},
        {"monitor.operate-code", static_cast<size_t>(MONITOR_OPERATE_CODE_OFFSET), 1},
        {"monitor.operate-state", static_cast<size_t>(MONITOR_OPERATE_STATE_OFFSET), 1},
    };
    // Every item number the accessors take, plus a few past the ends: the
    // numbers that do nothing must stay that way.
    for (int item = -1; item <= 64; ++item) {
        // A size of 0 means the number names no item, so no row is written. Item -1 and numbers
        // past the last item must keep producing nothing; a new non-zero answer would add a row
        // and fail the comparison.
        ShareMemoryItem where = ConfigItemLayout(item);
        if (where.size != 0)
            lines.push_back({"config-item." + std::to_string(item), static_cast<size_t>(where.offset),
                             static_cast<size_t>(where.size)});
    }
    for (int item = -1; item <= 64; ++item) {
        // Starts at 0 so an item whose accessor leaves the flag unwritten still prints a fixed
        // value. The flag is part of the row name, so a change of access mode alone shows up as a
        // differing line.
        int access = 0;
        ShareMemoryItem where = MonitorItemLayout(item, &access);
        if (where.size != 0)
            lines.push_back({"monitor-item." + std::to_string(item) + ".access" + std::to_string(access),
                             static_cast<size_t>(where.offset), static_cast<size_t>(where.size)});
    }
    // The GNSS table is probed over a shorter range, -1 to 16, than the other two tables, which
    // run to 64.
    for (int item = -1; item <= 16; ++item) {
        ShareMemoryItem where = GNSSInfoItemLayout(item);
        if (where.size != 0)
            lines.push_back({"gnss-item." + std::to_string(item), static_cast<size_t>(where.offset),
                             static_cast<size_t>(where.size)});
    }
    // Returns the constant rows first and then the item rows in ascending item order, config
    // items, then monitor, then GNSS.
    return lines;
}

// Where a little-endian field read from a probe header sits: byte i of the
// probe holds the value i, so a field of `width` bytes read from offset k is
// k, k+1, ... from its low byte up.  A field that is not read as consecutive
// little-endian bytes shows as a bad offset.
Line ProbeField(const char *name, uint32_t value, size_t width)
{
    // Worked case: 0x0504 with width 2 gives first = 4. Byte 1 is 5, which equals 4 + 1, so the
    // field sits at offset 4. With 0x0405, first = 5 and byte 1 is 4 rather than 6, so the result
    // is 9999.
    size_t first = value & 0xFF;
    // With width 1 the loop does not run and the low byte alone is the offset.
    for (size_t i = 1; i < width; ++i)
        if (((value >> (8 * i)) & 0xFF) != first + i)
            return {name, 9999, width};
    return {name, first, width};
}

// Rows for the frame-length constants, then rows for where the parser reads each header field.
// These come from parsing a probe frame whose header bytes give away their own positions.
std::vector<Line> FrameHeaderLayout()
{
    std::vector<Line> lines = {
        {"oem-frame.header", 0, static_cast<size_t>(OEM_BINARY_HEADER)},
        {"oem-frame.header-and-crc", 0, static_cast<size_t>(OEM_BINARY_OVERHEAD)},
        {"oem-frame.record-header", 0, static_cast<size_t>(OEM_HEADER_LENGTH)},
        {"oem-frame.record-max-body", 0, static_cast<size_t>(OEM_MAX_MESSAGE_LENGTH)},
        {"oem-frame.max-frame", 0, static_cast<size_t>(OEM_BINARY_MAX_FRAME)},
    };
    // The probe's body length (bytes 8 and 9) is 0x0908: give it room.
    std::vector<uint8_t> frame(OEM_HEADER_LENGTH + 0x0908 + 4, 0);
    // Each header byte holds its index, so a little-endian field of width w parsed from offset k
    // comes back as bytes k..k+w-1. ProbeField then reports k.
    for (int i = 0; i < OEM_HEADER_LENGTH; ++i)
        frame[i] = static_cast<uint8_t>(i);
    // Bytes 0 to 2 are overwritten with the sync bytes the parser looks for, so those three
    // positions no longer hold their index.
    frame[0] = 0xAA;
    frame[1] = 0x44;
    frame[2] = 0x12;
    // Value-initialized, so any field the parser leaves unset reads as 0.
    OemFrame parsed{};
    // A non-zero return replaces every field row with one "oem-frame.unparsed 0 0" row. The table
    // then comes out shorter and fails the comparison instead of reporting stale fields.
    if (Oem_ParseFrame(frame.data(), frame.size(), &parsed) != 0) {
        lines.push_back({"oem-frame.unparsed", 0, 0});
        return lines;
    }
    // For example, a MsgID read from bytes 4 and 5 returns 0x0504 and gives a row at offset 4 with
    // size 2.
    lines.push_back(ProbeField("oem-frame.MsgID", parsed.MsgID, 2));
    lines.push_back(ProbeField("oem-frame.MsgLength", parsed.MsgLength, 2));
    lines.push_back(ProbeField("oem-frame.TimeStatus", parsed.TimeStatus, 1));
    lines.push_back(ProbeField("oem-frame.Week", parsed.Week, 2));
    lines.push_back(ProbeField("oem-frame.Milliseconds", parsed.Milliseconds, 4));
    // The body's position is the pointer distance from the frame start. Size 0 marks it as a
    // position only.
    lines.push_back({"oem-frame.Body", static_cast<size_t>(parsed.Body - frame.data()), 0});
    return lines;
}

// Formats every row as "name offset size" in decimal, with parts in a fixed order. A 4-byte field
// at offset 16 becomes "T.m 16 4".
std::vector<std::string> ActualTable()
{
    std::vector<std::string> out;
    // The parts are built once each and walked in this order, which is the order the committed
    // file must follow.
    for (const auto &part : {RecordLayout(), DataStreamLayout(), GNSSInfoLayout(), SegmentLayout(),
                             FrameHeaderLayout()})
        for (const Line &line : part)
            out.push_back(line.name + " " + std::to_string(line.offset) + " " + std::to_string(line.size));
    return out;
}

// A missing file fails to open, getline returns false at once, and the result is empty. Blank
// lines and lines starting with '#' are dropped. Kept lines are compared whole, and std::getline
// keeps a trailing '\r', so CRLF line endings would mismatch every line.
std::vector<std::string> ExpectedTable()
{
    std::vector<std::string> out;
    std::ifstream in(SourcePath("tests/layout_expected.txt"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

}  // namespace

// Compares row by row by position, so a single inserted row reports every later row as different.
TEST(SharedLayout, EveryOffsetAndSizeMatchesTheCommittedTable)
{
    std::vector<std::string> expected = ExpectedTable();
    std::vector<std::string> actual = ActualTable();
    // Stops here so that a missing file gives one clear message instead of a full table of
    // differences.
    ASSERT_FALSE(expected.empty()) << "tests/layout_expected.txt is missing or empty";
    std::string diff;
    size_t shown = 0;
    // Runs to the longer of the two tables, so extra rows on either side are shown against
    // "(nothing)". It stops after 40 differences to keep the failure message readable.
    for (size_t i = 0; i < std::max(expected.size(), actual.size()) && shown < 40; ++i) {
        const std::string want = i < expected.size() ? expected[i] : "(nothing)";
        const std::string got = i < actual.size() ? actual[i] : "(nothing)";
        if (want != got) {
            // The reported line number counts only kept lines of the expected file, because
            // comments and blanks were dropped. It can therefore be smaller than the line's number
            // in the file.
            diff += "  line " + std::to_string(i + 1) + ": expected \"" + want + "\", this build has \"" + got + "\"\n";
            ++shown;
        }
    }
    // Checked on its own because the difference listing may stop at 40 entries before reaching the
    // end.
    EXPECT_EQ(expected.size(), actual.size());
    // The pointer width prints 64 on x86-64 and 32 on armhf, which tells which run failed.
    EXPECT_TRUE(diff.empty()) << "shared layout differs on this architecture (" << sizeof(void *) * 8
                              << "-bit pointers):\n"
                              << diff;
}

// Checks that ProbeField itself reports a moved or byte-swapped field, so the frame rows cannot
// pass by accident.
TEST(SharedLayout, TheProbeSeesAFieldThatMoves)
{
    // The header probe must tell a field read from the wrong bytes.
    EXPECT_EQ(ProbeField("f", 0x0504, 2).offset, 4u);
    // 0x13121110 has low byte 0x10 = 16, followed by 0x11, 0x12 and 0x13, so the offset is 16.
    EXPECT_EQ(ProbeField("f", 0x13121110, 4).offset, 16u);
    EXPECT_EQ(ProbeField("f", 0x0405, 2).offset, 9999u);      // big-endian read
    // The low byte 0x11 gives first = 17, but the next byte is 0x10 rather than 18, so the check
    // at the first step returns 9999.
    EXPECT_EQ(ProbeField("f", 0x13121011, 4).offset, 9999u);  // bytes out of order
}
