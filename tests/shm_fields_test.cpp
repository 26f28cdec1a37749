// Field names of the shared-memory items: layout, text form and parsing.
#include <cstring>
#include <set>

#include "core/config_file.h"
#include "core/operate_names.h"
#include "core/shm_fields.h"
#include "tests/test_support.h"

namespace {

// The item's bytes inside a record, as the accessors copy them.
std::vector<uint8_t> ItemBytes(const ConfigRecord &record, int item)
{
    // The layout gives the item's offset and size within ConfigRecord, and the bytes are copied
    // exactly as the accessors would copy them.
    ShareMemoryItem where = ConfigItemLayout(item);
    const auto *base = reinterpret_cast<const uint8_t *>(&record) + where.offset;
    return std::vector<uint8_t>(base, base + where.size);
}

void StoreItem(ConfigRecord &record, int item, const std::vector<uint8_t> &bytes)
{
    // Writes the item's bytes back at the same offset, and only as many bytes as the vector holds.
    std::memcpy(reinterpret_cast<uint8_t *>(&record) + ConfigItemLayout(item).offset, bytes.data(), bytes.size());
}

// Sets one configuration field by name in a record; returns the parse result.
int SetByName(ConfigRecord &record, const std::string &name, const std::string &value, std::string *error = nullptr)
{
    // Looks the name up in the config segment and gets back the owning item, so the whole item can
    // be copied out, parsed and stored back. An unknown name returns -2, which the parse's -1 for
    // a refused value cannot be confused with.
    const ShmItemInfo *item = nullptr;
    const ShmField *field = ShmField_Find(SHM_SEGMENT_CONFIG, name, &item);
    if (!field)
        return -2;
    std::vector<uint8_t> bytes = ItemBytes(record, item->item);
    int rc = ShmField_Parse(*field, value, bytes.data(), bytes.size(), error);
    // The bytes are stored back even when the parse fails. This leaves the record unchanged only
    // because a refused parse leaves the buffer as it was, which the refusal test checks byte by
    // byte.
    StoreItem(record, item->item, bytes);
    return rc;
}

std::string GetByName(const ConfigRecord &record, const std::string &name)
{
    const ShmItemInfo *item = nullptr;
    const ShmField *field = ShmField_Find(SHM_SEGMENT_CONFIG, name, &item);
    if (!field)
        return "(no such field)";
    // Formats from a copy of the item, so reading never touches the record.
    std::vector<uint8_t> bytes = ItemBytes(record, item->item);
    return ShmField_Format(*field, bytes.data(), bytes.size());
}

}  // namespace

// Names must be unique within each segment (the set is rebuilt per segment), and aliases share the
// same namespace as the names.
TEST(ShmFields, EveryFieldLiesInsideItsItemAndEveryNameIsUnique)
{
    for (int segment : {SHM_SEGMENT_CONFIG, SHM_SEGMENT_MONITOR, SHM_SEGMENT_GNSS}) {
        std::set<std::string> names;
        for (const ShmItemInfo &info : ShmItems(segment)) {
            int access = 0;
            ShareMemoryItem where = segment == SHM_SEGMENT_CONFIG    ? ConfigItemLayout(info.item)
                                    : segment == SHM_SEGMENT_MONITOR ? MonitorItemLayout(info.item, &access)
                                                                     : GNSSInfoItemLayout(info.item);
            // A size of 0 from the layout means the info names no real item.
            ASSERT_GT(where.size, 0) << info.name << " is not an item";
            std::vector<uint8_t> bytes(static_cast<size_t>(where.size));
            for (const ShmField &field : info.fields) {
                // Formatting zero-filled item bytes must not report "(outside the item)", which
                // proves each field's offset and width fit inside its item.
                EXPECT_NE(ShmField_Format(field, bytes.data(), bytes.size()), "(outside the item)") << field.name;
                EXPECT_TRUE(names.insert(field.name).second) << "duplicate " << field.name;
                if (!field.alias.empty()) {
                    EXPECT_TRUE(names.insert(field.alias).second) << "duplicate " << field.alias;
                }
            }
        }
    }
}

TEST(ShmFields, NamesReachTheRecordFieldsTheyStandFor)
{
    static ConfigRecord record;
    // The record is static and cleared here, so each run starts from zeros.
    std::memset(&record, 0, sizeof record);
    const struct {
        const char *name;
        const char *value;
    } sets[] = {
        {"TCP1.WorkMode", "2"},          {"tcp1.enable", "1"},           {"TCP1.DS-TYPE", "R30"},
        {"TCP2.DS-R32", ",1074,1084,"},  {"TCP2.DS-R32-T", "-1,2"},      {"TCP2.DS-R32-E", "1,1"},
        {"NtripClient.MountPoint", "XYZ"}, {"NtripClient.CasterIP", "10.0.0.7"}, {"Antenna.High", "1.8"},
        {"StationPos.Latitude", "3030.5"}, {"StationPos.LatitudeHemisphere", "N"}, {"MAC", "00:1e:c0:5a:21:0f"},
        {"REC2.RecInterval", "0.5"},     {"REC2.Type", "CUSTOM"},        {"Switches.GNSS_Enable", "2"},
        {"MaskAngle", "-5"},             {"Radio.Frequency", "4635000"},
    };
    for (const auto &s : sets) {
        std::string error;
        ASSERT_EQ(SetByName(record, s.name, s.value, &error), 0) << s.name << ": " << error;
    }
    EXPECT_EQ(record.TCP[0].WorkMode, 2);
    EXPECT_EQ(record.TCP[0].DS.hdr.Enable, 1);
    EXPECT_EQ(record.TCP[0].DS.hdr.Type, DS_GROUP_R30);
    EXPECT_EQ(record.TCP[1].DS.R32[0].MsgID, 1074);
    EXPECT_EQ(record.TCP[1].DS.R32[1].MsgID, 1084);
    // The IDs given replace the whole list: the third entry is reset to 0. The leading and
    // trailing commas in ",1074,1084," are accepted.
    EXPECT_EQ(record.TCP[1].DS.R32[2].MsgID, 0) << "the IDs given are the whole group";
    // The -T and -E lists line up with the ID list by position, so "-1,2" gives the second entry
    // an interval of 2.
    EXPECT_EQ(record.TCP[1].DS.R32[1].Interval, 2);
    EXPECT_EQ(record.TCP[1].DS.R32[1].Enable, 1);
    EXPECT_STREQ(record.NtripClient.MountPoint, "XYZ");
    EXPECT_EQ(record.NtripClient.CasterIP[0], 10);
    EXPECT_EQ(record.NtripClient.CasterIP[3], 7);
    EXPECT_FLOAT_EQ(record.Antenna.High, 1.8f);
    EXPECT_DOUBLE_EQ(record.Station.Latitude, 3030.5);
    EXPECT_EQ(record.Station.LatitudeHemisphere, 'N');
    EXPECT_EQ(record.MAC[5], 0x0f);
    EXPECT_FLOAT_EQ(record.Rec[1].RecInterval, 0.5f);
    EXPECT_EQ(record.Rec[1].DS.hdr.Type, DS_GROUP_CUSTOM);
    EXPECT_EQ(record.GNSS_Enable, 2);
    EXPECT_EQ(record.MaskAngle, -5);
    EXPECT_STREQ(record.Radio.Frequency, "4635000");
    EXPECT_EQ(record.TCP[1].WorkMode, 0) << "nothing else moved";

    // And back as text that reads the same.
    EXPECT_EQ(GetByName(record, "TCP2.DS-R32"), "1074,1084");
    EXPECT_EQ(GetByName(record, "TCP2.DS-R32-T"), "-1,2");
    EXPECT_EQ(GetByName(record, "Antenna.High"), "1.8");
    EXPECT_EQ(GetByName(record, "StationPos.Latitude"), "3030.5");
    EXPECT_EQ(GetByName(record, "NtripClient.CasterIP"), "10.0.0.7");
    EXPECT_EQ(GetByName(record, "MAC"), "00:1e:c0:5a:21:0f");
    EXPECT_EQ(GetByName(record, "REC2.RecInterval"), "0.5");
}

TEST(ShmFields, BadValuesAreRefusedAndLeaveTheFieldAlone)
{
    static ConfigRecord record;
    std::memset(&record, 0, sizeof record);
    // Known values are set first so that each refusal can be shown to leave them untouched.
    ASSERT_EQ(SetByName(record, "NtripClient.MountPoint", "KEEP"), 0);
    ASSERT_EQ(SetByName(record, "TCP1.WorkMode", "1"), 0);
    const struct {
        const char *name;
        const char *value;
    } refused[] = {
        {"NtripClient.MountPoint", "M23456789012345678901234567890123"},  // 33 characters in 33 bytes
        {"NtripClient.Enable", "256"},
        {"NtripClient.Enable", "-1"},
        {"NtripClient.Enable", "yes"},
        {"NtripClient.CasterIP", "1.2.3"},
        {"NtripClient.CasterIP", "1.2.3.256"},
        {"TCP1.WorkMode", "2x"},
        {"TCP1.WorkMode", ""},
        {"TCP1.DS-R30", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21"},
        {"TCP1.DS-R30", "1004,,1012"},
        {"TCP1.DS-R30", "1004,0"},
        {"TCP1.DS-R30-E", "1,2"},
        {"TCP1.DS-R30-T", "128"},
        {"TCP1.DS-TYPE", "FOO"},
        {"TCP1.DS-TYPE", "11"},
        {"Antenna.High", "tall"},
        {"StationPos.LatitudeHemisphere", "NS"},
        {"MAC", "00:1e:c0:5a:21"},
    };
    for (const auto &r : refused) {
        // The whole record is compared after each refused value, so even a partial write fails the
        // test, and every refusal must also fill in the error text.
        static ConfigRecord before;
        before = record;
        std::string error;
        EXPECT_EQ(SetByName(record, r.name, r.value, &error), -1) << r.name << " = '" << r.value << "'";
        EXPECT_FALSE(error.empty()) << r.name;
        EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0) << r.name << " = '" << r.value << "' changed bytes";
    }
    EXPECT_STREQ(record.NtripClient.MountPoint, "KEEP");
    EXPECT_EQ(SetByName(record, "NtripClient.MountPoint", "M2345678901234567890123456789012"), 0) << "32 fit";
}

TEST(ShmFields, FloatsReadAsNumbers)
{
    // Monitor items can be found by a lowercase name. The free-space field is a 4-byte float that
    // always formats with at least one decimal: 80000 gives "80000.0", and 1234.5 gives "1234.5".
    const ShmItemInfo *item = ShmItem_Find(SHM_SEGMENT_MONITOR, "cardfreespace");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->item, MONITOR_CARD_FREE_SPACE);
    float space = 80000.0f;
    uint8_t bytes[4];
    std::memcpy(bytes, &space, 4);
    EXPECT_EQ(ShmField_Format(item->fields[0], bytes, 4), "80000.0");
    ASSERT_EQ(ShmField_Parse(item->fields[0], "1234.5", bytes, 4, nullptr), 0);
    std::memcpy(&space, bytes, 4);
    EXPECT_FLOAT_EQ(space, 1234.5f);
    EXPECT_EQ(ShmField_Format(item->fields[0], bytes, 4), "1234.5");
}

// Every data-stream line of the factory file reads the same through the field
// of that name, so the names are the file's own keys.
class FactoryRecordFields : public SharedMemoryTest {};

TEST_F(FactoryRecordFields, DataStreamFieldsMatchTheFileLines)
{
    // Installs the factory configuration file under the test root and loads it into the record.
    root_.install_factory_config();
    ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    const ConfigRecord &record = *Config_Record(&TolvanConfig);
    const std::pair<std::string, std::string> prefixes[] = {
        {"COM1", "COM1"}, {"COM2", "COM2"}, {"TCP1", "TCP1"},   {"TCP2", "TCP2"},
        {"NRPS", "NtripServer"}, {"REC1", "REC1"}, {"REC2", "REC2"}, {"Radio", "Radio"},
    };
    int compared = 0;
    // A line such as "TCP1-DS-R30:,1004,1012," becomes the field name "TCP1.DS-R30" and the value
    // "1004,1012", which GetByName must produce.
    for (const std::string &line : FileLines(root_.at("/app/ConfigFile.txt"))) {
        size_t dash = line.find("-DS-");
        size_t colon = line.find(':');
        if (dash == std::string::npos || colon == std::string::npos)
            continue;
        std::string item;
        for (const auto &[prefix, name] : prefixes)
            if (line.compare(0, dash, prefix) == 0)
                item = name;
        // Each data-stream line must start with one of the prefixes listed above, and NRPS maps to
        // the NtripServer item.
        ASSERT_FALSE(item.empty()) << line;
        std::string name = item + "." + line.substr(dash + 1, colon - dash - 1);
        std::string values = line.substr(colon + 1);
        if (!values.empty() && values.front() == ',')
            values.erase(0, 1);
        if (!values.empty() && values.back() == ',')
            values.pop_back();
        EXPECT_EQ(GetByName(record, name), values) << line;
        ++compared;
    }
    // The total is 4*32+17+2*8+17, which is 178 compared lines.
    EXPECT_EQ(compared, 4 * 32 + 17 + 2 * 8 + 17) << "every data-stream line of the file";
}

TEST(OperateNames, NamesAndCodesGoBothWays)
{
    int count = 0;
    const OperateName *names = Operate_Names(&count);
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        // The table can hold entries without a name, which are skipped. Each named entry must be
        // unique and map to its code and back.
        if (!names[i].name)
            continue;
        EXPECT_TRUE(seen.insert(names[i].name).second) << names[i].name;
        EXPECT_EQ(Operate_CodeOf(names[i].name), names[i].code) << names[i].name;
        EXPECT_STREQ(Operate_NameOf(names[i].code), names[i].name);
    }
    EXPECT_EQ(Operate_CodeOf("MASK-ANGLE"), 16);
    EXPECT_EQ(Operate_CodeOf("save"), 10);
    // A decimal string is accepted for any code without a name, while 0, 256 and unknown names
    // give -1.
    EXPECT_EQ(Operate_CodeOf("41"), 41) << "codes without a name still go by number";
    EXPECT_EQ(Operate_CodeOf("0"), -1);
    EXPECT_EQ(Operate_CodeOf("256"), -1);
    EXPECT_EQ(Operate_CodeOf("no-such-op"), -1);
}
