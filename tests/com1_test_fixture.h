// COM1 on a pseudo-terminal whose master plays the controller, the OEM board
// line on another, and the segments: tests feed command bytes through the
// real port and read exactly what went back on COM1 and to the board.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "command/com1.h"
#include "command/com1_actions.h"
#include "core/config_file.h"
#include "core/share_memory.h"
#include "core/device_table.h"
#include "device/provisioning.h"
#include "tests/oem_line_fixture.h"
#include "update/serial_update.h"

class Com1Test : public OemLineTest {
protected:
    void SetUp() override
    {
        OemLineTest::SetUp();
        root_.install_factory_config();
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
        controller_ = std::make_unique<PtyPeer>(root_, "/dev/ttyHSL0");
        ASSERT_GT(COM1_InitUartPort(), 0);
        Provision_Reset();
        Com1_ResetLinkSelection();
        EC20_upflag = 0;
        oem_update = 0;
        DevTypeNum = 107;
        Dev_Check_Lcd = 1;
    }
    void TearDown() override
    {
        if (Com1Info.fd > 0)
            ::close(Com1Info.fd);
        Com1Info.fd = -1;
        controller_.reset();
        Provision_Reset();
        DevTypeNum = 0;
        Dev_Check_Lcd = 0;
        OemLineTest::TearDown();
    }
    // The controller sends bytes; the receiver reads them from its port and
    // interprets what it took.  Returns the interpreter's result.
    int Send(const std::string &bytes)
    {
        controller_->send(bytes);
        size_t got = 0;
        for (int i = 0; i < 50 && got < bytes.size(); ++i) {
            int n = Read_UartPort(&Com1Info);
            if (n > 0)
                got += static_cast<size_t>(n);
        }
        int result = 0;
        while (Uart_RingPending(&Com1Info) > 0)
            result = COM1_ReadHandle_Func(&Com1Info);
        return result;
    }
    // Everything written back to the controller since the last call.
    std::string Replies()
    {
        static const char kMarker[] = "\x01<end of replies>\x01";
        Com1_Write(kMarker, sizeof kMarker - 1);
        return controller_->read_until(kMarker);
    }
    // The operation posted since the last call (0 when none); the mailbox is
    // then free again, as after the main loop's pass.
    int TakeOperation()
    {
        uint8_t pair[2] = {};
        GetMonitorOperate(pair);
        int code = pair[1] == OPERATE_STATE_PENDING ? pair[0] : 0;
        ClearMonitorOperate();
        SetMonitorOperateState(0);
        return code;
    }
    std::string Journal() { return ReadFile(root_.at("/var/log/commands.log")); }
    ConfigRecord *Cfg() { return Config_Record(&TolvanConfig); }

    std::unique_ptr<PtyPeer> controller_;
};
