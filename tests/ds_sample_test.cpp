// The sample-control list: merging the outputs' selections, the commands the
// board receives on its line for each update cycle, and the list operations.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gnss/ds_sample.h"
#include "gnss/list.h"
#include "tests/oem_line_fixture.h"

namespace {

// Builds a selection entry from a message ID, a rate code and an enable flag (on by default). The
// two zeros and the empty braces leave the other fields zero.
DSMsgEntry Entry(uint16_t id, int8_t code, uint8_t enable = 1)
{
    return DSMsgEntry{id, code, 0, 0, enable, {}};
}

// One list node reduced to the three values the tests compare: message ID, merged rate code and
// how many selections named it. The defaulted == lets gtest compare whole vectors of them.
struct NodeView {
    int id, code, count;
    bool operator==(const NodeView &) const = default;
};

// Lets gtest print a mismatching node as {id, code, count} instead of as raw bytes.
std::ostream &operator<<(std::ostream &out, const NodeView &n)
{
    return out << "{" << n.id << ", " << n.code << ", " << n.count << "}";
}

// Walks from head to tail, so the vector's order is the list order the tests assert. The cast
// requires that every node's data is a MsgSampleCtrlInfo.
std::vector<NodeView> Nodes(const List &list)
{
    std::vector<NodeView> nodes;
    for (ListElmt *e = list.head; e; e = e->next) {
        auto *node = static_cast<MsgSampleCtrlInfo *>(e->data);
        nodes.push_back({node->MsgID, node->Interval, node->Count});
    }
    return nodes;
}

class DSSampleTest : public OemLineTest {
protected:
    // The base set-up runs before the list is initialised, and TearDown destroys the list before
    // the base tear-down, so the list never outlives the fixture it is used with.
    void SetUp() override
    {
        OemLineTest::SetUp();
        MsgSampleCtrlListInit(&MsgCtrlList);
    }
    void TearDown() override
    {
        list_destroy(&MsgCtrlList);
        OemLineTest::TearDown();
    }
    // Switches an output's selection on and chooses which group its Type reads. Entries written
    // into any other group of that output are then ignored, as the WhoContributes cases show.
    static void Select(DSConfigHeader &header, int type)
    {
        header.Enable = 1;
        header.Type = static_cast<int8_t>(type);
    }
    void SetFlag(uint8_t value) { SetMonitorParaToShareMemory(MONITOR_DS_UPDATE_FLAG, &value); }
    uint8_t Flag()
    {
        // Starts at 0xff so that a read which fills in nothing cannot pass as a cleared flag of 0.
        uint8_t value = 0xff;
        GetMonitorParaFromShareMemory(MONITOR_DS_UPDATE_FLAG, &value);
        return value;
    }
};

TEST_F(DSSampleTest, TwoOutputsWantingOneMessageMakeOneNodeAtTheFasterRate)
{
    Select(Config()->TCP[0].DS.hdr, DS_GROUP_R32);
    Config()->TCP[0].DS.R32[0] = Entry(1074, -1);
    Select(Config()->TCP[1].DS.hdr, DS_GROUP_R32);
    Config()->TCP[1].DS.R32[0] = Entry(1074, 2);

    // TCP 0 asks for 1074 with code -1 and TCP 1 asks with code 2. One node results, holding the
    // larger code 2 and a count of 2, and code 2 becomes a period of 0.50.
    ASSERT_EQ(CreateMsgSampleCtrlInfoList(&MsgCtrlList, &TolvanConfig), 0);
    EXPECT_EQ(Nodes(MsgCtrlList), (std::vector<NodeView>{{1074, 2, 2}}));
    EXPECT_EQ(MsgSampleCtrlInfoExecute(&MsgCtrlList), 1);
    EXPECT_EQ(Received(), "log com2 rtcm1074b ontime 0.50\r\n");
    // Resetting keeps the node but sets its code to -128 and its count to 0, which is the state a
    // full cycle leaves every node in.
    MsgSampleCtrlInfoResetting(&MsgCtrlList);
    EXPECT_EQ(Nodes(MsgCtrlList), (std::vector<NodeView>{{1074, -128, 0}}));
}

TEST_F(DSSampleTest, MergeTakesTheLargerCodeFromEveryKindOfOutput)
{
    ConfigRecord *cfg = Config();
    // 218 is wanted at -5 by TCP 0 and at -1 by the system, so it merges to -1 (1.00). 227 is off
    // on TCP 0 but on in the system, so it still gets 1.00. 1004 is wanted at -1 by the NTRIP
    // server and at 5 by record 1, so it gets 0.20. Commands follow the node order, and the nodes
    // are in order of first selection.
    Select(cfg->TCP[0].DS.hdr, DS_GROUP_NMEA);
    cfg->TCP[0].DS.NMEA[0] = Entry(218, -5);
    cfg->TCP[0].DS.NMEA[1] = Entry(227, -1, 0);  // not enabled
    Select(cfg->NtripServer.DS.hdr, DS_GROUP_R30);
    cfg->NtripServer.DS.R30[0] = Entry(1004, -1);
    cfg->NtripServer.DS.R30[1] = Entry(1005, -128);
    Select(cfg->Rec[1].DS.hdr, DS_GROUP_EPH);
    // RecMode 1 lets record channel 1 contribute whatever its recording state, as the "record type
    // 10, automatic" case shows with state 0.
    cfg->Rec[1].RecMode = 1;
    cfg->Rec[1].DS.EPH[0] = Entry(1004, 5);
    cfg->SystemDS[0] = Entry(218, -1);
    cfg->SystemDS[1] = Entry(227, -1);

    GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
    EXPECT_EQ(Received(),
              "log com2 gpgga ontime 1.00\r\n"
              "log com2 rtcm1004b ontime 0.20\r\n"
              "log com2 rtcm1005b ontime 3 2\r\n"
              "log com2 gpzda ontime 1.00\r\n");
    EXPECT_EQ(Nodes(MsgCtrlList),
              (std::vector<NodeView>{{218, -128, 0}, {1004, -128, 0}, {1005, -128, 0}, {227, -128, 0}}));
}

// A message nobody wants any more is unlogged and its node removed, wherever
// it stands in the list; the others keep their order and later nodes are
// still appended at the tail.
TEST_F(DSSampleTest, UnwantedMessagesAreUnloggedAndRemovedKeepingOrder)
{
    // The first cycle logs all four. The later cycles depend on the list and the board still
    // holding what the cycle before them left.
    ConfigRecord *cfg = Config();
    Select(cfg->TCP[0].DS.hdr, DS_GROUP_R32);
    DSMsgEntry *r32 = cfg->TCP[0].DS.R32;
    r32[0] = Entry(1074, -1);
    r32[1] = Entry(1075, -1);
    r32[2] = Entry(1084, 1);
    r32[3] = Entry(1085, 1);
    GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
    EXPECT_EQ(Received(),
              "log com2 rtcm1074b ontime 1.00\r\n"
              "log com2 rtcm1075b ontime 1.00\r\n"
              "log com2 rtcm1084b ontime 1.00\r\n"
              "log com2 rtcm1085b ontime 1.00\r\n");

    // Only the dropped message is unlogged. 1074, 1084 and 1085 are not resent, because the cycle
    // compares with what port 2 was last asked for.
    r32[1].Enable = 0;  // middle; the others are on the board already
    GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
    EXPECT_EQ(Received(), "unlog com2 rtcm1075b\r\n");
    EXPECT_EQ(MsgCtrlList.size, 3);

    r32[0].Enable = 0;  // head
    r32[3].Enable = 0;  // tail
    // Head and tail go in the same cycle as a new entry arrives. The new node lands behind the
    // surviving 1084, as the final node list shows.
    r32[4] = Entry(1094, -128);
    GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
    EXPECT_EQ(Received(),
              "unlog com2 rtcm1074b\r\n"
              "unlog com2 rtcm1085b\r\n"
              "log com2 rtcm1094b ontime 3 1\r\n");
    EXPECT_EQ(Nodes(MsgCtrlList), (std::vector<NodeView>{{1084, -128, 0}, {1094, -128, 0}}));

    // The output switched off: everything goes.
    cfg->TCP[0].DS.hdr.Enable = 0;
    // With the header off, no group is read, so every node is unlogged and removed and the list is
    // left with null head and tail.
    GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
    EXPECT_EQ(Received(), "unlog com2 rtcm1084b\r\nunlog com2 rtcm1094b\r\n");
    EXPECT_EQ(MsgCtrlList.size, 0);
    EXPECT_EQ(MsgCtrlList.head, nullptr);
    EXPECT_EQ(MsgCtrlList.tail, nullptr);

    // And the list still grows from empty.
    cfg->TCP[0].DS.hdr.Enable = 1;
    // Both messages are logged again because the previous cycle unlogged them. This shows that an
    // emptied list accepts nodes at its head again.
    GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
    EXPECT_EQ(Received(), "log com2 rtcm1084b ontime 1.00\r\nlog com2 rtcm1094b ontime 3 1\r\n");
}

TEST_F(DSSampleTest, UnknownMessageMakesANodeButSendsNothing)
{
    Select(Config()->TCP[1].DS.hdr, DS_GROUP_R32);
    Config()->TCP[1].DS.R32[0] = Entry(1044, -1);
    Config()->TCP[1].DS.R32[1] = Entry(1230, -1);
    // 1044 gets a node like any selection, but only 1230 produces a command, so an ID with no
    // command text is kept in the list without reaching the board.
    GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
    EXPECT_EQ(Received(), "log com2 rtcm1230b ontime 1.00\r\n");
    EXPECT_EQ(Nodes(MsgCtrlList), (std::vector<NodeView>{{1044, -128, 0}, {1230, -128, 0}}));

    // Dropping 1044 removes its node without an unlog, since nothing was ever logged for it.
    Config()->TCP[1].DS.R32[0].Enable = 0;
    GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
    EXPECT_EQ(Received(), "") << "nothing to unlog, and 1230 is on the board already";
    EXPECT_EQ(Nodes(MsgCtrlList), (std::vector<NodeView>{{1230, -128, 0}}));
}

// Selections whose type the output does not have, and record channels that
// neither record nor start automatically, contribute nothing.
TEST_F(DSSampleTest, WhoContributes)
{
    // setup writes one output's selection into a zeroed config. rec_state gives the user recording
    // state of record channels 1 and 2 (Rec[0] and Rec[1]). contributes says whether message 1
    // should reach the board at 1.00.
    struct Case {
        const char *name;
        void (*setup)(ConfigRecord *);
        uint8_t rec_state[2];
        bool contributes;
    };
    const Case cases[] = {
        {"NTRIP server type 7",
         [](ConfigRecord *c) {
             // BINEX is not a group the NTRIP server's lookup returns, so the R23 entry is never
             // read.
             c->NtripServer.DS.hdr = {1, DS_GROUP_BINEX, {}};
             c->NtripServer.DS.R23[0] = Entry(1, -1);
         },
         {0, 0}, false},
        {"NTRIP server type 3",
         [](ConfigRecord *c) {
             c->NtripServer.DS.hdr = {1, DS_GROUP_R23, {}};
             c->NtripServer.DS.R23[0] = Entry(1, -1);
         },
         {0, 0}, true},
        {"NTRIP server disabled",
         [](ConfigRecord *c) {
             c->NtripServer.DS.hdr = {0, DS_GROUP_R23, {}};
             c->NtripServer.DS.R23[0] = Entry(1, -1);
         },
         {0, 0}, false},
        {"record type 3, automatic",
         [](ConfigRecord *c) {
             // Record channels have no R23 group, so neither the automatic mode nor recording
             // state 1 makes this entry count.
             c->Rec[0].RecMode = 1;
             c->Rec[0].DS.hdr = {1, DS_GROUP_R23, {}};
             c->Rec[0].DS.EPH[0] = Entry(1, -1);
             c->Rec[0].DS.CUSTOM[0] = Entry(1, -1);
         },
         {1, 0}, false},
        {"record type 10, automatic",
         [](ConfigRecord *c) {
             c->Rec[0].RecMode = 1;
             c->Rec[0].DS.hdr = {1, DS_GROUP_CUSTOM, {}};
             c->Rec[0].DS.CUSTOM[0] = Entry(1, -1);
         },
         {0, 0}, true},
        {"record type 2, manual, not recording",
         [](ConfigRecord *c) {
             // Manual mode depends on the channel's own state. Rec[1] is channel 2, so {1, 0}
             // leaves it out and {0, 1} below brings it in.
             c->Rec[1].RecMode = 0;
             c->Rec[1].DS.hdr = {1, DS_GROUP_EPH, {}};
             c->Rec[1].DS.EPH[0] = Entry(1, -1);
         },
         {1, 0}, false},
        {"record type 2, manual, recording",
         [](ConfigRecord *c) {
             c->Rec[1].RecMode = 0;
             c->Rec[1].DS.hdr = {1, DS_GROUP_EPH, {}};
             c->Rec[1].DS.EPH[0] = Entry(1, -1);
         },
         {0, 1}, true},
        {"TCP type 11",
         [](ConfigRecord *c) {
             // Type 11 is outside the lookup's range and maps to no group.
             c->TCP[0].DS.hdr = {1, 11, {}};
             c->TCP[0].DS.NMEA[0] = Entry(1, -1);
             c->TCP[0].DS.CUSTOM[0] = Entry(1, -1);
         },
         {0, 0}, false},
        {"COM outputs are commanded elsewhere",
         [](ConfigRecord *c) {
             // A COM selection never produces a port-2 command from this cycle.
             c->COM[0].DS.hdr = {1, DS_GROUP_R23, {}};
             c->COM[0].DS.R23[0] = Entry(1, -1);
         },
         {0, 0}, false},
    };
    for (const Case &c : cases) {
        // The whole config is zeroed first, so only the case's own setup can contribute.
        std::memset(Config(), 0, sizeof(ConfigRecord));
        SetReceiverRecUsrState(1, c.rec_state[0]);
        SetReceiverRecUsrState(2, c.rec_state[1]);
        c.setup(Config());
        GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
        std::string sent = Received();
        EXPECT_EQ(sent, c.contributes ? "log com2 rtcm1b ontime 1.00\r\n" : "") << c.name;
        // Leave the board with nothing logged for the next case.
        std::memset(Config(), 0, sizeof(ConfigRecord));
        GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
        EXPECT_EQ(Received(), c.contributes ? "unlog com2 rtcm1b\r\n" : "") << c.name;
        ASSERT_EQ(MsgCtrlList.size, 0) << c.name;
    }
}

TEST_F(DSSampleTest, UpdateHandleRunsOnlyWhenFlaggedAndClearsTheFlag)
{
    // A null config is refused with -1 before the flag is looked at.
    EXPECT_EQ(GNSS_DSParaSampleUpdateHandle(nullptr), -1);
    Config()->SystemDS[0] = Entry(218, -1);
    SetFlag(0);
    // With the flag at 0, the handle returns 0 and sends nothing, even though a system entry is
    // set.
    EXPECT_EQ(GNSS_DSParaSampleUpdateHandle(&TolvanConfig), 0);
    EXPECT_EQ(Received(), "");
    EXPECT_EQ(MsgCtrlList.size, 0);

    SetFlag(1);
    // A raised flag runs one cycle, returns 1 and clears the flag, so the very next call is back
    // to 0 with nothing sent.
    EXPECT_EQ(GNSS_DSParaSampleUpdateHandle(&TolvanConfig), 1);
    EXPECT_EQ(Received(), "log com2 gpgga ontime 1.00\r\n");
    EXPECT_EQ(Flag(), 0);
    EXPECT_EQ(GNSS_DSParaSampleUpdateHandle(&TolvanConfig), 0);
    EXPECT_EQ(Received(), "");
}

TEST_F(DSSampleTest, SystemReinitialisationLogsGgaFirst)
{
    Config()->SystemDS[0] = Entry(218, -1);
    Config()->SystemDS[1] = Entry(227, -1);
    // The system entries are logged once each with GGA first. The cycle that follows within the
    // call finds them already on the board and sends nothing more.
    EXPECT_EQ(GNSS_SystemDSParaInit(&TolvanConfig), 0);
    EXPECT_EQ(Received(),
              "log com2 gpgga ontime 1.00\r\n"
              "log com2 gpzda ontime 1.00\r\n") << "GGA first, and once: the cycle finds it on the board";
    EXPECT_EQ(GNSS_SystemDSParaInit(nullptr), -1);
}

// Port 2 changes by difference from what it was last asked for: a message
// another output changed is the only one sent, nothing is stopped and
// restarted, and only the board losing its logs brings the whole set again.
TEST_F(DSSampleTest, Port2ChangesByDifferenceUntilTheBoardLosesItsLogs)
{
    ConfigRecord *cfg = Config();
    // 140 at code 20 gives rangecmpb at 0.05. GGA merges code 20 with the system's -1 to 20
    // (0.05), and ZDA stays at 1.00. This is the whole set any reissue must reproduce.
    Select(cfg->TCP[0].DS.hdr, DS_GROUP_CUSTOM);
    cfg->TCP[0].DS.CUSTOM[0] = Entry(140, 20);
    cfg->TCP[0].DS.CUSTOM[1] = Entry(218, 20);
    cfg->SystemDS[0] = Entry(218, -1);
    cfg->SystemDS[1] = Entry(227, -1);
    const std::string whole = "log com2 rangecmpb ontime 0.05\r\n"
                              "log com2 gpgga ontime 0.05\r\n"
                              "log com2 gpzda ontime 1.00\r\n";
    GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
    ASSERT_EQ(Received(), whole);

    // Each step's change stays in the config for the following steps. board_receives is what that
    // one cycle must put on the line.
    const struct {
        const char *what;
        void (*change)(ConfigRecord *);
        const char *board_receives;
    } steps[] = {
        {"nothing changed", [](ConfigRecord *) {}, ""},
        {"another output wants GGA slower", [](ConfigRecord *c) {
             // Code 1 is lower than TCP 0's 20, so the merged GGA rate does not change and nothing
             // is sent. A code of 1 on 227 likewise matches -1's 1.00 period.
             Select(c->TCP[1].DS.hdr, DS_GROUP_NMEA);
             c->TCP[1].DS.NMEA[0] = Entry(218, 1);
         }, ""},
        {"a new message", [](ConfigRecord *c) { c->TCP[1].DS.NMEA[1] = Entry(225, 1); },
         "log com2 gprmc ontime 1.00\r\n"},
        {"a new rate", [](ConfigRecord *c) { c->TCP[1].DS.NMEA[1] = Entry(225, 5); },
         "log com2 gprmc ontime 0.20\r\n"},
        {"a code of the same period", [](ConfigRecord *c) { c->SystemDS[1] = Entry(227, 1); }, ""},
        {"no longer wanted", [](ConfigRecord *c) { c->TCP[1].DS.hdr.Enable = 0; }, "unlog com2 gprmc\r\n"},
        {"the default set", [](ConfigRecord *) {}, ""},
    };
    for (const auto &step : steps) {
        step.change(cfg);
        // The step's name alone routes it to OEM_DEFAULT_CMD instead of a cycle, so renaming that
        // entry silently changes what is tested.
        if (std::string(step.what) == "the default set")
            OEM_DEFAULT_CMD();
        else
            GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
        std::string received = Received();
        if (std::string(step.what) == "the default set") {
            // The default commands leave GGA alone, so the rate set by the list survives them.
            EXPECT_EQ(received.find("gpgga"), std::string::npos) << "GGA stays at 20 Hz: " << received;
            EXPECT_NE(received.find("log timea ontime 1\r\n"), std::string::npos) << received;
        } else {
            EXPECT_EQ(received, step.board_receives) << step.what;
        }
    }

    // What makes the board drop its port-2 logs brings the whole set again;
    // another port's "unlogall" does not.
    const struct {
        const char *text;
        bool whole;
    } losses[] = {
        {"unlogall com1\r\n", false},
        {"log com2 bestposb ontime 1\r\nunlogall\r\n", true},
        {"UNLOGALL COM2\r\n", true},
        {"freset\r\n", true},
        {"unlogall thisport\r\n", true},
    };
    for (const auto &loss : losses) {
        GNSS_WriteCMDToOEM(&GNSSUartInfo, loss.text, static_cast<int>(std::strlen(loss.text)));
        // Drains the loss command itself, so that only the reissue's output is compared. Note that
        // the upper-case form and the bare unlogall issued after a port-2 log are both treated as
        // port-2 losses.
        Received();
        GNSS_DSSampleReissue();
        EXPECT_EQ(Received(), loss.whole ? whole : "") << loss.text;
    }
    GNSS_UnlogAll();
    Received();
    GNSS_DSSampleReissue();
    EXPECT_EQ(Received(), whole) << "after unlogall";
}

TEST(DSGroupLookup, SelectedGroupAndCapacityPerOutputKind)
{
    // Static, so the objects are zero-initialised and their member arrays have fixed addresses for
    // the case tables to compare against.
    static DSConfigFull full;
    static DSConfigDiff diff;
    static DSConfigRecord rec;
    struct FullCase {
        int type;
        DSMsgEntry *group;
        int capacity;
    };
    // For COM and TCP, types 1 to 10 each select one group with its capacity. Type 0, 11 and -1
    // give null and a capacity of 0.
    const FullCase full_cases[] = {
        {0, nullptr, 0},           {1, full.NMEA, 15},   {2, full.EPH, 15},     {3, full.R23, 20},
        {4, full.R30, 20},         {5, full.R32, 20},    {6, full.CMR, 8},      {7, full.BINEX, 12},
        {8, full.QX, 12},          {9, full.WEATHER, 6}, {10, full.CUSTOM, 12}, {11, nullptr, 0},
        {-1, nullptr, 0},
    };
    for (const FullCase &c : full_cases) {
        full.hdr = {1, static_cast<int8_t>(c.type), {}};
        int capacity = 0;
        EXPECT_EQ(GetCOMOrTCPEnableTransDSMsgPointer(&full, &capacity), c.group) << c.type;
        EXPECT_EQ(capacity, c.capacity) << c.type;
        // A disabled header gives null whatever the type. The capacity is not checked on this
        // call.
        full.hdr.Enable = 0;
        EXPECT_EQ(GetCOMOrTCPEnableTransDSMsgPointer(&full, &capacity), nullptr) << c.type;
    }
    // The NTRIP server resolves only R23, R30, R32, CMR and CUSTOM.
    const FullCase diff_cases[] = {
        {1, nullptr, 0},  {2, nullptr, 0},     {3, diff.R23, 20}, {4, diff.R30, 20}, {5, diff.R32, 20},
        {6, diff.CMR, 8}, {7, nullptr, 0},     {9, nullptr, 0},   {10, diff.CUSTOM, 12},
    };
    for (const FullCase &c : diff_cases) {
        diff.hdr = {1, static_cast<int8_t>(c.type), {}};
        int capacity = 0;
        EXPECT_EQ(GetNtripServerEnableTransDSMsgPointer(&diff, &capacity), c.group) << c.type;
        EXPECT_EQ(capacity, c.capacity) << c.type;
    }
    // Record channels resolve only EPH and CUSTOM.
    const FullCase rec_cases[] = {
        {1, nullptr, 0}, {2, rec.EPH, 15}, {3, nullptr, 0}, {10, rec.CUSTOM, 12},
    };
    for (const FullCase &c : rec_cases) {
        rec.hdr = {1, static_cast<int8_t>(c.type), {}};
        int capacity = 0;
        EXPECT_EQ(GetRecordEnableTransDSMsgPointer(&rec, &capacity), c.group) << c.type;
        EXPECT_EQ(capacity, c.capacity) << c.type;
    }
    // A null config gives null even with a null capacity pointer.
    EXPECT_EQ(GetCOMOrTCPEnableTransDSMsgPointer(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetNtripServerEnableTransDSMsgPointer(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetRecordEnableTransDSMsgPointer(nullptr, nullptr), nullptr);
}

TEST(DSSampleList, WriteMergesFindsAndMatches)
{
    List list{};
    MsgSampleCtrlListInit(&list);
    // ID 0 and the disabled 227 are skipped. 218 appears twice and merges to -1 with count 2.
    // Write returns 3, the number of entries taken (two for 218, one for 1074).
    const DSMsgEntry group[] = {Entry(218, -5), Entry(0, 1), Entry(227, 2, 0), Entry(218, -1), Entry(1074, 1)};
    EXPECT_EQ(MsgSampleCtrlInfoWrite(&list, group, 5), 3);
    EXPECT_EQ(Nodes(list), (std::vector<NodeView>{{218, -1, 2}, {1074, 1, 1}}));
    ListElmt *found = MsgSampleCtrlInfoFind(&list, 1074);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<MsgSampleCtrlInfo *>(found->data)->MsgID, 1074);
    EXPECT_EQ(MsgSampleCtrlInfoFind(&list, 227), nullptr);
    // Match compares IDs only: 0 for equal IDs even when code and count differ, 1 for different
    // IDs, and -1 for a null side.
    MsgSampleCtrlInfo a = {5, 0, 0}, b = {5, 1, 1}, c = {6, 0, 0};
    EXPECT_EQ(MsgSampleCtrlInfoMatch(&a, &b), 0);
    EXPECT_EQ(MsgSampleCtrlInfoMatch(&a, &c), 1);
    EXPECT_EQ(MsgSampleCtrlInfoMatch(&a, nullptr), -1);
    // A null group or a null list is refused with -1.
    EXPECT_EQ(MsgSampleCtrlInfoWrite(&list, nullptr, 5), -1);
    EXPECT_EQ(MsgSampleCtrlInfoWrite(nullptr, group, 5), -1);
    list_destroy(&list);
    EXPECT_EQ(list.size, 0);
}

int g_destroyed = 0;
// Frees and counts, so the test can check that destroy reaches every element still in the list.
void CountingDestroy(void *data)
{
    ++g_destroyed;
    std::free(data);
}

int *NewInt(int v)
{
    int *p = static_cast<int *>(std::malloc(sizeof(int)));
    *p = v;
    return p;
}

std::vector<int> Values(const List &list)
{
    std::vector<int> values;
    for (ListElmt *e = list.head; e; e = e->next)
        values.push_back(*static_cast<int *>(e->data));
    return values;
}

TEST(ListOperations, InsertRemoveAndDestroy)
{
    List list;
    list_init(&list, CountingDestroy);
    void *data = nullptr;
    // Removing the head of an empty list fails with -1.
    EXPECT_EQ(list_rem_next(&list, nullptr, &data), -1);

    // Trace: 2 into the empty list; 1 ahead of it gives [1,2]; 4 behind the tail gives [1,2,4]; 3
    // behind the second element gives [1,2,3,4].
    ASSERT_EQ(list_ins_next(&list, nullptr, NewInt(2)), 0);  // head of an empty list is the tail too
    EXPECT_EQ(list.head, list.tail);
    ASSERT_EQ(list_ins_next(&list, nullptr, NewInt(1)), 0);  // new head
    ASSERT_EQ(list_ins_next(&list, list.tail, NewInt(4)), 0);  // behind the tail: new tail
    ASSERT_EQ(list_ins_next(&list, list.head->next, NewInt(3)), 0);  // in the middle
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(list.size, 4);
    EXPECT_EQ(*static_cast<int *>(list.tail->data), 4);

    EXPECT_EQ(list_rem_next(&list, list.tail, &data), -1);  // the tail has no successor
    ListElmt *third = list.head->next->next;
    // Removing after the third element takes 4 and makes the third element the tail. Removed data
    // goes back to the caller, not to destroy, so the test frees it itself.
    ASSERT_EQ(list_rem_next(&list, third, &data), 0);  // removes the tail
    EXPECT_EQ(*static_cast<int *>(data), 4);
    std::free(data);
    EXPECT_EQ(list.tail, third);
    ASSERT_EQ(list_rem_next(&list, nullptr, &data), 0);  // removes the head
    EXPECT_EQ(*static_cast<int *>(data), 1);
    std::free(data);
    EXPECT_EQ(Values(list), (std::vector<int>{2, 3}));
    EXPECT_EQ(list.size, 2);

    g_destroyed = 0;
    // Destroy calls the destroy function once for each of the two remaining elements, then clears
    // size, head, tail and the function itself.
    list_destroy(&list);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(list.size, 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.destroy, nullptr);

    // Without a destroy function the list holds a stack int. Removal hands back the very same
    // pointer, and removing the only element leaves the tail null.
    list_init(&list, nullptr);
    int kept = 7;
    ASSERT_EQ(list_ins_next(&list, nullptr, &kept), 0);
    ASSERT_EQ(list_rem_next(&list, nullptr, &data), 0);
    EXPECT_EQ(data, &kept);
    EXPECT_EQ(list.tail, nullptr);
}

}  // namespace
