// The cellular data call of the LTE module.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/items.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "net/network.h"
#include "net/network_files.h"
#include "net/network_run.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "platform/ql_modem.h"

std::atomic<int> NET_Status{0};
DataCallTiming DataCallTimes;
int DataCallStartFailures = 0;

namespace {

constexpr int kProfile = 1;
constexpr int kFailureLimit = 10;  // more failures than this restart the modem's call service
constexpr char kResolvConf[] = "/etc/resolv.conf";

std::mutex g_mutex;
std::condition_variable g_callback;
bool g_callback_arrived = false;
bool g_call_started = false;
bool g_retrying = false;  // the last start failed (main loop thread only)
uint8_t g_call_state = 0;

void Sleep(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits for the state callback in 1-second steps, at most `limit_ms`.
bool WaitCallback(int limit_ms)
{
    std::unique_lock<std::mutex> hold(g_mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!g_callback_arrived) {
        if (g_callback.wait_until(hold, deadline) == std::cv_status::timeout)
            return g_callback_arrived;
    }
    return true;
}

void PublishCallState(uint8_t state)
{
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_call_state = state;
    }
    SetMonitorParaToShareMemory(MONITOR_DATA_CALL_STATE, &state);
}

// Routes and name servers of a call on a profile the module does not route.
void InstallRoutes(int profile)
{
    for (int family : {QL_DATA_CALL_IPV4, QL_DATA_CALL_IPV6}) {
        ql_data_call_info_s info{};
        int error = 0;
        if (QL_Data_Call_Info_Get(profile, family, &info, &error) != 0 || info.state != 1)
            continue;
        if (family == QL_DATA_CALL_IPV4 && info.gateway[0])
            Network_Run({"route", "add", "default", "gw", info.gateway});
        if (family == QL_DATA_CALL_IPV6 && info.gateway[0])
            Network_Run({"ip", "-6", "route", "del", "default", "via", info.gateway, "dev", info.interface_name});
        std::string text;
        NetFile_Read(kResolvConf, &text);
        for (const char *server : {info.dns1, info.dns2})
            if (server[0] && NetFile_LineValue(server))
                text += std::string("nameserver ") + server + "\n";
        NetFile_Write(kResolvConf, text);
    }
}

}  // namespace

void data_call_state_callback(int profile, int state)
{
    if (profile == kProfile) {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_callback_arrived = true;
        g_callback.notify_all();
        return;
    }
    if (state == 1)
        InstallRoutes(profile);
}

int DataCall_GetModelInfo()
{
    CellularInfo info{};
    QL_DEV_GetImei(info.imei, sizeof info.imei);
    QL_DEV_GetFirmwareVersion(info.firmware, sizeof info.firmware);
    QL_DEV_GetDeviceModel(info.model, sizeof info.model);
    QL_DEV_GetMeid(info.meid, sizeof info.meid);
    QL_DEV_GetEsn(info.esn, sizeof info.esn);
    int csq = 99;
    QL_NW_GetCSQ(&csq);
    info.csq = csq;
    QL_SIM_GetICCID(info.iccid, sizeof info.iccid);
    int sim = E_QL_SIM_STAT_UNKNOWN;
    QL_SIM_GetState(&sim);
    info.sim_state = sim;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        info.call_state = g_call_state;
    }
    return SetMonitorParaToShareMemory(MONITOR_CELLULAR_INFO, &info);
}

int DataCall_Startup()
{
    ql_data_call_s call{};
    call.profile_idx = kProfile;
    call.ip_family = QL_DATA_CALL_IPV4;
    call.reconnect = true;
    NET_Status = 0;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_callback_arrived = false;
        g_call_started = true;
    }
    QL_Data_Call_Init(data_call_state_callback);
    int error = 0;
    if (QL_Data_Call_Start(&call, &error) != 0) {
        QL_Data_Call_Destroy();
        LOG_ERROR("data call start failed, error %d", error);
        if (DataCallStartFailures++ > kFailureLimit) {
            DataCallStartFailures = 0;
            if (Platform_RunProgram({"/etc/example_data_call_v2", "-r"}, true) != 0)
                LOG_ERROR("data call: restarting the modem's data call program failed");
        }
        return -1;
    }
    WaitCallback(DataCallTimes.callback_wait_ms);
    ql_data_call_info_s info{};
    if (QL_Data_Call_Info_Get(kProfile, QL_DATA_CALL_IPV4, &info, &error) != 0) {
        QL_Data_Call_Destroy();
        LOG_ERROR("data call information failed, error %d", error);
        return -1;
    }
    if (info.state == 1)
        NET_Status = 1;
    PublishCallState(static_cast<uint8_t>(info.state));
    return 0;
}

int DataCall_Stop()
{
    Sleep(Platform_FixedWaitMs(DataCallTimes.stop_delay_ms));
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_callback_arrived = false;
    }
    int error = 0;
    if (QL_Data_Call_Stop(kProfile, QL_DATA_CALL_IPV4, &error) != 0) {
        QL_Data_Call_Destroy();
        return -1;
    }
    WaitCallback(DataCallTimes.stop_callback_wait_ms);
    Sleep(Platform_FixedWaitMs(DataCallTimes.stop_settle_ms));
    QL_Data_Call_Destroy();
    NET_Status = 0;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_call_started = false;
    }
    PublishCallState(0);
    return 0;
}

uint32_t DataCall_Handle()
{
    DataCall_GetModelInfo();
    DataCallBlock block{};
    GetReceiverConfigParaFromShareMemory(ITEM_DATA_CALL, &block);
    if (block.Enable && NET_Status != 1) {
        // The pause lets the modem settle before the first attempt; a failed
        // attempt is retried from the main loop a second later without it,
        // so a modem without service does not hold the main loop's
        // operations up on every pass.
        if (!g_retrying)
            Sleep(Platform_FixedWaitMs(DataCallTimes.start_delay_ms));
        g_retrying = DataCall_Startup() != 0;
        return g_retrying ? 0xffffffffu : 0;
    }
    bool started;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        started = g_call_started;
    }
    // Only a call this process started is stopped: with none there is
    // nothing to stop, and start-up need not wait for it.
    if (!block.Enable && (started || NET_Status == 1))
        DataCall_Stop();
    return 0;
}
