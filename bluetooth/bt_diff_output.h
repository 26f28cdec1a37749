// The differential output format inferred from a controller's log lines:
// the NTRIP server's selected group and its enabled messages.
#pragma once

#include "core/config_record.h"

// 1 when the line names the message word: the word occurs and is not
// followed by another digit ("rtcm1" is not named by "rtcm1004", "rtcm3" not
// by "rtcm31").
int DiffOutput_NamesWord(const char *line, int length, const char *word);
// 1 when the line logs a message of one of the differential groups.
int DiffOutput_IsLogLine(const char *line, int length);
// Applies the lines of `text` to a selection: the group type they decide
// (3 R23, 4 R30, 5 R32, 6 CMR; the stored type when none decides), that
// group's enable bytes cleared and set by the words named.  Returns the type.
int DiffOutput_Apply(DSConfigDiff *selection, const char *text, int length);
// Reads the NTRIP server block, applies the lines, writes the block back,
// publishes monitor items 14 = 1 and 11 = 0 and posts operation 58.
int DiffOutput_Infer(const char *text, int length);
