// Not yet built.
#include "net/network_trans.h"

int NetworkTrans_DataHandle(const DecodedOEMMsg *msg, const NMEASentence *sentence)
{
    return (msg || sentence) ? 0 : -1;
}
