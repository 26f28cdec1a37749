// Shared memory plus the OEM board line opened on a pseudo-terminal whose
// master side plays the board: tests read exactly what the board received.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "core/config_record.h"
#include "core/items.h"
#include "core/share_memory.h"
#include "gnss/ds_sample.h"
#include "gnss/oem_command.h"
#include "serial/uart.h"
#include "tests/pty_peer.h"
#include "tests/test_support.h"

class OemLineTest : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        board_ = std::make_unique<PtyPeer>(root_, "/dev/ttyHSL1");
        Init_UartInfo(&GNSSUartInfo);
        GNSSUartInfo.fd = Open_Uart_Port(UART_LINE_GNSS);
        ASSERT_GT(GNSSUartInfo.fd, 0);
        ASSERT_EQ(Set_Uart_Port(GNSSUartInfo.fd, 921600, 8, 'N', 1), 0);
        // Port-2 commands end with the merged list: each test starts with none.
        MsgSampleCtrlListInit(&MsgCtrlList);
    }
    void TearDown() override
    {
        MsgSampleCtrlListInit(&MsgCtrlList);
        if (GNSSUartInfo.fd > 0)
            ::close(GNSSUartInfo.fd);
        GNSSUartInfo.fd = -1;
        board_.reset();
        SharedMemoryTest::TearDown();
    }
    // Every byte the board received since the last call: a marker written
    // behind the calls under test bounds the read.
    std::string Received()
    {
        static const char kMarker[] = "\x01<end of test commands>\x01";
        GNSS_WriteCMDToOEM(&GNSSUartInfo, kMarker, sizeof kMarker - 1);
        return board_->read_until(kMarker);
    }
    ConfigRecord *Config() { return Config_Record(&TolvanConfig); }
    // For the network manager: one NTRIP link alone (the other one's block
    // `Other` at `other_item` cleared), no TCP links, work mode 0.
    template <typename Other>
    void OnlyOneNtripLinkConfigured(int other_item)
    {
        for (int link = 1; link <= 2; ++link) {
            TCPLinkBlock tcp{};
            GetReceiverConfigParaFromShareMemory(ITEM_TCP(link), &tcp);
            tcp.DS.hdr.Enable = 0;
            SetReceiverConfigParaToShareMemory(ITEM_TCP(link), &tcp);
        }
        Other none{};
        SetReceiverConfigParaToShareMemory(other_item, &none);
        uint8_t work_mode = 0;
        SetReceiverConfigParaToShareMemory(ITEM_WORK_MODE, &work_mode);
    }

    std::unique_ptr<PtyPeer> board_;
};
