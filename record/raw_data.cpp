// Not yet built.
#include "record/raw_data.h"

int Record_RawDataHandle(const DecodedOEMMsg *msg)
{
    return msg ? 0 : -1;
}
