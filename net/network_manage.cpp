#include "net/network_manage.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/config_record.h"
#include "core/config_snapshot.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "core/threads.h"
#include "core/device_table.h"
#include "gnss/status_decoders.h"
#include "gnss/work_mode.h"
#include "net/cloud_client.h"
#include "net/ntrip_client.h"
#include "net/ntrip_feed.h"
#include "net/ntrip_server.h"
#include "net/tcp_client.h"
#include "net/workers.h"
#include "platform/ql_gpio.h"

static int debug = 1;

std::atomic<int> flag_base_started{0};

namespace {

constexpr size_t kThreadStack = 512 * 1024;
// A pass runs at once when the configuration changes or a link asks for it,
// else after this pause while something runs on time (the error-code timer,
// the base supervision, a thread start to retry), or after the long pause,
// which only stands in for a wake-up missed.
constexpr int kPassPauseMs = 200;
constexpr int kIdlePauseMs = 10000;
bool g_retry_pending = false;

// The manager's own copies of the blocks it reads on every pass.
ConfigSnapshot<uint8_t> g_work_mode(ITEM_WORK_MODE);
ConfigSnapshot<TCPLinkBlock> g_tcp_link[2] = {ConfigSnapshot<TCPLinkBlock>(ITEM_TCP1),
                                              ConfigSnapshot<TCPLinkBlock>(ITEM_TCP2)};
ConfigSnapshot<NtripClientBlock> g_ntrip_client(ITEM_NTRIP_CLIENT);
ConfigSnapshot<NtripServerBlock> g_ntrip_server(ITEM_NTRIP_SERVER);
constexpr int kCloudSwitchPin = 13;
constexpr int kBaseMinSatellites = 10;      // more than 9 in use
constexpr int kBaseRestartSatellites = 11;  // at least 11 in use
constexpr uint8_t kWorkModeSmartBase = 3;
constexpr uint8_t kStationStarted = 1, kStationNone = 2;
constexpr int kCloudErrorStopped = -2, kCloudErrorLocalBase = -996;

// The copies the NTRIP threads are started with; rewritten only to start a
// new thread, so a running thread never sees them change.
NtripClientBlock g_ntrip_client_start;
NtripServerBlock g_ntrip_server_start;

// These threads are joined when their link is stopped.
int StartThread(pthread_t *handle, void *(*routine)(void *), void *arg, const char *name)
{
    return Thread_Start(handle, routine, arg, kThreadStack, name, THREAD_JOINABLE);
}

// The server each link client thread was started for.
struct LinkServer {
    int32_t ip[4];
    int32_t port;
};
LinkServer g_link_started[2];

bool SameServer(const LinkServer &server, const TCPLinkBlock &config)
{
    return std::memcmp(server.ip, config.ServerIP, sizeof server.ip) == 0 && server.port == config.ServerPort;
}

void ManageLinkClient(int link)
{
    const TCPLinkBlock &config = *g_tcp_link[link].Get();
    TcpClientTrans_SetServer(link, config.ServerIP, config.ServerPort);
    bool wanted = config.WorkMode == 1 && config.DS.hdr.Enable == 1;
    // A new server is tried at once, whatever the old one earned.
    bool moved = tcpclient_flag[link] && !SameServer(g_link_started[link], config);
    if (tcpclient_flag[link] && (flag_tcpclient_reconnect[link] || !wanted || moved)) {
        TcpClientTrans_Stop(link);
        pthread_mutex_lock(&tc_web_info[link].mutex);
        tc_web_info[link].connected = 0;
        pthread_mutex_unlock(&tc_web_info[link].mutex);
        tcpclient_flag[link] = 0;
        flag_tcpclient_reconnect[link] = 0;
        if (!wanted || moved)
            TcpClientTrans_ResetBackoff(link);
    }
    // A restarted client begins at once: the thread itself keeps the pause
    // its previous connection earned.
    if (!tcpclient_flag[link] && wanted) {
        std::memcpy(g_link_started[link].ip, config.ServerIP, sizeof config.ServerIP);
        g_link_started[link].port = config.ServerPort;
        // Cleared before the start: a server that hangs up at once lets the
        // new thread ask for its restart before the start returns.
        flag_tcpclient_reconnect[link] = 0;
        if (TcpClientTrans_Start(link) == 0) {
            tcpclient_flag[link] = 1;
        } else {
            LOG_ERROR("create TcpClientTrans_Thread%d failed", link + 1);
            g_retry_pending = true;
        }
    }
}

// The settings a running NTRIP thread was started with; a change of any of
// them needs a new connection.
template <class Block>
bool SameCaster(const Block &a, const Block &b)
{
    return std::memcmp(a.CasterIP, b.CasterIP, sizeof a.CasterIP) == 0 && a.CasterPort == b.CasterPort &&
           std::memcmp(a.User, b.User, sizeof a.User) == 0 && std::memcmp(a.Password, b.Password, sizeof a.Password) == 0 &&
           std::memcmp(a.MountPoint, b.MountPoint, sizeof a.MountPoint) == 0;
}

void ManageNtripClient()
{
    NtripClientBlock config = *g_ntrip_client.Get();
    if (NtripClient_Thread == 0) {
        if (config.Enable != 1)
            return;
        g_ntrip_client_start = config;
        if (StartThread(&NtripClient_Thread, NtripClientTrans_Thread, &g_ntrip_client_start, "ntrip-client") == 0) {
            LOG_INFO("create ntripclient thread!");
        } else {
            LOG_ERROR("create ntripclient thread failed");
            g_retry_pending = true;
        }
        return;
    }
    if (config.Enable == 0) {
        uint8_t state = 0;
        SetMonitorParaToShareMemory(MONITOR_NTRIP_CLIENT_STATE, &state);
        DestroyNtripClientThread();
    } else if (flag_reconnect_ntrip_client == 1 || !SameCaster(config, g_ntrip_client_start)) {
        if (flag_reconnect_ntrip_client != 1)
            LOG_INFO("NTRIP client settings changed: reconnecting");
        flag_reconnect_ntrip_client = 0;
        DestroyNtripClientThread();
        uint8_t state = 1;
        SetMonitorParaToShareMemory(MONITOR_NTRIP_CLIENT_STATE, &state);
        // The destroy cleared the enable byte; the next pass starts a fresh client.
        config.Enable = 1;
        SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &config);
    }
}

void ManageNtripServer()
{
    NtripServerBlock config = *g_ntrip_server.Get();
    bool restart_requested = NtripServer_TakeRestartRequest();
    if (NtripServer_Thread != 0) {
        if (config.DS.hdr.Enable == 0) {
            DestroyNtripServerThread();
            return;
        }
        if (!SameCaster(config, g_ntrip_server_start)) {
            // New settings (usually the corrected ones after a refusal) get a
            // fresh upload, whether the old one still runs or gave up.
            LOG_INFO("NTRIP server settings changed: starting a new upload");
            NtripServer_StopForRestart();
        } else if (restart_requested && (NtripServer_Ended() || NtripServer_BetweenAttempts())) {
            // Saved again after the caster's side was put right: a given-up
            // or waiting upload tries again now.
            LOG_INFO("NTRIP server settings applied: starting a new upload");
            NtripServer_StopForRestart();
        } else if (restart_requested && isNsTransOk == 0) {
            // The upload started for these settings is trying them now (the
            // manager saw the web server's write before its operation): a
            // second start would only cut that attempt and its pauses short.
            std::printf("NTRIP server settings applied: the upload is already trying them\n");
            std::fflush(stdout);
        }
    }
    if (NtripServer_Thread != 0 || config.DS.hdr.Enable != 1)
        return;
    g_ntrip_server_start = config;
    if (StartThread(&NtripServer_Thread, NtripServerTrans_Thread, &g_ntrip_server_start, "ntrip-server") != 0) {
        LOG_ERROR("create ntripserver thread failed");
        g_retry_pending = true;
    }
}

// The cloud switch: active high or low by device type.
bool CloudSwitchActive()
{
    int level = Ql_GPIO_GetLevel(kCloudSwitchPin);
    bool high_active = DevTable_Current().cloud_switch_high;
    return high_active ? level == 1 : level == 0;
}

}  // namespace

void NetworkTrans_SuperviseBase(int work_mode)
{
    // Every step below wants the smart base mode or a base already started.
    if (work_mode != kWorkModeSmartBase && !flag_base_started)
        return;
    uint8_t state = 0;
    GetMonitorParaFromShareMemory(MONITOR_STATION_STATE, &state);
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    int satellites = gga.satellites;

    if (Err_Code == kCloudErrorStopped && state == kStationNone && work_mode == kWorkModeSmartBase &&
        satellites >= kBaseRestartSatellites) {
        Shutdown_DizovEded_station();
        uint8_t mode = 0;
        GetReceiverConfigParaFromShareMemory(ITEM_WORK_MODE, &mode);
        if (mode != kWorkModeSmartBase) {
            mode = kWorkModeSmartBase;
            SetReceiverConfigParaToShareMemory(ITEM_WORK_MODE, &mode);
        }
        PostMonitorOperate(OP_WORK_MODE);
        state = kStationStarted;
        SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
    }

    if (TCPThread[0] == 0 && !flag_base_started && work_mode == kWorkModeSmartBase && state != kStationNone) {
        if (satellites >= kBaseMinSatellites) {
            if (CloudSwitchActive()) {
                Shutdown_DizovEded_station();
                Set_DizovEded_station();
                Err_Code = kCloudErrorLocalBase;
                flag_base_started = 1;
            } else {
                int rc = StartThread(&TCPThread[0], TCPClient_Thread, &CloudClientInfo[0], "cloud-link");
                if (rc == 0) {
                    Shutdown_DizovEded_station();
                    RadioBlock radio;
                    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
                    radio.Workmode = '0';
                    SetReceiverConfigParaToShareMemory(ITEM_RADIO, &radio);
                    PostMonitorOperate(OP_RADIO);
                    ErrCodeTimer_Start();
                    flag_base_started = 1;
                    Err_Code = 0;
                } else {
                    LOG_ERROR("create TCPClient_Thread:%d failed!", rc);
                }
            }
        } else {
            flag_base_started = 0;
        }
    }

    if (flag_base_started && (work_mode != kWorkModeSmartBase || state == kStationNone)) {
        Shutdown_DizovEded_station();
        flag_base_started = 0;
        if (TCPThread[0]) {
            ErrCodeTimer_Stop();
            DestroyTCPClientThread(1);
        }
    }
}

void NetworkTrans_ManageInit()
{
    NetworkTrans_InitNtripServerTransInfo();
    NetworkTrans_InitTCPClientTransInfo();
}

void NetworkTrans_ManagePass()
{
    if (!Config_Record(&TolvanConfig))
        return;
    uint32_t timer = ErrCode_Timer;
    if (timer != 0 && ec20_timer.load() - timer > ERR_CODE_TIMER_PERIOD)
        Err_code_timer();

    g_retry_pending = false;
    uint8_t work_mode = *g_work_mode.Get();
    ManageLinkClient(0);
    ManageLinkClient(1);
    NetworkTrans_SuperviseBase(work_mode);
    ManageNtripClient();
    ManageNtripServer();
}

void *NetworkTrans_Manage_Thread(void *)
{
    NetworkTrans_ManageInit();
    uint32_t seen = Config_ChangeCount();
    for (;;) {
        NetworkTrans_ManagePass();
        const uint8_t *work_mode = g_work_mode.Get();
        bool timed = g_retry_pending || flag_base_started || ErrCode_Timer != 0 ||
                     (work_mode && *work_mode == kWorkModeSmartBase);
        seen = Config_WaitChange(seen, timed ? kPassPauseMs : kIdlePauseMs);
    }
    return nullptr;
}
