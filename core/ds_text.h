// Text form of the data-stream selections inside the configuration file.
#pragma once

#include <cstdio>

#include "core/ds_config.h"

// Header lines "<prefix>-DS-EN:%d" and "<prefix>-DS-TYPE:%d" behind a
// 4-character prefix (COM1, TCP2, NRPS, REC1) or the 5-character "Radio".
int ParsingDSConfigPara(FILE *file, char *line, DSConfigHeader *header);
int ParsingDSConfigPara_Radio(FILE *file, char *line, DSConfigHeader *header);

// The three lines of one group (IDs, "-T:" interval codes, "-E:" enables).
// `line` holds at least CONFIG_LINE_SIZE bytes.  Returns the separator count
// of the last line, -1 without a file or buffer.
int ParsingDSMessagePara(FILE *file, char *line, DSMsgEntry *group, int capacity);

// Reads the header and all groups of one output kind, in storage order.
int ParsingDSAllPara(FILE *file, char *line, void *ds, int kind);

int WriteDSConfigPara(int fd, const DSConfigHeader *header, int kind, int port);
int WriteDevDSMessagePara(int fd, const void *ds, int kind, int port);
int CreateDSMessageParaAndWriteFile(int fd, const DSMsgEntry *group, const char *key, int capacity);

// Append ",value" for the first `count` entries to `out` (size bytes).
void BuildDSMsgIDPara(char *out, size_t size, const DSMsgEntry *group, int count);
void BuildDSMsgIntervalPara(char *out, size_t size, const DSMsgEntry *group, int count);
void BuildDSMsgAvailablePara(char *out, size_t size, const DSMsgEntry *group, int count);

// "COM1", "TCP2", "NRPS", "REC1", "Radio" or "XXXX".
void DS_OutputPrefix(char *out, size_t size, int kind, int port);
