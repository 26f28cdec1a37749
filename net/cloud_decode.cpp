/*
 * Turns the JSON body of a received cloud message into a plain CloudMessage record, and provides
 * the Base64 coder used both here and by the outgoing message builder. Cloud_DecodeMessage
 * classifies the ID with CloudMessage_Kind, then ParseBody accepts either a raw JSON object or
 * Base64 text of one. The Member, Integer, Text and Number helpers read single keys so that a
 * missing key leaves a zero or empty field instead of failing. Commands read "f27" and, for three
 * command numbers, the nested "f26" object; responses and account answers read "f0", and a
 * successful account answer also reads "f26".
 */
#include "net/cloud_decode.h"

#include <json-c/json.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The position of c in kAlphabet is its 6-bit value, e.g. 'A' gives 0, 'a' 26 and '/' 63; any
// other character gives -1. The c test is needed because strchr also finds the terminating NUL,
// which would otherwise yield 64.
int Base64Value(char c)
{
    const char *at = std::strchr(kAlphabet, c);
    return (c && at) ? static_cast<int>(at - kAlphabet) : -1;
}

// Owns one parsed JSON value.
struct Json {
    // The single owned reference is released on destruction, so every early return in
    // Cloud_DecodeMessage frees the parsed tree.
    json_object *root = nullptr;
    ~Json()
    {
        if (root)
            json_object_put(root);
    }
};

// Returns null when object is null, is not a JSON object, or lacks key, so callers can pass an
// absent "f26" straight through without checks.
json_object *Member(json_object *object, const char *key)
{
    json_object *value = nullptr;
    if (!object || !json_object_is_type(object, json_type_object) || !json_object_object_get_ex(object, key, &value))
        return nullptr;
    return value;
}

// Any present member counts as success and is converted by json-c whatever its type; on a missing
// key *out is left as it was.
bool Integer(json_object *object, const char *key, int *out)
{
    json_object *value = Member(object, key);
    if (!value)
        return false;
    *out = json_object_get_int(value);
    return true;
}

// out becomes empty for a missing or JSON null member; otherwise json-c's string form is copied
// and truncated to size - 1 bytes, so a JSON number 2101 arrives as "2101".
void Text(json_object *object, const char *key, char *out, size_t size)
{
    out[0] = '\0';
    json_object *value = Member(object, key);
    if (!value || json_object_is_type(value, json_type_null))
        return;
    const char *text = json_object_get_string(value);
    if (text)
        std::snprintf(out, size, "%s", text);
}

// A number given as text or as a JSON number, read the "%lf" way.
bool Number(json_object *object, const char *key, double *out)
{
    json_object *value = Member(object, key);
    if (!value)
        return false;
    // json-c yields the text of a string or the printed form of a number, so "12.5" and 12.5 both
    // scan to 12.5; text that does not start with a number, or a non-finite result such as "inf",
    // fails and leaves *out unchanged.
    const char *text = json_object_get_string(value);
    double number = 0;
    if (!text || std::sscanf(text, "%lf", &number) != 1 || !std::isfinite(number))
        return false;
    *out = number;
    return true;
}

// Returns null for a null body, a non-positive length or all-whitespace text.
json_object *ParseBody(const char *body, int length)
{
    if (!body || length <= 0)
        return nullptr;
    std::string text(body, static_cast<size_t>(length));
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return nullptr;
    // A body whose first non-blank character is not '{' is taken as Base64, and the decoded bytes
    // replace the text; decoded output over 4096 bytes makes the decode fail.
    if (text[first] != '{') {
        uint8_t decoded[4096];
        int n = Cloud_Base64Decode(text.c_str(), static_cast<int>(text.size()), decoded, sizeof decoded);
        if (n <= 0)
            return nullptr;
        text.assign(reinterpret_cast<const char *>(decoded), static_cast<size_t>(n));
    }
    json_tokener *tokener = json_tokener_new();
    if (!tokener)
        return nullptr;
    json_object *root = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
    // Both a returned object and a tokener success are required, and the root must be an object;
    // an array or truncated text yields null, and any partial result is released.
    bool whole = json_tokener_get_error(tokener) == json_tokener_success;
    json_tokener_free(tokener);
    if (!root || !whole || !json_object_is_type(root, json_type_object)) {
        if (root)
            json_object_put(root);
        return nullptr;
    }
    return root;
}

// Called only when "f26" is an object; absent text keys become empty strings and an absent "f65"
// gives port 0.
void DecodeAccount(json_object *f26, CloudAccount *account)
{
    Text(f26, "f64", account->host, sizeof account->host);
    if (!Integer(f26, "f65", &account->port))
        account->port = 0;
    Text(f26, "f66", account->mount, sizeof account->mount);
    Text(f26, "f67", account->user, sizeof account->user);
    Text(f26, "f68", account->password, sizeof account->password);
}

// f26 may be null here because the command path does not require it; then every text is empty,
// port is 0 and all three has_ flags are false.
void DecodeSmartBase(json_object *f26, CloudSmartBase *base)
{
    Text(f26, "f76", base->host, sizeof base->host);
    if (!Integer(f26, "f77", &base->port))
        base->port = 0;
    Text(f26, "f78", base->user, sizeof base->user);
    Text(f26, "f79", base->password, sizeof base->password);
    Text(f26, "f80", base->mount, sizeof base->mount);
    base->has_latitude = Number(f26, "f73", &base->latitude);
    base->has_longitude = Number(f26, "f74", &base->longitude);
    base->has_height = Number(f26, "f75", &base->height);
}

// Each key is copied into the field of the same name; f63 keeps only the low byte of the integer,
// e.g. 300 becomes 44.
void DecodeUpdate(json_object *f26, CloudUpdateOrder *update)
{
    Text(f26, "f19", update->f19, sizeof update->f19);
    Text(f26, "f20", update->f20, sizeof update->f20);
    Text(f26, "f21", update->f21, sizeof update->f21);
    if (!Integer(f26, "f22", &update->f22))
        update->f22 = 0;
    Text(f26, "f23", update->f23, sizeof update->f23);
    Text(f26, "f24", update->f24, sizeof update->f24);
    Text(f26, "f25", update->f25, sizeof update->f25);
    if (!Integer(f26, "f37", &update->f37))
        update->f37 = 0;
    int byte = 0;
    update->f63 = Integer(f26, "f63", &byte) ? static_cast<uint8_t>(byte) : 0;
}

}  // namespace

// e.g. 23 gives CLOUD_MSG_ACCOUNT, 26 gives CLOUD_MSG_COMMAND, and 3 gives CLOUD_MSG_UNKNOWN, so
// Cloud_DecodeMessage rejects it.
int CloudMessage_Kind(int message_id)
{
    switch (message_id) {
    case 1: case 2: case 15: case 20: case 24: case 25: return CLOUD_MSG_RESPONSE;
    case 23: return CLOUD_MSG_ACCOUNT;
    case 19: case 21: case 22: case 26: case 27: return CLOUD_MSG_COMMAND;
    default: return CLOUD_MSG_UNKNOWN;
    }
}

int Cloud_DecodeMessage(int message_id, const char *body, int length, CloudMessage *out)
{
    // Zeroing first means that even on a -1 return out holds id and kind, with every other field
    // zero or empty.
    std::memset(out, 0, sizeof *out);
    out->id = message_id;
    out->kind = CloudMessage_Kind(message_id);
    if (out->kind == CLOUD_MSG_UNKNOWN)
        return -1;
    Json json;
    json.root = ParseBody(body, length);
    if (!json.root)
        return -1;
    // A command needs an integer "f27"; has_settings only records whether "f26" is an object, and
    // command 5 or any unlisted number returns 0 with just command and has_settings filled.
    if (out->kind == CLOUD_MSG_COMMAND) {
        if (!Integer(json.root, "f27", &out->command))
            return -1;
        json_object *f26 = Member(json.root, "f26");
        out->has_settings = f26 && json_object_is_type(f26, json_type_object);
        switch (out->command) {
        case CLOUD_CMD_UPLOAD_INTERVAL:
            out->has_upload_mode = Integer(f26, "f47", &out->upload_mode);
            break;
        case CLOUD_CMD_FIRMWARE_UPDATE: DecodeUpdate(f26, &out->update); break;
        case CLOUD_CMD_SMART_BASE: DecodeSmartBase(f26, &out->base); break;
        default: break;
        }
        return 0;
    }
    // Responses and account answers need "f0"; the account record is read only for result 0 with
    // an object "f26".
    if (!Integer(json.root, "f0", &out->result))
        return -1;
    if (out->kind == CLOUD_MSG_ACCOUNT && out->result == 0) {
        json_object *f26 = Member(json.root, "f26");
        if (f26 && json_object_is_type(f26, json_type_object)) {
            out->has_account = true;
            DecodeAccount(f26, &out->account);
        }
    }
    return 0;
}

int Cloud_Base64Encode(const void *data, int length, char *out, int size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Four characters per started group of three bytes, plus the NUL: 5 bytes need (5 + 2) / 3 * 4
    // = 8 characters and size of at least 9.
    int needed = (length + 2) / 3 * 4;
    if (length < 0 || needed + 1 > size)
        return -1;
    int o = 0;
    for (int i = 0; i < length; i += 3) {
        // Up to three bytes are packed big-endian into 24 bits, and missing bytes are zero; their
        // output characters become '='. e.g. the single byte 0x4D gives v = 0x4D0000 and "TQ==".
        uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < length)
            v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < length)
            v |= bytes[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? kAlphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

int Cloud_Base64Decode(const char *text, int length, uint8_t *out, int size)
{
    // Each character adds 6 bits; whenever 8 are available, one byte is taken from the top of the
    // unused bits. e.g. "TQ==": T=19 and Q=16 give 12 bits, (19 << 6 | 16) >> 4 = 77 = 0x4D, and
    // the 4 leftover bits are dropped.
    uint32_t bits = 0;
    int have = 0, n = 0;
    bool padding = false;
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        if (c == ' ' || c == '\r' || c == '\n' || c == '\t')
            continue;
        // Once '=' has been seen, any later data character fails the decode; whitespace is skipped
        // anywhere.
        if (c == '=') {
            padding = true;
            continue;
        }
        int v = Base64Value(c);
        if (v < 0 || padding)
            return -1;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            // A full out makes the decode fail instead of writing past size bytes.
            if (n >= size)
                return -1;
            out[n++] = static_cast<uint8_t>(bits >> have);
        }
    }
    return n;
}
