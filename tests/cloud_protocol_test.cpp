// The cloud platform protocol: frames, message bodies, the step loop's
// passes, fix supervision, the error-code timer, and what responses, account
// answers and commands do.  The cloud socket is one end of a socket pair.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "net/cloud_decode.h"
#include "net/cloud_frame.h"
#include "net/cloud_message.h"
#include "net/ntrip_client.h"
#include "gnss/work_mode.h"
#include "platform/platform.h"
#include "update/update_install.h"
#include "tests/cloud_test_support.h"

namespace {

// Hashes the text with OpenSSL's EVP interface and returns the 32 lowercase hex digits of the
// 16-byte MD5 digest.
std::string Md5Hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    char hex[33];
    // Each snprintf call writes two hex digits plus a terminator, so the last call leaves hex
    // null-terminated at index 32.
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The value text of a key in a JSON object's text.
std::string Value(const std::string &json, const std::string &key)
{
    std::smatch m;
    // Matches either a quoted string, kept with its quotes, or a bare token up to a comma, brace
    // or space. "f4":-30.5 gives -30.5, and "f1":"A" gives "A" with the quotes.
    std::regex pattern("\"" + key + "\"\\s*:\\s*(\"[^\"]*\"|[^,}\\s]+)");
    // A missing key gives the marker text instead of an empty string. This keeps "absent" apart
    // from an empty or zero value in the assertions.
    return std::regex_search(json, m, pattern) ? m[1].str() : std::string("<absent>");
}

}  // namespace

TEST(CloudFrame, HeaderTypeBytesAndCrc)
{
    // Lists each message id with the three type bytes its frame header must carry. Id 99 stands
    // for any id without a type of its own and gets all zeros.
    const struct {
        int id;
        uint8_t type[3];
    } cases[] = {{1, {0, 1, 2}},  {2, {0, 1, 2}},  {15, {0, 1, 2}}, {25, {0, 1, 2}}, {28, {0, 1, 2}},
                 {19, {0, 0, 3}}, {21, {0, 1, 3}}, {22, {0, 1, 3}}, {26, {0, 1, 3}}, {27, {0, 1, 3}},
                 {23, {0, 1, 1}}, {24, {0, 1, 1}}, {99, {0, 0, 0}}};
    for (const auto &c : cases) {
        uint8_t frame[64];
        // A 3-byte body gives 35 bytes: a 28-byte header, the body at bytes 28 to 30, and a 4-byte
        // CRC at 31 to 34. That makes a fixed overhead of 32 bytes per frame.
        int n = CloudFrame_Build(c.id, "{}x", 3, 0x0102030405060708ull, frame, sizeof frame);
        ASSERT_EQ(n, 35);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(frame), 4), std::string("\xCC\x66\x12\x1C", 4));
        // The id, and the body length at bytes 9 and 10, are stored big-endian.
        EXPECT_EQ((frame[4] << 8) | frame[5], c.id);
        EXPECT_EQ(std::memcmp(frame + 6, c.type, 3), 0) << c.id;
        EXPECT_EQ((frame[9] << 8) | frame[10], 3);
        EXPECT_EQ(frame[11], 2);
        // The 64-bit argument is written big-endian at bytes 12 to 19, so 0x0102030405060708 gives
        // the bytes 1 through 8.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(frame[12 + i], i + 1);
        EXPECT_EQ(frame[27], 0x65);
        // The CRC covers everything before it, header and body, and is stored most significant
        // byte first.
        uint32_t crc = cloudsim::Crc32(frame, 31);
        EXPECT_EQ(frame[31], crc >> 24);
        EXPECT_EQ(frame[34], crc & 0xff);
        EXPECT_EQ(CloudFrame_Check(frame, n), 0);
        // Flips one bit in the magic, the id, the length, the header tail, the body and the CRC in
        // turn. Each flip must fail the check, and the byte is restored before the next one.
        for (int at : {0, 3, 5, 10, 20, 29, 33}) {
            frame[at] ^= 0x10;
            EXPECT_EQ(CloudFrame_Check(frame, n), -1) << "byte " << at << " changed";
            frame[at] ^= 0x10;
        }
        // A frame one byte short of its stated length is rejected, not read past.
        EXPECT_EQ(CloudFrame_Check(frame, n - 1), -1);
    }
    uint8_t small[40];
    // A 1-byte body needs 33 bytes, one more than the 32 offered.
    EXPECT_EQ(CloudFrame_Build(1, "x", 1, 0, small, 32), -1) << "no room";
    // One byte over the body limit is refused even though the output buffer could hold it, so the
    // size check is on the body itself.
    std::string big(CLOUD_BODY_MAX + 1, 'a');
    uint8_t large[CLOUD_FRAME_MAX + 8];
    EXPECT_EQ(CloudFrame_Build(1, big.data(), static_cast<int>(big.size()), 0, large, sizeof large), -1);
}

TEST_F(CloudTest, LoginAndVersionBodies)
{
    // Encoding returns the number of bytes sent, so a value above zero means a frame went out on
    // the socket.
    ASSERT_GT(encode_vireoyun_send_data(1), 0);
    ASSERT_GT(encode_vireoyun_send_data(2), 0);
    auto sent = Sent();
    ASSERT_EQ(Ids(sent), (std::vector<int>{1, 2}));
    const std::string &login = sent[0].json;
    // SetUp stores a serial that begins with a quote. The login skips that quote and takes the
    // next nine characters.
    EXPECT_EQ(Value(login, "f1"), "\"J6T000001\"") << "quote skipped, nine characters";
    // The login's f2 is the first 18 hex digits of the MD5 of the MD5 hex of a fixed text.
    EXPECT_EQ(Value(login, "f2"), "\"" + Md5Hex(Md5Hex("qk904317")).substr(0, 18) + "\"");
    EXPECT_EQ(Value(login, "f18"), "10002");
    const std::string &version = sent[1].json;
    EXPECT_EQ(Value(version, "f39"), "\"8067wqrtzm529\"");
    EXPECT_EQ(Value(version, "f41"), "\"V1.3.8\"");
    EXPECT_EQ(Value(version, "f47"), "0");
}

TEST_F(CloudTest, PositionNumbersCarryFixedDecimals)
{
    // NMEA ddmm.mmmm input: 3030.5 S becomes -(30 + 30.5/60) = -30.508333333, and 11430.25 W
    // becomes -(114 + 30.25/60) = -114.504166667.
    SetFix(4, 14, 2, 3030.5, 'S', 11430.25, 'W', 20.0);
    ASSERT_GT(encode_vireoyun_send_data(15), 0);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string &p = sent[0].json;
    EXPECT_EQ(Value(p, "f4"), "-30.508333333");
    EXPECT_EQ(Value(p, "f5"), "-114.504166667");
    // Height is printed with four decimals, and latitude and longitude with nine.
    EXPECT_EQ(Value(p, "f6"), "20.0000");
    for (const char *key : {"f70", "f71", "f72"})
        EXPECT_TRUE(std::regex_match(Value(p, key), std::regex("-?[0-9]+\\.[0-9]{4}"))) << key << " " << p;
    EXPECT_EQ(Value(p, "f29"), "4");
    EXPECT_EQ(Value(p, "f10"), "14");
    EXPECT_EQ(Value(p, "f42"), "2");
    EXPECT_EQ(Value(p, "f7"), "\"WGS84\"");
    EXPECT_EQ(Value(p, "f36"), "<absent>") << "neither radio nor NTRIP server";
    // The ECEF numbers are those of the position.
    double x = std::stod(Value(p, "f70")), y = std::stod(Value(p, "f71")), z = std::stod(Value(p, "f72"));
    // The ECEF vector's length must be close to the Earth's radius (within 20 km), so the
    // conversion is checked without fixing an ellipsoid.
    EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), 6372800.0, 20000.0);
    EXPECT_LT(z, 0) << "southern hemisphere";

    // Account request: Base64 of the JSON.
    ASSERT_GT(encode_vireoyun_send_data(23), 0);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The Base64 text cannot contain a brace. The fixture still decodes the body, so json holds
    // the plain JSON.
    EXPECT_EQ(sent[0].body.find('{'), std::string::npos) << "sent as Base64";
    EXPECT_EQ(Value(sent[0].json, "f4"), "-30.508333333");
    EXPECT_EQ(Value(sent[0].json, "f3"), "\"J6T000001\"");
}

TEST_F(CloudTest, LoginResponseZeroMovesOnAndARefusalIsReportedByTheTimer)
{
    // A zero f0 in each response moves the step on: login to version, then version to account.
    Deliver(1, "{\"f0\":0}");
    EXPECT_EQ(stepByStep, CLOUD_STEP_VERSION);
    Deliver(2, "{\"f0\":0}");
    EXPECT_EQ(stepByStep, CLOUD_STEP_ACCOUNT);

    stepByStep = CLOUD_STEP_LOGIN;
    // A nonzero f0 leaves the step where it is, so only the timer can report the stall.
    Deliver(1, "{\"f0\":3}");
    EXPECT_EQ(stepByStep, CLOUD_STEP_LOGIN) << "a refused login stays";
    Err_code_timer();  // remembers the step
    EXPECT_TRUE(Sent().empty());
    Err_code_timer();  // the step did not change: -401 reported
    EXPECT_EQ(Err_Code, CLOUD_ERR_STUCK);
    auto sent = Sent();
    ASSERT_EQ(Ids(sent), (std::vector<int>{28}));
    EXPECT_EQ(Value(sent[0].json, "f83"), "-401");
    EXPECT_NE(ErrCode_Timer.load(), 0u);
    Err_code_timer();  // a new code: reported once more, the timer stops, uploads go on
    EXPECT_EQ(Ids(Sent()), (std::vector<int>{28}));
    EXPECT_EQ(ErrCode_Timer.load(), 0u);
    EXPECT_EQ(stepByStep, CLOUD_STEP_POSITION);
}

TEST_F(CloudTest, ErrorCodeTimerByStep)
{
    // For each step and network state, the expected code, whether a code frame (id 28) goes out,
    // and whether the timer keeps running after two ticks.
    const struct {
        int step;
        int net_status;
        int code;
        bool reported;
        bool timer_runs;
    } cases[] = {
        {CLOUD_STEP_IDLE, 0, 999, false, true},          {CLOUD_STEP_IDLE, 1, -101, false, true},
        {CLOUD_STEP_VERSION, 0, -401, true, true},       {CLOUD_STEP_BASE_REPORT, 0, -401, true, true},
        {CLOUD_STEP_ACCOUNT, 0, -301, true, true},       {CLOUD_STEP_POSITION, 0, 0, false, false},
    };
    for (const auto &c : cases) {
        // Clears the code memory and the timer's remembered step before each case, so no case sees
        // what the one before left behind.
        Err_Code = 0;
        Last_Err_code = 0;
        Cloud_ResetTimerState();
        NET_Status = c.net_status;
        stepByStep = c.step;
        // Two ticks are needed: the first records the step and the second compares against it.
        Err_code_timer();
        Err_code_timer();
        EXPECT_EQ(Err_Code, c.code) << c.step;
        EXPECT_EQ(!Sent().empty(), c.reported) << c.step;
        EXPECT_EQ(ErrCode_Timer.load() != 0, c.timer_runs) << c.step;
    }
}

TEST_F(CloudTest, UploadPeriodByMode)
{
    // Quality 1 with 10 satellites keeps fix supervision silent, so only position frames (id 15)
    // go out.
    SetFix(1, 10, 0);  // neither fixed nor many satellites: no supervision report
    stepByStep = CLOUD_STEP_POSITION;
    for (int mode : {0, 1, 2}) {
        Cloud_SetUploadMode(mode);
        Cloud_ResetPasses();
        // An upload happens every period + 2 passes. For mode 2 that is 5 + 2 = 7 passes, as
        // checked after the loop.
        int expected_gap = Cloud_UploadPeriod(mode) + 2;
        std::vector<int> sent_at;
        // Three gaps' worth of passes gives exactly three uploads, at passes gap, 2×gap and 3×gap.
        for (int pass = 1; pass <= 3 * expected_gap; ++pass) {
            int wait = -1;
            Cloud_StepPass(1, &wait);
            EXPECT_EQ(wait, 0);
            for (auto &f : Sent()) {
                EXPECT_EQ(f.id, 15);
                sent_at.push_back(pass);
            }
        }
        ASSERT_EQ(sent_at.size(), 3u) << "mode " << mode;
        EXPECT_EQ(sent_at[0], expected_gap);
        EXPECT_EQ(sent_at[1] - sent_at[0], expected_gap);
    }
    EXPECT_EQ(Cloud_UploadPeriod(2) + 2, 7) << "mode 2: about every 7 s";
}

TEST_F(CloudTest, StepPassesSendTheirMessages)
{
    // For each step: the message id it sends (0 for none) and the wait in milliseconds it asks
    // for. The base report step waits twice as long as the others.
    const struct {
        int step;
        int id;
        int wait;
    } cases[] = {{1, 1, 2000}, {2, 2, 2000}, {23, 23, 2000}, {25, 25, 4000}, {19, 0, 0}, {0, 0, 0}};
    for (const auto &c : cases) {
        stepByStep = c.step;
        int wait = -1;
        // The first argument is the previous pass's result. It is returned unchanged when the step
        // sends nothing.
        int result = Cloud_StepPass(77, &wait);
        EXPECT_EQ(wait, c.wait) << c.step;
        auto sent = Sent();
        if (c.id) {
            ASSERT_EQ(Ids(sent), std::vector<int>{c.id});
            // The result is the number of bytes sent, that is the body plus the 32-byte frame
            // overhead.
            EXPECT_EQ(result, static_cast<int>(sent[0].body.size()) + 32);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(result, 77) << "nothing sent: the last result stands";
        }
    }
    // A closed socket: the pass reports the failed send.
    ::close(peer_);
    // A fresh, unconnected socket takes the closed end's place so that TearDown's close still has
    // a descriptor to close.
    peer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    stepByStep = CLOUD_STEP_LOGIN;
    int wait = 0;
    EXPECT_LT(Cloud_StepPass(1, &wait), 1);
}

TEST_F(CloudTest, AccountRefusedLeavesTheNtripClientAlone)
{
    // Refusal reasons and the error codes they give. Reason 5 is not one of the named reasons and
    // leaves the code at 0.
    const struct {
        int reason;
        int code;
    } cases[] = {{2, -10002}, {1, -301}, {5, 0}};
    for (const auto &c : cases) {
        // A known NTRIP client block (47) is stored first so that any write to it would show in
        // the byte comparison below.
        NtripClientBlock before{};
        before.Enable = 0;
        before.CasterPort = 2101;
        std::strcpy(before.MountPoint, "OLD");
        SetReceiverConfigParaToShareMemory(47, &before);
        Err_Code = 0;
        stepByStep = CLOUD_STEP_ACCOUNT;
        // The answer carries a full account that must be ignored because f0 is not zero.
        Deliver(23, "{\"f0\":" + std::to_string(c.reason) +
                        ",\"f26\":{\"f64\":\"127.0.0.1\",\"f65\":9,\"f66\":\"NEW\",\"f67\":\"u\",\"f68\":\"p\"}}");
        EXPECT_EQ(Err_Code, c.code);
        EXPECT_EQ(stepByStep, CLOUD_STEP_POSITION);
        NtripClientBlock after{};
        GetReceiverConfigParaFromShareMemory(47, &after);
        // Every field and padding byte of block 47 must stay as it was.
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "reason " << c.reason;
    }
}

TEST_F(CloudTest, AccountGrantedConfiguresTheNtripClient)
{
    // The NTRIP server (block 48) starts enabled and reported running, so the test can see the
    // granted account switch it off.
    NtripServerBlock server{};
    server.DS.hdr.Enable = 1;
    SetReceiverConfigParaToShareMemory(48, &server);
    uint8_t one = 1;
    SetMonitorParaToShareMemory(MONITOR_NTRIP_SERVER_STATE, &one);
    stepByStep = CLOUD_STEP_ACCOUNT;
    // The password has a semicolon and an escaped quote. The stored password must come out
    // unescaped, as the JSON means it.
    Deliver(23, "{\"f0\":0,\"f26\":{\"f64\":\"localhost\",\"f65\":2102,\"f66\":\"RTCM32\",\"f67\":\"rover\","
                "\"f68\":\"se;cr\\\"et\"}}");
    EXPECT_EQ(stepByStep, CLOUD_STEP_POSITION);
    NtripClientBlock client{};
    GetReceiverConfigParaFromShareMemory(47, &client);
    EXPECT_EQ(client.Enable, 1);
    // The caster host "localhost" is resolved and stored as its four IPv4 address bytes.
    EXPECT_EQ(std::vector<int>(client.CasterIP, client.CasterIP + 4), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(client.CasterPort, 2102);
    EXPECT_STREQ(client.MountPoint, "RTCM32");
    EXPECT_STREQ(client.User, "rover");
    EXPECT_STREQ(client.Password, "se;cr\"et");
    GetReceiverConfigParaFromShareMemory(48, &server);
    // Granting the account turns the NTRIP server off in both its config block and the monitor
    // byte, and the client is marked as running.
    EXPECT_EQ(server.DS.hdr.Enable, 0);
    EXPECT_EQ(MonitorByte(MONITOR_NTRIP_CLIENT_STATE), 1);
    EXPECT_EQ(MonitorByte(MONITOR_NTRIP_SERVER_STATE), 0);
    char domain[CLOUD_DOMAIN_SIZE];
    // The domain name is kept as given, not as the resolved address.
    Cloud_DomainName(domain);
    EXPECT_STREQ(domain, "localhost");

    // The release names the account.
    ASSERT_GT(encode_vireoyun_send_data(24), 0);
    // The release (id 24) names the granted account by its user and host.
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Value(sent[0].json, "f67"), "\"rover\"");
    EXPECT_EQ(Value(sent[0].json, "f64"), "\"localhost\"");

    // An account answer outside the account step changes nothing.
    client.CasterPort = 1;
    // Port 1 is stored on purpose: the later check reads it back to prove the stray answer did not
    // overwrite the block.
    SetReceiverConfigParaToShareMemory(47, &client);
    Deliver(23, "{\"f0\":0,\"f26\":{\"f64\":\"localhost\",\"f65\":7}}");
    GetReceiverConfigParaFromShareMemory(47, &client);
    EXPECT_EQ(client.CasterPort, 1);
}

TEST_F(CloudTest, FixSupervision)
{
    stepByStep = CLOUD_STEP_POSITION;
    Cloud_SetUploadMode(0);
    // Runs the given number of step passes and collects every frame sent during them, in order.
    auto passes = [&](int count) {
        std::vector<cloudsim::Received> all;
        for (int i = 0; i < count; ++i) {
            int wait;
            Cloud_StepPass(1, &wait);
            for (auto &f : Sent())
                all.push_back(f);
        }
        return all;
    };

    // Fixed with corrections for 12 passes: 201 reported, account released,
    // 101 kept, base report next.
    SetFix(4, 12, 9);
    // The report must not come early: nothing is sent on passes 1 to 11.
    EXPECT_TRUE(passes(11).empty());
    auto sent = passes(1);
    // On the 12th fixed pass the supervision code frame (id 28) comes first, then the account
    // release (id 24).
    ASSERT_EQ(Ids(sent), (std::vector<int>{28, 24}));
    EXPECT_EQ(Value(sent[0].json, "f83"), "201");
    EXPECT_EQ(Err_Code, 101);
    EXPECT_EQ(stepByStep, CLOUD_STEP_BASE_REPORT);
    int wait;
    Cloud_StepPass(1, &wait);
    sent = Sent();
    ASSERT_EQ(Ids(sent), std::vector<int>{25});
    // The base name is the serial behind a fixed prefix. The latitude is the fix's 30.508333333,
    // positive because SetFix defaults to north.
    EXPECT_EQ(Value(sent[0].json, "f69"), "\"SMART_BASE_J6T000001\"");
    EXPECT_EQ(Value(sent[0].json, "f81"), "0");
    EXPECT_EQ(Value(sent[0].json, "f73"), "30.508333333");
    Deliver(25, "{\"f0\":0}");
    EXPECT_EQ(stepByStep, CLOUD_STEP_POSITION);

    // Old corrections do not count as fixed; 11 satellites without a fix for
    // 32 passes give up with -301.
    Err_Code = 0;
    Cloud_ResetPasses();
    // Corrections aged 10 no longer count, so the 12-pass count never completes.
    SetFix(4, 12, 10);
    EXPECT_TRUE(passes(31).empty());
    // After 32 passes without a fix, only the release goes out. The -301 is not sent as a code
    // frame.
    EXPECT_EQ(Ids(passes(1)), std::vector<int>{24});
    EXPECT_EQ(Err_Code, -301);
    EXPECT_EQ(stepByStep, CLOUD_STEP_BASE_REPORT);

    // Nine satellites: from the 12th pass on, -2 on every pass and no base.
    stepByStep = CLOUD_STEP_POSITION;
    Err_Code = 0;
    Cloud_ResetPasses();
    // Quality 1 with 9 satellites is too few satellites. From the 12th pass on, a -2 code frame
    // goes out on every pass.
    SetFix(1, 9, 0);
    EXPECT_TRUE(passes(11).empty());
    sent = passes(2);
    ASSERT_EQ(Ids(sent), (std::vector<int>{28, 28}));
    EXPECT_EQ(Value(sent[1].json, "f83"), "-2");
    // The station state byte is set to 2 when the satellite count is too low.
    EXPECT_EQ(MonitorByte(MONITOR_STATION_STATE), 2);

    // A fix interrupted before its 12th pass starts again.
    Err_Code = 0;
    Cloud_ResetPasses();
    // Eleven fixed passes, then one unfixed pass (quality 1, 10 satellites), then eleven fixed
    // passes again. The count restarts, so nothing is sent.
    SetFix(4, 12, 1);
    passes(11);
    SetFix(1, 10, 0);
    passes(1);
    SetFix(4, 12, 1);
    EXPECT_TRUE(passes(11).empty());
}

TEST_F(CloudTest, UploadIntervalCommand)
{
    // Order number f27 = 7 sets the upload mode to f47 = 2. The receiver acknowledges with the
    // same id (21) and f0 = 0.
    Deliver(21, "{\"f27\":7,\"f26\":{\"f47\":2}}");
    EXPECT_EQ(Cloud_UploadMode(), 2);
    auto sent = Sent();
    ASSERT_EQ(Ids(sent), std::vector<int>{21});
    EXPECT_EQ(Value(sent[0].json, "f0"), "0");
    // The change is made lasting by posting operation code 0, which the fixture's executor thread
    // takes.
    EXPECT_EQ(Executed(), std::vector<uint8_t>{0}) << "saved";
}

TEST_F(CloudTest, MalformedMessagesAreIgnored)
{
    stepByStep = CLOUD_STEP_LOGIN;
    // Each of these is dropped before it can act: cut or non-object JSON, a missing f0 or f27, an
    // unknown id, and a bad CRC.
    Deliver(1, "{\"f0\":0");            // cut JSON
    Deliver(1, "{\"f1\":0}");           // no f0
    Deliver(21, "{\"f26\":{}}");        // command without f27
    Deliver(99, "{\"f0\":0}");          // unknown message
    Deliver(1, "[0]");                  // not an object
    // Flipping the low bit of the last CRC byte breaks the checksum and nothing else.
    std::string bad = cloudsim::Frame(1, "{\"f0\":0}");
    bad[bad.size() - 1] ^= 1;           // CRC
    DeliverBytes(bad);
    EXPECT_EQ(stepByStep, CLOUD_STEP_LOGIN);
    EXPECT_TRUE(Sent().empty());
    // Garbage before a frame and a frame split anywhere still work.
    DeliverBytes(std::string("\xCC\x66\x00garbage\xCC", 11) + cloudsim::Frame(1, "{\"f0\":0}"));
    // The leading bytes start the frame's magic and then break off. The decoder must start over
    // and still find the real frame that follows.
    EXPECT_EQ(stepByStep, CLOUD_STEP_VERSION);
}

TEST_F(CloudTest, SmartBaseCommand)
{
    // The fix is quality 4 and 14 satellites at the SetFix default position, altitude 20 and geoid
    // separation -10.
    SetFix(4, 14, 1);
    // For each position part of the order: the expected record format and the expected latitude,
    // longitude and height.
    const struct {
        const char *position;
        uint8_t format;
        double latitude, longitude, height;
    } cases[] = {
        // Without a height the record stays the current fix in NMEA form.
        {"", BASE_POSITION_NMEA, 3030.5, 11430.25, 10.0},
        {",\"f73\":\"12.5\",\"f74\":\"-45.25\"", BASE_POSITION_NMEA, 3030.5, 11430.25, 10.0},
        // A height makes it signed degrees, the fix's own where not given.
        {",\"f75\":\"55.125\"", BASE_POSITION_DEGREES, 30.5083333333, 114.5041666667, 55.125},
        {",\"f73\":\"12.5\",\"f74\":\"-45.25\",\"f75\":\"7\"", BASE_POSITION_DEGREES, 12.5, -45.25, 7.0},
    };
    // Every case sends the same caster settings, so the NTRIP server checks are the same for all
    // of them.
    for (const auto &c : cases) {
        stepByStep = CLOUD_STEP_POSITION;
        Deliver(26, std::string("{\"f27\":10,\"f26\":{\"f76\":\"127.0.0.1\",\"f77\":2103,\"f78\":\"base\","
                                "\"f79\":\"pw\",\"f80\":\"MP1\"") + c.position + "}}");
        // Block 36 holds the base position. Without f75 it keeps the fix in NMEA form, with height
        // 20 + (-10) = 10.
        BasePosition record{};
        GetReceiverConfigParaFromShareMemory(36, &record);
        EXPECT_EQ(record.State, c.format) << c.position;
        EXPECT_NEAR(record.Latitude, c.latitude, 1e-6) << c.position;
        EXPECT_NEAR(record.Longitude, c.longitude, 1e-6) << c.position;
        EXPECT_NEAR(record.Height, c.height, 1e-6) << c.position;
        NtripServerBlock server{};
        GetReceiverConfigParaFromShareMemory(48, &server);
        EXPECT_EQ(server.DS.hdr.Enable, 1);
        EXPECT_EQ(server.DS.hdr.Type, DS_GROUP_R32);
        // The listed entries of the R32 data group are switched on. The test checks only these
        // entries.
        for (int entry : {0, 2, 4, 6, 8, 9, 12})
            EXPECT_EQ(server.DS.R32[entry].Enable, 1) << entry;
        EXPECT_EQ(server.CasterPort, 2103);
        EXPECT_EQ(server.CasterIP[0], 127);
        EXPECT_STREQ(server.MountPoint, "MP1");
        EXPECT_EQ(MonitorByte(MONITOR_NTRIP_SERVER_STATE), 1);
        EXPECT_EQ(Ids(Sent()), std::vector<int>{26});
        EXPECT_EQ(stepByStep, CLOUD_STEP_POSITION);
        // The board is sent a line that sets its COM2 interface mode.
        EXPECT_NE(Received().find("interfacemode com2 compass compass on\r\n"), std::string::npos);
    }
}

TEST_F(CloudTest, FirmwareUpdateCommand)
{
    // The vector is static because a lambda with no captures can be stored in a function pointer,
    // and this is the only way that lambda can reach the vector.
    static std::vector<CloudUpdateOrder> orders;
    orders.clear();
    // The destructor restores the real download hook even when an ASSERT ends the test early.
    struct Restore {
        ~Restore() { Cloud_FirmwareUpdate = Cloud_DownloadUpdate; }
    } restore;
    // Stands in for the real download hook: it records the order and returns 1 without downloading
    // anything.
    Cloud_FirmwareUpdate = [](const CloudUpdateOrder *order) {
        orders.push_back(*order);
        return 1;
    };
    // The station state starts at 0 so that a run order visibly sets it to 2.
    uint8_t state = 0;
    SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
    // Only the plain user and path are carried out. Each of the others has a semicolon, space,
    // command substitution, quote or escaped newline, and is refused.
    const struct {
        const char *user;
        const char *path;
        bool runs;
    } cases[] = {{"ftpuser", "fw/J6.zip", true},
                 {"u;reboot", "fw/J6.zip", false},
                 {"user", "a b", false},
                 {"user", "$(reboot)", false},
                 {"us\\\"er", "x", false},
                 {"user", "line\\nbreak", false}};
    for (const auto &c : cases) {
        orders.clear();
        // Built by string concatenation without escaping, so each case's text reaches the decoder
        // exactly as written in the table.
        Deliver(22, std::string("{\"f27\":8,\"f26\":{\"f19\":\"") + c.user + "\",\"f20\":\"pw\",\"f21\":\"localhost\","
                    "\"f22\":21,\"f23\":\"" + c.path + "\",\"f37\":3,\"f63\":1}}");
        // A refused order gets no acknowledgement at all, not a negative one.
        EXPECT_EQ(Ids(Sent()), c.runs ? std::vector<int>{22} : std::vector<int>{}) << "acknowledged when carried out";
        ASSERT_EQ(orders.size(), c.runs ? 1u : 0u) << c.user << " " << c.path;
        if (c.runs) {
            // The order passed to the hook holds the resolved address, not the host name from the
            // message.
            EXPECT_STREQ(orders[0].f21, "127.0.0.1") << "the host as its address";
            EXPECT_EQ(orders[0].f22, 21);
            EXPECT_STREQ(orders[0].f19, "ftpuser");
            EXPECT_EQ(MonitorByte(MONITOR_STATION_STATE), 2);
        }
    }
}

TEST_F(CloudTest, RestartCommandAcknowledgesAndReboots)
{
    // The fast style forks without re-executing the test binary, so the child inherits the
    // fixture's state directly.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this root and the socket pair
    // Runs in the forked child. The order must make the child exit with the reboot code.
    auto restart = [this] {
        // The forked child has no main loop thread: one takes its operations.
        std::thread([] {
            // POSIX fork copies only the calling thread, so the fixture's executor thread does not
            // exist in the child and this thread takes its place.
            for (;;) {
                if (GetMonitorOperateState() == OPERATE_STATE_PENDING)
                    SetMonitorOperateState(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }).detach();
        Deliver(19, "{\"f27\":5}");
    };
    // Passing an empty pattern accepts any stderr output; only the exit code is checked.
    EXPECT_EXIT(restart(), ::testing::ExitedWithCode(PLATFORM_EXIT_REBOOT), "");
    // The parent reads the acknowledgement the child wrote into the shared socket pair before it
    // exited.
    auto sent = Sent();
    ASSERT_EQ(Ids(sent), std::vector<int>{19});
    EXPECT_EQ(Value(sent[0].json, "f0"), "0");
    // The last line of the command journal in the test root must be the reboot.
    auto journal = FileLines(root_.at("/var/log/commands.log"));
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "reboot");
}

// Orders whose values the receiver does not take: refused with a log line,
// not acknowledged, and nothing changed, saved or sent to the board.
TEST_F(CloudTest, CommandsWithRefusedValuesAreNotCarriedOut)
{
    // A fix is set so that smart base orders cannot fail for lack of a current position.
    SetFix(4, 14, 1);
    // Static so the capture-free lambda can count the runs; it is reset because a static keeps its
    // value across runs.
    static int runs = 0;
    runs = 0;
    struct Restore {
        ~Restore() { Cloud_FirmwareUpdate = Cloud_DownloadUpdate; }
    } restore;
    Cloud_FirmwareUpdate = [](const CloudUpdateOrder *) { return ++runs, 1; };
    // A valid caster part, reused by the cases that test other fields. It is also the order
    // carried out after the loop.
    const std::string caster = "\"f76\":\"127.0.0.1\",\"f77\":2103,\"f78\":\"base\",\"f79\":\"pw\",\"f80\":\"MP1\"";
    const struct {
        int id;
        std::string body;
        const char *log;
    } cases[] = {
        {26, "{\"f27\":10}", "smart base command refused: no \"f26\""},
        {26, "{\"f27\":10,\"f26\":\"x\"}", "smart base command refused: no \"f26\""},
        {26, "{\"f27\":10,\"f26\":{}}", "smart base command refused"},
        {26, "{\"f27\":10,\"f26\":{\"f76\":\"127.0.0.1\",\"f77\":0,\"f80\":\"MP1\"}}", "caster port"},
        {26, "{\"f27\":10,\"f26\":{\"f76\":\"127.0.0.1\",\"f77\":70000,\"f80\":\"MP1\"}}", "caster port"},
        {26, "{\"f27\":10,\"f26\":{\"f76\":\"127.0.0.1\",\"f77\":2103,\"f80\":\"\"}}", "mount point"},
        {26, "{\"f27\":10,\"f26\":{\"f76\":\"127.0.0.1\",\"f77\":2103,\"f80\":\"M P\"}}", "mount point"},
        {26, "{\"f27\":10,\"f26\":{\"f76\":\"no.such.host.invalid\",\"f77\":2103,\"f80\":\"MP1\"}}", "resolve"},
        {26, "{\"f27\":10,\"f26\":{\"f76\":\"$(reboot)\",\"f77\":2103,\"f80\":\"MP1\"}}", "caster host"},
        {26, "{\"f27\":10,\"f26\":{" + caster + ",\"f78\":\"a:b\"}}", "user or password"},
        {26, "{\"f27\":10,\"f26\":{" + caster + ",\"f73\":\"91\",\"f75\":\"5\"}}", "latitude"},
        {26, "{\"f27\":10,\"f26\":{" + caster + ",\"f74\":\"-181\"}}", "longitude"},
        {26, "{\"f27\":10,\"f26\":{" + caster + ",\"f75\":\"1e7\"}}", "height"},
        {21, "{\"f27\":7}", "upload interval command refused"},
        {21, "{\"f27\":7,\"f26\":{\"f47\":3}}", "upload interval command refused"},
        {22, "{\"f27\":8}", "firmware update order refused: no \"f26\""},
        {22, "{\"f27\":8,\"f26\":{\"f19\":\"u\",\"f20\":\"p\",\"f21\":\"localhost\",\"f22\":0,\"f23\":\"a\"}}",
         "server port"},
    };
    // Known NTRIP server settings; the byte comparison shows that no refused order wrote to them.
    NtripServerBlock server{};
    server.CasterPort = 2101;
    std::strcpy(server.MountPoint, "KEEP");
    server.CasterIP[0] = 10;
    SetReceiverConfigParaToShareMemory(48, &server);
    // Both the work mode (config 23) and the station state start at 0, so any change would show.
    uint8_t mode = 0, station = 0;
    SetReceiverConfigParaToShareMemory(23, &mode);
    SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &station);
    // Mode 1 is not the value any case asks for, so a change would be seen.
    Cloud_SetUploadMode(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        stepByStep = CLOUD_STEP_POSITION;
        // The refusal reasons are printed to stdout, so the output is captured to look for each
        // case's text.
        testing::internal::CaptureStdout();
        Deliver(c.id, c.body);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
        EXPECT_TRUE(Sent().empty()) << "acknowledged";
        EXPECT_EQ(Received(), "") << "the board was told";
        EXPECT_TRUE(Executed().empty()) << "an operation was posted";
        NtripServerBlock after{};
        GetReceiverConfigParaFromShareMemory(48, &after);
        // Block 48 must match byte for byte, so even a partial write before the refusal would fail
        // here.
        EXPECT_EQ(std::memcmp(&after, &server, sizeof server), 0) << "the NTRIP server settings changed";
        EXPECT_EQ(GetConfigByte(23), 0) << "the work mode changed";
        EXPECT_EQ(MonitorByte(MONITOR_NTRIP_SERVER_STATE), 0);
        EXPECT_EQ(Cloud_UploadMode(), 1);
        EXPECT_EQ(runs, 0);
    }
    // The same order with good values is carried out and acknowledged.
    Deliver(26, "{\"f27\":10,\"f26\":{" + caster + "}}");
    // The good order is acknowledged and writes the new port and mount point.
    EXPECT_EQ(Ids(Sent()), std::vector<int>{26});
    NtripServerBlock after{};
    GetReceiverConfigParaFromShareMemory(48, &after);
    EXPECT_EQ(after.CasterPort, 2103);
    EXPECT_STREQ(after.MountPoint, "MP1");
}
