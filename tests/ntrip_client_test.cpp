/*
 * Tests the NTRIP client from end to end. They cover building the request with Basic credentials,
 * sorting and reading the caster's response header, decoding chunked data, wrapping corrections
 * into packets for the board, parsing the source table, and running the client thread against
 * casters on loopback. Pure functions are called directly. Thread tests use the NtripClient
 * fixture, which stores a settings block in shared memory, starts NtripClientTrans_Thread on it
 * and reads what reaches the board's pseudo-terminal through UnwrapCorrections. Globals such as
 * Err_Code, isNcTransOk, flag_reconnect_ntrip_client and NtripClient_Thread are shared with the
 * code under test, so SetUp resets them and TearDown stops the thread before the line closes.
 */
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/counters.h"
#include "gnss/status_decoders.h"
#include "net/cloud_state.h"
#include "net/network_manage.h"
#include "net/ntrip_client.h"
#include "tests/caster_peer.h"
#include "tests/oem_line_fixture.h"

using namespace std::chrono_literals;

namespace {

// GGA sentence stored in SetUp. The scripted casters expect exactly these bytes back from the
// client, so tests can compare what a caster received against whole copies of it.
constexpr char kGGA[] = "$GPGGA,060000.00,3030.5000000,N,11430.2500000,E,1,12,0.8,20.0,M,-10.0,M,,*5C\r\n";

// Builds an enabled settings block aimed at 127.0.0.1. The value initialisation leaves the two
// middle address bytes zero. snprintf cuts each text field to its buffer and always ends it with a
// NUL.
NtripClientBlock Block(int port, const char *user, const char *password, const char *mount)
{
    NtripClientBlock b{};
    b.Enable = 1;
    b.CasterIP[0] = 127;
    b.CasterIP[3] = 1;
    b.CasterPort = port;
    std::snprintf(b.User, sizeof b.User, "%s", user);
    std::snprintf(b.Password, sizeof b.Password, "%s", password);
    std::snprintf(b.MountPoint, sizeof b.MountPoint, "%s", mount);
    return b;
}

// The client against a caster on loopback, writing to the board's line on a
// pseudo-terminal.
class NtripClient : public OemLineTest {
protected:
    // The retry timings are shortened to 100 ms doubling up to 400 ms, so the back-off tests
    // finish in about a second. The globals are cleared because a previous test's thread may have
    // left them set, and WaitFor conditions on them would otherwise pass at once.
    void SetUp() override
    {
        OemLineTest::SetUp();
        NtripClientTimes = NtripClientTiming{};
        NtripClientTimes.retry_first_ms = 100;
        NtripClientTimes.retry_max_ms = 400;
        NtripClientTimes.receive_timeout_ms = 1000;
        Err_Code = 0;
        flag_reconnect_ntrip_client = 0;
        isNcTransOk = 0;
        GNSS_StoreTextItem(GNSS_ITEM_GGA_TEXT, kGGA);
    }
    // The thread is destroyed before the timings are reset and the pseudo-terminal is closed. A
    // client still running would otherwise write to a line that is gone, or read timings meant for
    // the next test.
    void TearDown() override
    {
        DestroyNtripClientThread();
        NtripClientTimes = NtripClientTiming{};
        OemLineTest::TearDown();
    }
    // The block is copied into block_ because the thread gets a pointer to it and keeps reading
    // it. A temporary would be gone before the thread used it. The same block is also stored in
    // shared memory first, where the client and the manager read their settings.
    void Start(const NtripClientBlock &block)
    {
        block_ = block;
        SetReceiverConfigParaToShareMemory(47, &block_);
        ASSERT_EQ(pthread_create(&NtripClient_Thread, nullptr, NtripClientTrans_Thread, &block_), 0);
    }
    // Correction payload the board received, until `want` bytes or `limit`.
    std::string Corrections(size_t want, std::chrono::milliseconds limit = 3000ms, std::vector<int> *sizes = nullptr)
    {
        // raw_ keeps every byte read since it was last cleared. Each pass unwraps it again from
        // the start, so payload holds all corrections received so far and want counts from that
        // point, not from this call. Two calls in a row in one test therefore return overlapping
        // text. The loop also stops at the first malformed packet, so a framing error cannot keep
        // it spinning.
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string payload;
        while (std::chrono::steady_clock::now() < deadline) {
            raw_ += board_->read_quiet(30ms);
            payload.clear();
            if (sizes)
                sizes->clear();
            bool good = UnwrapCorrections(raw_, &payload, sizes);
            EXPECT_TRUE(good) << "malformed correction packet";
            if (!good || payload.size() >= want)
                break;
        }
        return payload;
    }
    // The monitor state read from shared memory. The tests expect 1 while a connection is running
    // and 0 once the client is stopped or refused.
    uint8_t ClientState()
    {
        uint8_t state = 0;
        GetMonitorParaFromShareMemory(MONITOR_NTRIP_CLIENT_STATE, &state);
        return state;
    }

    NtripClientBlock block_{};
    std::string raw_;
};

}  // namespace

// Four request forms. With no user and no password there is no Authorization line. A password with
// an empty user still gets one. A source table request asks for "/" and leaves credentials out
// even when they are set.
TEST(NtripClientRequest, CredentialsAndSourceTableForms)
{
    const struct {
        const char *user, *password;
        bool source_table;
        const char *expected;
    } cases[] = {
        {"", "", false,
         "GET /RTCM32 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NTRIP NtripClientPOSIX/1.50\r\nConnection: close\r\n\r\n"},
        {"abc", "defg", false,
         "GET /RTCM32 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NTRIP NtripClientPOSIX/1.50\r\nConnection: close\r\n"
         "Authorization: Basic YWJjOmRlZmc=\r\n\r\n"},
        {"", "pw", false,
         "GET /RTCM32 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NTRIP NtripClientPOSIX/1.50\r\nConnection: close\r\n"
         "Authorization: Basic OnB3\r\n\r\n"},
        {"abc", "defg", true,
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NTRIP NtripClientPOSIX/1.50\r\nConnection: close\r\n\r\n"},
    };
    // n is clamped to 0 so that a negative error result cannot become a huge std::string length. A
    // failure then shows up as an empty, unequal string.
    for (const auto &c : cases) {
        NtripClientBlock b = Block(2101, c.user, c.password, "RTCM32");
        char request[1100];
        int n = NtripClient_BuildRequest(&b, c.source_table, request, sizeof request);
        EXPECT_EQ(std::string(request, n > 0 ? n : 0), c.expected) << c.user << ":" << c.password;
    }
    // Credentials of the full 32 characters each still fit.
    NtripClientBlock b = Block(2101, std::string(32, 'u').c_str(), std::string(32, 'p').c_str(),
                               std::string(32, 'm').c_str());
    char request[1100];
    // 32 characters in each field still fit a 1100-byte request buffer without an error result.
    EXPECT_GT(NtripClient_BuildRequest(&b, false, request, sizeof request), 0);
}

// Each result is the encoded length of user, a one-byte separator and password, rounded up to
// whole groups of three bytes. For example, "abc" and "defg" make 3 + 1 + 4 = 8 bytes, which is 3
// groups and 12 characters. Two empty strings still encode the separator alone, giving 4
// characters.
TEST(NtripClientRequest, Base64)
{
    char out[64];
    EXPECT_EQ(encode(out, sizeof out, "abc", "defg"), 12);
    EXPECT_STREQ(out, "YWJjOmRlZmc=");
    EXPECT_EQ(encode(out, sizeof out, "Aladdin", "open sesame"), 28);
    EXPECT_STREQ(out, "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(encode(out, sizeof out, "a", "b"), 4);
    EXPECT_STREQ(out, "YTpi");
    EXPECT_EQ(encode(out, sizeof out, "ab", "c"), 8);
    EXPECT_STREQ(out, "YWI6Yw==");
    EXPECT_EQ(encode(out, sizeof out, "", ""), 4);
    EXPECT_STREQ(out, "Og==");
    // A short destination gets size - 1 characters and the NUL; the result
    // still tells the full length.
    std::memset(out, 'x', sizeof out);
    // Like snprintf, a 5-byte destination gets 4 characters and a NUL. The return value is still
    // the full 12, and out[5] shows that nothing was written past the size given.
    EXPECT_EQ(encode(out, 5, "abc", "defg"), 12);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(out[5], 'x');
}

// The cases show the rules the classifier keeps. ICY needs "200 OK" as its whole status. HTTP
// needs a Content-Type header that starts its own line and says gnss/data, compared without regard
// to case or to the space after the colon. Chunked encoding is reported apart from plain data. The
// status must be the first line, a status code of 2000 is not 200, and a source table reply is not
// a data stream.
TEST(NtripClientResponse, HeaderForms)
{
    const struct {
        std::string block;
        int expected;
    } cases[] = {
        {"ICY 200 OK\r\n", NTRIP_RESPONSE_PLAIN},
        {"ICY 200 OK\r\n\xd3\x00\x13", NTRIP_RESPONSE_PLAIN},
        {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n", NTRIP_RESPONSE_PLAIN},
        {"HTTP/1.1 200 OK\r\ncontent-type:GNSS/data\r\n\r\n", NTRIP_RESPONSE_PLAIN},
        {"HTTP/1.0 200 OK\r\nContent-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n\r\n", NTRIP_RESPONSE_CHUNKED},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", NTRIP_RESPONSE_NOT_GNSS_DATA},
        {"HTTP/1.1 200 OK\r\nX-Note: Content-Type: gnss/data\r\n\r\n", NTRIP_RESPONSE_NOT_GNSS_DATA},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", NTRIP_RESPONSE_NOT_OK},
        {"HTTP/1.1 2000 OK\r\n\r\n", NTRIP_RESPONSE_NOT_OK},
        {"ICY 200 NOT OK\r\n", NTRIP_RESPONSE_NOT_OK},
        {"SOURCETABLE 200 OK\r\n", NTRIP_RESPONSE_NOT_OK},
        {"Server: x\r\nICY 200 OK\r\n", NTRIP_RESPONSE_NOT_OK},
        {std::string("\0\1\2", 3), NTRIP_RESPONSE_NOT_OK},
    };
    for (const auto &c : cases) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(c.block.data());
        EXPECT_EQ(NtripClient_CheckResponse(bytes, static_cast<int>(c.block.size())), c.expected) << c.block;
    }
}

namespace {

// state starts at MORE, so a response that never completes its header reports MORE. result and
// data are only filled once the header is DONE.
struct ReadResult {
    int state = NTRIP_HEADER_MORE;
    int result = 0;
    std::string data;
};

// Feeds the response in the given pieces; the data are what follows the header.
ReadResult ReadResponse(const std::vector<std::string> &pieces)
{
    // The reader is allocated on the heap, which keeps its header buffer off the stack.
    auto reader = std::make_unique<NtripResponseReader>();
    NtripResponse_Init(reader.get());
    ReadResult out;
    for (const std::string &piece : pieces) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(piece.data());
        // Once the header is DONE, the reader is no longer fed and each later piece counts as data
        // whole.
        if (out.state == NTRIP_HEADER_DONE) {
            out.data += piece;
            continue;
        }
        int from = 0;
        out.state = NtripResponse_Feed(reader.get(), bytes, static_cast<int>(piece.size()), &from);
        if (out.state == NTRIP_HEADER_DONE) {
            out.result = reader->result;
            // In the piece that completes the header, the data are the bytes the reader had
            // already buffered behind the header, head[body_start, length), followed by what the
            // reader left unread in this piece from the offset `from` on. Both parts are needed,
            // or data split across them would be lost.
            out.data.append(reader->head + reader->body_start, static_cast<size_t>(reader->length - reader->body_start));
            out.data += piece.substr(static_cast<size_t>(from));
        }
    }
    return out;
}

}  // namespace

// However the caster's response is cut into receives, the header is found
// whole and exactly the bytes behind it are data.
TEST(NtripClientResponse, HeaderSplitAnywhereLeavesTheSameData)
{
    const struct {
        std::string header, data;
        int result;
    } cases[] = {
        {"ICY 200 OK\r\n", "\xd3\x00\x13 rtcm3", NTRIP_RESPONSE_PLAIN},
        {"ICY 200 OK\r\n\r\n", "Data:1", NTRIP_RESPONSE_PLAIN},
        {"ICY 200 OK\r\nServer: caster/1.0\r\nDate: today\r\n\r\n", "\xd3\x00\x13", NTRIP_RESPONSE_PLAIN},
        {"ICY 200 OK\r\n", "fYpK@Ab]{}~", NTRIP_RESPONSE_PLAIN},  // RTCM 2 words: printable, never ":"
        {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nServer: x\r\n\r\n", "\r\n\r\nX: y", NTRIP_RESPONSE_PLAIN},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: gnss/data\r\n\r\n", "5\r\nhello\r\n",
         NTRIP_RESPONSE_CHUNKED},
    };
    for (const auto &c : cases) {
        std::string whole = c.header + c.data;
        // Every cut from 0 to the full size is tried, including an empty first or last piece. The
        // 5-byte "\r\n\r\nX: y" case shows that after an HTTP header's blank line, even
        // header-like bytes are data.
        for (size_t cut = 0; cut <= whole.size(); ++cut) {
            ReadResult r = ReadResponse({whole.substr(0, cut), whole.substr(cut)});
            ASSERT_EQ(r.state, NTRIP_HEADER_DONE) << c.header << " cut at " << cut;
            EXPECT_EQ(r.result, c.result) << c.header << " cut at " << cut;
            EXPECT_EQ(r.data, c.data) << c.header << " cut at " << cut;
        }
        std::vector<std::string> bytes;
        for (char b : whole)
            bytes.emplace_back(1, b);
        ReadResult r = ReadResponse(bytes);
        EXPECT_EQ(r.result, c.result) << c.header << " byte by byte";
        EXPECT_EQ(r.data, c.data) << c.header << " byte by byte";
    }
}

TEST(NtripClientResponse, EndlessHeaderIsRefusedAtTheBound)
{
    // 200 padding lines of about 77 bytes each come to roughly 15 kB, well past the header bound.
    // The reader must finish with TOO_LONG rather than keep buffering.
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n"};
    for (int i = 0; i < 200; ++i)
        pieces.push_back("X-Padding-" + std::to_string(i) + ": " + std::string(60, 'a') + "\r\n");
    ReadResult r = ReadResponse(pieces);
    EXPECT_EQ(r.state, NTRIP_HEADER_DONE);
    EXPECT_EQ(r.result, NTRIP_RESPONSE_TOO_LONG);

    // Bytes past the bound with no line end at all are judged as a missing status line, NOT_OK,
    // not as TOO_LONG.
    ReadResult no_line = ReadResponse({std::string(NTRIP_RESPONSE_HEADER_MAX + 10, 'Z')});
    EXPECT_EQ(no_line.state, NTRIP_HEADER_DONE);
    EXPECT_EQ(no_line.result, NTRIP_RESPONSE_NOT_OK) << "no status line at all";

    ReadResult open = ReadResponse({"ICY 200 OK\r\nServer: still"});
    EXPECT_EQ(open.state, NTRIP_HEADER_MORE) << "a header line without its end waits for more";
}

namespace {

// Sink that appends each decoded run to the std::string passed as context and reports success with
// 0.
int Collect(const uint8_t *data, int length, void *context)
{
    static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
    return 0;
}

// Sink that always fails. The parser must pass the failure back up as -2.
int Refuse(const uint8_t *, int, void *)
{
    return -1;
}

}  // namespace

TEST(NtripClientChunks, DecodesSizesExtensionsAndAnySplit)
{
    // The sizes are hexadecimal: 5, then 0x10 = 16 for ", chunked world!", then 1. Anything after
    // ';' on a size line is an extension and is skipped. "0\r\n\r\n" ends the body. The parser
    // carries its state between calls, so any cut must give the same 22 bytes.
    const std::string coded = "5;name=value\r\nhello\r\n10\r\n, chunked world!\r\n1;a\r\nX\r\n0\r\n\r\n";
    const std::string expected = "hello, chunked world!X";
    for (size_t cut = 0; cut <= coded.size(); ++cut) {
        NtripChunkParser parser;
        std::string got;
        const auto *bytes = reinterpret_cast<const uint8_t *>(coded.data());
        ASSERT_EQ(NtripChunk_Feed(&parser, bytes, static_cast<int>(cut), Collect, &got), 0) << cut;
        ASSERT_EQ(NtripChunk_Feed(&parser, bytes + cut, static_cast<int>(coded.size() - cut), Collect, &got), 0);
        EXPECT_EQ(got, expected) << "split at " << cut;
    }
    NtripChunkParser parser;
    std::string got;
    for (char c : coded) {
        uint8_t byte = static_cast<uint8_t>(c);
        ASSERT_EQ(NtripChunk_Feed(&parser, &byte, 1, Collect, &got), 0);
    }
    EXPECT_EQ(got, expected) << "byte by byte";
}

TEST(NtripClientChunks, CodingErrorsAndSinkFailures)
{
    // Each string must fail with -1: a size that is not hex, a CR not followed by LF, data not
    // followed by CRLF, and a nine-digit size the parser rejects.
    const char *bad[] = {"zz\r\n", "5\rxhello", "5\r\nhello\r\nQ", "123456789\r\n"};
    for (const char *coded : bad) {
        NtripChunkParser parser;
        std::string got;
        EXPECT_EQ(NtripChunk_Feed(&parser, reinterpret_cast<const uint8_t *>(coded), static_cast<int>(std::strlen(coded)),
                                  Collect, &got),
                  -1)
            << coded;
    }
    NtripChunkParser parser;
    const char coded[] = "3\r\nabc\r\n";
    EXPECT_EQ(NtripChunk_Feed(&parser, reinterpret_cast<const uint8_t *>(coded), 8, Refuse, nullptr), -2);
}

TEST_F(NtripClient, CorrectionPacketsOf55BytesAndAnEmptyLast)
{
    const struct {
        int length;
        std::vector<int> sizes;
    } cases[] = {{0, {0}}, {54, {54}}, {55, {55, 0}}, {110, {55, 55, 0}}, {111, {55, 55, 1}}};
    for (const auto &c : cases) {
        std::string data;
        // The pattern i * 7 + 3 wraps around in char and gives neighbouring bytes different
        // values, so a reordered or repeated packet changes the payload.
        for (int i = 0; i < c.length; ++i)
            data.push_back(static_cast<char>(i * 7 + 3));
        EXPECT_GE(package_cors_send(reinterpret_cast<const uint8_t *>(data.data()), c.length), 0);
        std::string raw = Received();
        size_t expected_bytes = 0;
        for (int n : c.sizes)
            expected_bytes += static_cast<size_t>(n) + 9;
        EXPECT_EQ(raw.size(), expected_bytes) << c.length;
        std::string payload;
        std::vector<int> sizes;
        size_t consumed = 0;
        EXPECT_TRUE(UnwrapCorrections(raw, &payload, &sizes, &consumed));
        EXPECT_EQ(consumed, raw.size());
        EXPECT_EQ(sizes, c.sizes) << c.length;
        EXPECT_EQ(payload, data);
    }
    // The 110-byte case as it goes on the wire: two 64-byte packets and one of 9.
    std::string block(110, 'x');
    package_cors_send(reinterpret_cast<const uint8_t *>(block.data()), 110);
    std::string raw = Received();
    ASSERT_EQ(raw.size(), 137u);
    EXPECT_EQ(raw.substr(0, 6), std::string("$$VD\x18\x37", 6));
    EXPECT_EQ(raw.substr(128, 6), std::string("$$VD\x18\x00", 6));
    // The check byte is an XOR over header bytes. For an empty packet it covers only the fixed
    // bytes shown, with no payload.
    EXPECT_EQ(static_cast<uint8_t>(raw[134]), 'V' ^ 'D' ^ 0x18) << "check byte over an empty packet";
    EXPECT_EQ(raw.substr(135), "\r\n");
}

TEST_F(NtripClient, WithoutAnOpenLineNothingIsWrittenAndNothingFails)
{
    // With no descriptor, package_cors_send writes nothing and still returns 0. The descriptor is
    // put back before Received so that the fixture can read the line again.
    int fd = GNSSUartInfo.fd;
    GNSSUartInfo.fd = -1;
    uint8_t data[10] = {};
    EXPECT_EQ(package_cors_send(data, 10), 0);
    GNSSUartInfo.fd = fd;
    EXPECT_EQ(Received(), "");
}

TEST_F(NtripClient, Str2strCasterStreamReachesTheBoardUnchanged)
{
    // Uses a real str2str caster rather than the scripted one. The test needs str2str installed
    // and stops at the ready check without it.
    Str2strCaster caster("usr:pass", "RTCM3", "RTCM 3.2;RTCM 3");
    ASSERT_TRUE(caster.ready()) << "str2str (rtklib) must be installed";
    Counters_Reset();
    Start(Block(caster.port(), "usr", "pass", "RTCM3"));
    ASSERT_TRUE(WaitFor([] { return isNcTransOk == 1; })) << "the caster accepted the credentials";
    EXPECT_EQ(ClientState(), 1);

    std::string file = ReadFile(SourcePath("data/testglo.rtcm3"));
    ASSERT_GT(file.size(), 50000u);
    // str2str hangs up on a client whose socket cannot take a whole write
    // at once, so the stream goes at the pace the board takes it (a real
    // caster's few kB a second never come near), and the board reads its
    // port all the time, as a real one does (a pseudo-terminal holds about
    // 17 kB: a client held up on a full line stops reading its caster).
    constexpr size_t kAhead = 8000;
    for (size_t at = 0; at < file.size(); at += 1500) {
        caster.feed(file.substr(at, 1500));
        size_t fed = std::min(file.size(), at + 1500);
        // Waits until the board holds all but kAhead bytes of what was fed. This keeps at most
        // about 8000 bytes waiting in the client and the line, well under the pseudo-terminal's
        // capacity.
        Corrections(fed > kAhead ? fed - kAhead : 0, 10000ms);
    }
    std::string payload = Corrections(file.size(), 10000ms);
    EXPECT_EQ(payload.size(), file.size());
    EXPECT_TRUE(payload == file) << "the board received the caster's stream byte for byte";
    const OutputCounters &counters = g_counters.output[COUNTER_OUTPUT_NTRIP_CLIENT];
    EXPECT_EQ(counters.bytes_sent.load(), file.size());
    // Only a lower bound on frames_sent: every packet holds at most NTRIP_CORS_DATA_MAX bytes, but
    // receives may end in smaller packets.
    EXPECT_GE(counters.frames_sent.load(), file.size() / NTRIP_CORS_DATA_MAX) << "correction packets";
    EXPECT_EQ(counters.frames_dropped.load(), 0u);
    EXPECT_EQ(counters.clients.load(), 1);

    testing::internal::CaptureStdout();
    // A full destroy zeroes the thread handle, the monitor state and isNcTransOk, and also clears
    // Enable, so the manager will not start the client again on its own.
    DestroyNtripClientThread();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("NtripClientThread cancel success!"), std::string::npos);
    EXPECT_EQ(NtripClient_Thread, 0u);
    EXPECT_EQ(ClientState(), 0);
    EXPECT_EQ(isNcTransOk, 0);
    EXPECT_EQ(Config()->NtripClient.Enable, 0) << "a destroyed client stays off";
}

TEST_F(NtripClient, IcyBlockDataAndLaterBlocksAreForwardedWithGgaAfterEach)
{
    ScriptedCaster caster({{{"ICY 200 OK\r\n\xd3KEPT", "first", "second"}, 20, -1, kGGA}});
    Start(Block(caster.port(), "", "", "MP"));
    EXPECT_EQ(Corrections(16), "\xd3KEPTfirstsecond") << "nothing behind the header is lost";
    EXPECT_EQ(caster.request(0),
              "GET /MP HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NTRIP NtripClientPOSIX/1.50\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return caster.received(0).size() >= 3 * std::strlen(kGGA); }));
    EXPECT_EQ(caster.received(0), std::string(kGGA) + kGGA + kGGA) << "after the header and after each block";
    EXPECT_EQ(Err_Code, 0);
}

TEST_F(NtripClient, ChunkedResponseWithExtensionsSharingTheHeaderBlock)
{
    // The chunk size "10;x", which is 16 bytes, is split across the second and third receives: its
    // "1" ends one and "0;x" starts the next. The first chunk also shares its segment with the
    // header.
    ScriptedCaster caster({{{"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5;ext=1\r\nhello\r\n",
                             "6\r\n world\r\n1", "0;x\r\n0123456789abcdef\r\n"}}});
    Start(Block(caster.port(), "usr", "pass", "MP"));
    EXPECT_EQ(Corrections(27), "hello world0123456789abcdef");
    std::this_thread::sleep_for(100ms);
    // In chunked mode only one GGA goes back, after the header, however many chunks follow. The
    // single connection shows the stream was never dropped.
    EXPECT_EQ(caster.received(0), kGGA) << "GGA only after the header in chunked mode";
    EXPECT_EQ(caster.connections(), 1);
}

TEST_F(NtripClient, BadResponsesForwardNothingAndRetry)
{
    const struct {
        const char *response;
        int err_code;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\n\r\nsecret", CLOUD_ERR_RESPONSE_NOT_OK},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nsecret", 0},
    };
    for (const auto &c : cases) {
        Err_Code = 0;
        ScriptedCaster caster({{{c.response, "more"}}});
        Start(Block(caster.port(), "", "", "MP"));
        // At least two connections prove the client retried after the bad header instead of
        // stopping.
        ASSERT_TRUE(WaitFor([&] { return caster.connections() >= 2; })) << c.response;
        EXPECT_EQ(Err_Code, c.err_code) << c.response;
        EXPECT_EQ(caster.received(0), kGGA) << "GGA still sent after a bad header";
        DestroyNtripClientThread();
        // The thread is stopped before the board is read, so no late write can slip in after the
        // check.
        EXPECT_EQ(Corrections(1, 100ms), "") << c.response;
    }
}

TEST_F(NtripClient, FailedAttemptsBackOff)
{
    ScriptedCaster caster({{{"HTTP/1.1 404 Not Found\r\n\r\n"}, 0, 0}});
    Start(Block(caster.port(), "", "", "MP"));
    // Pauses of 100 + 200 + 400 + 400 ms add up to 1100 ms, which allows about five attempts in
    // 1200 ms. The bounds leave room for scheduling on a loaded machine.
    std::this_thread::sleep_for(1200ms);
    int attempts = caster.connections();
    // 100, 200, 400, 400 ms pauses: about five attempts, not hundreds.
    EXPECT_GE(attempts, 3);
    EXPECT_LE(attempts, 6);
}

TEST_F(NtripClient, UnreachableCasterIsReportedAndTheStopIsPrompt)
{
    // A 30 s first pause would hold the thread far longer than the 1 s limit below, unless the
    // stop interrupts the wait.
    NtripClientTimes.retry_first_ms = 30000;
    Start(Block(UnusedPort(), "", "", "MP"));
    ASSERT_TRUE(WaitFor([] { return Err_Code == CLOUD_ERR_CASTER_UNREACHABLE; }));
    auto before = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    DestroyNtripClientThread();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("NtripClientThread cancel success!"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the back-off wait ends on the stop";
    EXPECT_EQ(NtripClient_Thread, 0u);
}

TEST_F(NtripClient, StopWhileTheCasterIsSilentAndSilenceAsksForAReconnect)
{
    NtripClientTimes.silence_ms = 150;
    ScriptedCaster caster({{{"ICY 200 OK\r\n"}}});
    Start(Block(caster.port(), "", "", "MP"));
    // After 150 ms with no data the client only sets the flag. It does not open a new connection
    // itself.
    ASSERT_TRUE(WaitFor([] { return flag_reconnect_ntrip_client == 1; }, 2000ms));
    EXPECT_EQ(caster.connections(), 1) << "the manager restarts the client, not the client itself";
    DestroyNtripClientThread();
    EXPECT_TRUE(WaitFor([&] { return caster.ended(0); }, 1000ms)) << "the connection was closed";
}

TEST_F(NtripClient, ACasterThatClosesIsReconnected)
{
    ScriptedCaster caster(
        {{{"ICY 200 OK\r\n", "\xd3" "abc"}, 20, 50, kGGA}, {{"ICY 200 OK\r\n", "\xd3" "def"}, 20, -1, kGGA}});
    Start(Block(caster.port(), "", "", "MP"));
    EXPECT_EQ(Corrections(8), "\xd3" "abc\xd3" "def");
    EXPECT_EQ(caster.connections(), 2);
}

TEST_F(NtripClient, AClientEndedByAWriteErrorKeepsItsHandle)
{
    ScriptedCaster caster({{{"ICY 200 OK\r\n", "\xd3" "abc"}}});
    board_.reset();  // the far end of the line goes away: writes fail
    Start(Block(caster.port(), "", "", "MP"));
    ASSERT_TRUE(WaitFor([&] { return caster.ended(0); }, 3000ms));
    // A thread that ended on a failed write keeps its handle. The destroy below therefore reports
    // that cancelling failed, and the board line is recreated afterwards for TearDown.
    EXPECT_NE(NtripClient_Thread, 0u) << "it runs again only after a disable and enable";
    EXPECT_EQ(caster.connections(), 1);
    testing::internal::CaptureStdout();
    DestroyNtripClientThread();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("NtripClientThread cancel failed!"), std::string::npos);
    board_ = std::make_unique<PtyPeer>(root_, "/dev/ttyHSL1");
}

namespace {

// A source table with one CAS line and `records` STR lines named M000 onwards. The network field
// cycles through NET0, NET1 and NET2 as i % 3.
std::string SourceTableText(int records)
{
    std::string table = "SOURCETABLE 200 OK\r\nServer: test\r\nContent-Type: text/plain\r\n\r\n";
    table += "CAS;caster.example;2101;Test;none;0;DEU;50.0;8.0;0.0.0.0;0;none\r\n";
    for (int i = 0; i < records; ++i) {
        char line[200];
        std::snprintf(line, sizeof line, "STR;M%03d;Town %d;RTCM 3.2;1004(1),1012(1);2;GPS+GLO;NET%d;DEU;50.1;8.6;1;0;sNTRIP;none;B;N;9600;\r\n",
                      i, i, i % 3);
        table += line;
    }
    return table + "ENDSOURCETABLE\r\n";
}

}  // namespace

TEST_F(NtripClient, SourceTableRequestPublishesTheFirst200MountPointsAndStops)
{
    // 230 records, sent in 900-byte pieces, exceed the 200 entries that are published. This checks
    // both the cap and the saving of a table that arrives over many receives.
    std::string table = SourceTableText(230);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < table.size(); at += 900)
        pieces.push_back(table.substr(at, 900));
    ScriptedCaster caster({{pieces, 5, 0}});
    SetMonitorOperate(44);
    Start(Block(caster.port(), "usr", "pass", "MP"));
    ASSERT_TRUE(WaitFor([&] { return Config()->NtripClient.Enable == 0; }, 5000ms)) << "the client stopped itself";
    std::this_thread::sleep_for(50ms);  // let the detached thread return
    EXPECT_EQ(NtripClient_Thread, 0u);
    EXPECT_EQ(ClientState(), 0);
    EXPECT_EQ(caster.request(0),
              "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NTRIP NtripClientPOSIX/1.50\r\nConnection: close\r\n\r\n");
    // The saved file holds the whole reply, header included, not just the first 200 records.
    EXPECT_EQ(root_.read("/app/sourcetable.txt"), table);

    static char list[SOURCE_TABLE_ENTRIES + 1][SOURCE_TABLE_ENTRY_SIZE];
    GetMonitorParaFromShareMemory(MONITOR_SOURCE_TABLE, list);
    // Each entry is built from fields 1, 3, 6 and 7 of the record, separated and ended by '/'. For
    // record 199, 199 % 3 = 1 gives NET1.
    EXPECT_STREQ(list[0], "M000/RTCM 3.2/GPS+GLO/NET0/");
    EXPECT_STREQ(list[199], "M199/RTCM 3.2/GPS+GLO/NET1/");
    char text[SOURCE_TABLE_TEXT_SIZE];
    int n = NtripClient_SourceTableText(text, sizeof text);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "STR;M%03d\r\n", i);
        expected += line;
    }
    // The text form holds one "STR;<mount>\r\n" line per published entry, in table order.
    EXPECT_EQ(std::string(text, n), expected);
    EXPECT_EQ(caster.connections(), 1);
}

TEST_F(NtripClient, SourceTableParsing)
{
    // A record of more than 1100 bytes is left out of the list rather than cut, so the count stays
    // 3: A, B and the long M mount. NET lines and any STR line after ENDSOURCETABLE are skipped,
    // and a record ending in a bare "\n" is still read.
    std::string long_record = "STR;LONG;" + std::string(1100, 'x') + ";RTCM;;;;GPS;NET;\r\n";
    root_.write("/app/sourcetable.txt",
                "SOURCETABLE 200 OK\r\n"
                "STR;A;a;RTCM 3;x;2;GPS;N1;DEU\r\n"
                "NET;N1;x\r\n" +
                    long_record +
                    "STR;B;b;CMR\r\n"
                    "STR;" + std::string(80, 'M') + ";b;RTCM;x;2;GPS;NET\n"
                    "ENDSOURCETABLE\r\n"
                    "STR;AFTER;a;RTCM 3;x;2;GPS;N1;DEU\r\n");
    EXPECT_EQ(GetSourceTableList(), 3);
    static char list[SOURCE_TABLE_ENTRIES][SOURCE_TABLE_ENTRY_SIZE];
    GetMonitorParaFromShareMemory(MONITOR_SOURCE_TABLE, list);
    EXPECT_STREQ(list[0], "A/RTCM 3/GPS/N1/");
    EXPECT_STREQ(list[1], "B/CMR///") << "missing fields stay empty";
    // The 80-character mount is cut to 63 characters, so that it fits an entry together with its
    // NUL and leaves no room for the other fields.
    EXPECT_EQ(std::string(list[2]), std::string(63, 'M')) << "cut to the entry with its NUL";
    EXPECT_EQ(list[3][0], '\0');
    char text[256];
    NtripClient_SourceTableText(text, sizeof text);
    EXPECT_EQ(std::string(text), "STR;A\r\nSTR;B\r\nSTR;" + std::string(63, 'M') + "\r\n");

    // With the file gone, GetSourceTableList returns -1. The entries published earlier are not
    // checked here.
    root_.write("/app/sourcetable.txt", "");
    std::remove(root_.at("/app/sourcetable.txt").c_str());
    EXPECT_EQ(GetSourceTableList(), -1);
}

// The status line in a segment of its own, and header lines in later
// segments: the response is accepted and only the data reach the board.
TEST_F(NtripClient, HeaderInPiecesIsAcceptedAndNeverForwarded)
{
    const std::vector<std::vector<std::string>> responses = {
        {"ICY 2", "00 OK\r\n", "\xd3\x00\x02" "ab"},
        {"ICY 200 OK\r\n", "Server: caster\r\n", "\r\n", "\xd3\x00\x02" "ab"},
        {"HTTP/1.1 200 OK\r\n", "Content-Type: gnss/data\r\nServer: caster\r\n", "Cache-Control: no-store\r\n\r\n",
         "\xd3\x00\x02" "ab"},
    };
    for (const auto &pieces : responses) {
        raw_.clear();
        Err_Code = 0;
        // raw_ is cleared for each response, so that Corrections counts only this connection's
        // bytes.
        ScriptedCaster caster({{pieces, 60}});
        Start(Block(caster.port(), "", "", "MP"));
        EXPECT_EQ(Corrections(5), "\xd3\x00\x02" "ab") << pieces[0] << pieces[1];
        // Asking for 6 bytes within 200 ms still returns only the 5 data bytes. This shows no
        // header byte was forwarded late.
        EXPECT_EQ(Corrections(6, 200ms), "\xd3\x00\x02" "ab") << "nothing more: " << pieces[1];
        EXPECT_EQ(caster.connections(), 1);
        EXPECT_EQ(Err_Code, 0);
        EXPECT_EQ(isNcTransOk, 1);
        DestroyNtripClientThread();
    }
}

// A hostile caster that never ends its header: refused at the bound, nothing
// forwarded, the response reported as not OK.
TEST_F(NtripClient, EndlessHeaderReachesNothingToTheBoard)
{
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n"};
    // 300 lines of about 112 bytes each, sent with no closing blank line. The client must give up
    // at the header bound rather than wait.
    for (int i = 0; i < 300; ++i)
        pieces.push_back("X-Junk-" + std::to_string(i) + ": " + std::string(100, 'j') + "\r\n");
    ScriptedCaster caster({{pieces, 0}});
    testing::internal::CaptureStdout();
    Start(Block(caster.port(), "", "", "MP"));
    ASSERT_TRUE(WaitFor([&] { return Err_Code == CLOUD_ERR_RESPONSE_NOT_OK; }, 3000ms));
    EXPECT_EQ(Corrections(1, 300ms), "");
    DestroyNtripClientThread();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Response header longer than 4096 bytes"), std::string::npos);
    // A response refused at the header bound never counts as a running transfer.
    EXPECT_EQ(isNcTransOk, 0);
}

// A caster that takes the request, sends a little and hangs up: each such
// connection doubles the pause before the next; a connection that lasted is
// followed at once.
TEST_F(NtripClient, FlappingCasterSeesOneAttemptPerBackOffStep)
{
    NtripClientTimes.retry_first_ms = 100;
    NtripClientTimes.retry_max_ms = 400;
    ScriptedCaster caster({{{"ICY 200 OK\r\n", "abc"}, 0, 0}});
    Start(Block(caster.port(), "usr", "pass", "MP"));
    ASSERT_TRUE(WaitFor([&] { return caster.connections() >= 5; }, 5000ms));
    DestroyNtripClientThread();
    const int expected_pause_ms[] = {100, 200, 400, 400};
    for (int i = 0; i < 4; ++i) {
        // The gap is measured from one connection's end to the next one's acceptance, with 15 ms
        // of slack for timer rounding. Each gap must be at least 100, 200, 400 and then 400 ms.
        auto gap = caster.accepted_at(i + 1) - caster.ended_at(i);
        EXPECT_GE(gap, std::chrono::milliseconds(expected_pause_ms[i] - 15)) << "attempt " << i + 1;
    }
    EXPECT_EQ(Corrections(3).substr(0, 3), "abc") << "what it sent still reached the board";

    NtripClientTimes.retry_first_ms = 2000;
    // A connection that stays up for lasting_ms resets the back-off. With a 2000 ms first pause, a
    // gap under a second can only come from that reset.
    NtripClientTimes.lasting_ms = 200;
    ScriptedCaster lasting({{{"ICY 200 OK\r\n", "abc"}, 0, 400}});
    Start(Block(lasting.port(), "usr", "pass", "MP"));
    ASSERT_TRUE(WaitFor([&] { return lasting.connections() >= 2; }, 3000ms));
    EXPECT_LT(lasting.accepted_at(1) - lasting.ended_at(0), 1000ms) << "a connection that lasted is retried at once";
}

// A mount point or user name that would add lines to the request is refused:
// nothing is sent, the client stops and says why.
TEST_F(NtripClient, SettingsThatWouldBreakTheRequestAreRefused)
{
    const struct {
        const char *user, *mount;
        const char *message;
    } cases[] = {
        {"usr", "MP\r\nX-Evil: 1", "mount point refused"},
        {"usr", "M P", "mount point refused"},
        {"us\ner", "MP", "user name refused"},
        {"us er", "MP", "user name refused"},
        {"a:b", "MP", "user name refused"},
    };
    for (const auto &c : cases) {
        NtripClientBlock b = Block(2101, c.user, "pass", c.mount);
        char request[1100];
        EXPECT_EQ(NtripClient_BuildRequest(&b, false, request, sizeof request), -3) << c.mount;

        ScriptedCaster caster({{{"ICY 200 OK\r\n"}}});
        testing::internal::CaptureStdout();
        Start(Block(caster.port(), c.user, "pass", c.mount));
        // NtripClient_Ended shows the thread stopped on its own. Its log must name whether the
        // mount point or the user name was refused.
        ASSERT_TRUE(WaitFor([] { return NtripClient_Ended(); }, 2000ms)) << c.mount;
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(caster.connections(), 0);
        EXPECT_EQ(ClientState(), 0) << "not shown as running";
        DestroyNtripClientThread();
    }
}

// The manager's passes: new caster settings get a new connection, also for a
// client that had stopped because of a refused setting.
TEST_F(NtripClient, ManagerReconnectsWithNewSettings)
{
    OnlyOneNtripLinkConfigured<NtripServerBlock>(ITEM_NTRIP_SERVER);
    NetworkTrans_ManageInit();
    // Each poll runs one manager pass before the check, so the manager acts only when the test
    // advances it, as its own loop would.
    auto pass_until = [](const std::function<bool()> &done) {
        return WaitFor([&] {
            NetworkTrans_ManagePass();
            return done();
        });
    };
    ScriptedCaster caster({{{"ICY 200 OK\r\n"}}});
    NtripClientBlock b = Block(caster.port(), "usr", "pass", "FIRST");
    SetReceiverConfigParaToShareMemory(47, &b);
    ASSERT_TRUE(pass_until([&] { return caster.connections() == 1 && isNcTransOk == 1; }));
    EXPECT_EQ(caster.request(0).rfind("GET /FIRST ", 0), 0u);

    std::snprintf(b.MountPoint, sizeof b.MountPoint, "%s", "SECOND");
    SetReceiverConfigParaToShareMemory(47, &b);
    // A connection counts once accepted; its request arrives after.
    auto requested = [&](int n) { return caster.request(n).find("\r\n\r\n") != std::string::npos; };
    // A connection is counted once accepted but sends its request later, so the check waits for
    // the blank line that ends the request.
    ASSERT_TRUE(pass_until([&] { return caster.connections() == 2 && requested(1); }));
    EXPECT_EQ(caster.request(1).rfind("GET /SECOND ", 0), 0u);
    EXPECT_TRUE(WaitFor([&] { return caster.ended(0); })) << "the old connection was closed";
    EXPECT_EQ(Config()->NtripClient.Enable, 1);

    std::snprintf(b.MountPoint, sizeof b.MountPoint, "%s", "BAD MP");
    SetReceiverConfigParaToShareMemory(47, &b);
    // The bad mount stops the client. The THIRD settings below must still make the manager start
    // it again, even though the client ended itself.
    ASSERT_TRUE(pass_until([] { return NtripClient_Ended(); }));
    EXPECT_EQ(ClientState(), 0);
    std::snprintf(b.MountPoint, sizeof b.MountPoint, "%s", "THIRD");
    SetReceiverConfigParaToShareMemory(47, &b);
    ASSERT_TRUE(pass_until([&] { return caster.connections() == 3 && requested(2); }));
    EXPECT_EQ(caster.request(2).rfind("GET /THIRD ", 0), 0u);
    EXPECT_TRUE(pass_until([this] { return ClientState() == 1; }));
}
