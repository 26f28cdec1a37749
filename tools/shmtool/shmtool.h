// shmtool: the web server's side of the shared memory, for people and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/share_memory.h"
#include "core/shm_fields.h"

// Item layout and access (1 read, 2 write) of an item of a segment.
ShareMemoryItem Shmtool_Layout(int segment, int item, int *access);
int Shmtool_Read(int segment, int item, std::vector<uint8_t> &out);
int Shmtool_Write(int segment, int item, const std::vector<uint8_t> &data);
bool Shmtool_ParseSegment(const char *text, int *segment);

int Shmtool_List(int segment);
int Shmtool_Fields(int segment, const char *item);
int Shmtool_Get(int segment, int argc, char **argv);
int Shmtool_Set(int segment, int argc, char **argv);
int Shmtool_Operate(int argc, char **argv);
int Shmtool_OperateList();
int Shmtool_Counters();
