// oemsim: the OEM GNSS board on the far end of the controller's OEM line, for
// running the controller and its tests on a PC.  See Usage() below.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/oemsim/sim_board.h"
#include "tools/oemsim/sim_clock.h"
#include "tools/oemsim/sim_files.h"
#include "tools/oemsim/sim_gloraw.h"
#include "tools/oemsim/sim_input.h"
#include "tools/oemsim/sim_output.h"
#include "tools/oemsim/sim_pty.h"
#include "tools/oemsim/sim_recording.h"
#include "tools/oemsim/sim_rtcm.h"
#include "tools/oemsim/sim_sky.h"
#include "tools/oemsim/sim_synth.h"

#ifndef OEMSIM_DATA_DIR
// Default directory of the recorded data; the Options defaults join it to file names by literal
// concatenation.
#define OEMSIM_DATA_DIR "data"
#endif

namespace {

// Set only by OnSignal and read at the top of each loop pass; volatile sig_atomic_t keeps that
// write valid inside a signal handler.
volatile sig_atomic_t g_stop = 0;

// Command-line settings with their defaults, filled in by ParseOptions.
struct Options {
    std::string root;
    std::string recording = OEMSIM_DATA_DIR "/oemv_200911218.gps";
    std::string rtcm3 = OEMSIM_DATA_DIR "/testglo.rtcm3";
    std::string rtcm2 = OEMSIM_DATA_DIR "/testglo.rtcm2";
    int baud = 115200;
    // True for --time recording: the board clock starts at the recording's first epoch and no sky
    // is built.
    bool recording_time = false;
    // Milliseconds, from the seconds given to --time-offset; 2.5 becomes 2500.
    int64_t time_offset_ms = 0;
    int64_t time_of_week_ms = -1;  // -1: the PC's time
    // Stored as typed; main checks it with SimOut_SetFault before anything under the root is
    // created.
    std::string fault = "none";
    uint32_t seed = 1;
    bool verbose = false;
};

Options g_options;

// The defaults shown come from OEMSIM_DATA_DIR and g_identity at the moment --help is reached, so
// --sw-version X --help shows X while --help --sw-version X shows the built-in default.
void Usage()
{
    std::printf(
        "usage: oemsim [options]\n"
        "\n"
        "Simulates the OEM GNSS board at the far end of the controller's OEM line\n"
        "(/dev/ttyHSL1) on a PC.  It creates a pseudo-terminal, points\n"
        "$ROOT/dev/ttyHSL1 at it and then behaves like the board: it accepts the\n"
        "controller's commands (log, unlog, unlogall, com, interfacemode, fix, set,\n"
        "saveconfig, reset, freset, lockout, ECUTOFF, ppscontrol, markcontrol, tst erase,\n"
        "undulation, ...), the \"$$VD\" correction packets and the firmware loader\n"
        "frames, and sends on port 2 whatever is logged there, at the requested rates.\n"
        "After \"tst insrtk on\" it also streams inertial samples (2364, 100 Hz) and\n"
        "inertial GNSS solutions (2365, at the \"set rtkfreq\" rate, 5 Hz at first)\n"
        "until \"tst insrtk off\".\n"
        "At the PC's time (--time now) the board stands at the recording's site under\n"
        "a simulated sky: the recording's GPS and GLONASS orbits in the current week\n"
        "(with copies that keep the sky full for days), fresh ephemerides every two\n"
        "hours (GPS, RAWEPHEMB) and 30 minutes (GLONASS, GLOEPHEMERISB and\n"
        "GLORAWEPHEMB), observations computed from them (RANGECMPB) with a steered\n"
        "receiver clock, and positions (BESTPOSB, NMEA) at the site.  Other binary\n"
        "logs are replayed from the recording with their times moved to the board's\n"
        "clock; with --time recording every binary log is the recorded bytes.\n"
        "NMEA sentences and the #TIMEA, #BESTPOSA, #PSRDOPA, #M925A and #VERSIONA\n"
        "logs are built from the position; RTCM 3 and RTCM 2 are replayed from\n"
        "recorded streams by message type.  Logs on ports 1 and 3 are recorded, not\n"
        "sent.  Stop it with Ctrl-C (SIGINT) or SIGTERM.\n"
        "\n"
        "The board's port 2 starts at 115200 baud; \"com com2 921600\" switches it.\n"
        "While its speed differs from the speed set on the line, everything in both\n"
        "directions is garbled: commands are ignored, output is noise.\n"
        "\n"
        "options:\n"
        "  --root DIR          host root (default: $RECEIVER_ROOT; one of them is needed)\n"
        "  --recording FILE    OEM binary recording to replay\n"
        "                      (default: %s/oemv_200911218.gps)\n"
        "  --rtcm3 FILE        RTCM 3 stream to replay (default: testglo.rtcm3 beside it)\n"
        "  --rtcm2 FILE        RTCM 2 stream to replay (default: testglo.rtcm2 beside it)\n"
        "  --baud N            speed of port 2 at start (default 115200; 921600 stands\n"
        "                      for a board the controller had already switched)\n"
        "  --time now|recording  board clock starts at the PC's time (default) or at\n"
        "                      the recording's first epoch (the recorded bytes)\n"
        "  --time-offset S     with --time now: the board's clock runs S seconds\n"
        "                      (may be negative) ahead of the PC's, as if it had been\n"
        "                      switched on S seconds ago (default 0)\n"
        "  --time-of-week S    with --time now: the board's clock stands at S seconds\n"
        "                      into the PC's GPS week instead (the simulated sky is the\n"
        "                      same at that moment of every week), --time-offset\n"
        "                      seconds after it was switched on\n"
        "  --fault F           start with a fault (see below)\n"
        "  --seed N            seed for garbage bytes and fault choices (default 1)\n"
        "  --sw-version TEXT   firmware version in the version logs (default %s)\n"
        "  --serial TEXT       product serial number in the version logs (default %s)\n"
        "  --verbose           print every command received on standard output\n"
        "  --help              this text\n"
        "\n"
        "faults (--fault, or written into $ROOT/var/run/oemsim.fault while running;\n"
        "read five times a second):\n"
        "  none                normal output\n"
        "  silence             nothing at all is sent (commands are still obeyed)\n"
        "  garbage             a burst of random bytes before every frame\n"
        "  truncate            every frame cut short at a random length\n"
        "  badcrc              every frame with a wrong checksum (CRC, XOR, parity)\n"
        "  NAME:F or \"NAME F\"  the same for a fraction F (0 < F <= 1) of the frames\n"
        "\n"
        "files under the root:\n"
        "  dev/ttyHSL1                 symbolic link to the pseudo-terminal (/dev/pts/N)\n"
        "  var/log/oem-commands.log    every command and frame received, one per line:\n"
        "                              \"<seconds> <verdict> <bytes>[ -- <note>]\", verdict\n"
        "                              ok, error, unknown, garbled, ignored or bad; bytes\n"
        "                              as received with \\r \\n \\t \\\\ \\xNN and \\x00{N}\n"
        "                              for N zero bytes (good $$VD packets are not listed)\n"
        "  var/log/oem-corrections.bin payloads of the good $$VD packets, in order\n"
        "  var/log/oem-firmware.bin    the last image the firmware loader received\n"
        "  var/run/oemsim.state        one line of key=value: speeds, fault, counters,\n"
        "                              logs per port (logs_com1= logs_com2= logs_com3=),\n"
        "                              frames sent intact per log on port 2\n"
        "                              (sent=gpgga:40,rangecmpb:40) and the on-time slots\n"
        "                              skipped because the simulator ran late (late_slots=;\n"
        "                              each such episode is also printed on standard output)\n"
        "  var/run/oemsim.fault        fault control (see above)\n"
        "\n"
        "example:\n"
        "  export RECEIVER_ROOT=/tmp/root\n"
        "  oemsim &                     # then start the controller with the same root\n"
        "  tail -f /tmp/root/var/log/oem-commands.log\n"
        "  echo badcrc > /tmp/root/var/run/oemsim.fault\n",
        OEMSIM_DATA_DIR, g_identity.software.c_str(), g_identity.serial.c_str());
}

int ParseOptions(int argc, char **argv)
{
    // RECEIVER_ROOT is read before the arguments, so --root wins wherever it stands.
    const char *env = std::getenv("RECEIVER_ROOT");
    if (env)
        g_options.root = env;
    // Returns -1 at the first bad option, leaving later arguments unread; main then exits with 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it; an option at the end
        // with no value is an error.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "oemsim: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            Usage();
            std::exit(0);
        } else if (a == "--root") {
            if (!value(&g_options.root))
                return -1;
        } else if (a == "--recording") {
            if (!value(&g_options.recording))
                return -1;
        } else if (a == "--rtcm3") {
            if (!value(&g_options.rtcm3))
                return -1;
        } else if (a == "--rtcm2") {
            if (!value(&g_options.rtcm2))
                return -1;
        } else if (a == "--baud") {
            if (!value(&v))
                return -1;
            // atoi gives 0 for text that is not a number, and 0 is not in the table, so such text
            // is refused too.
            g_options.baud = std::atoi(v.c_str());
            static const int rates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
            if (std::find(std::begin(rates), std::end(rates), g_options.baud) == std::end(rates)) {
                std::fprintf(stderr, "oemsim: --baud %s is not a speed the board has\n", v.c_str());
                return -1;
            }
        } else if (a == "--time") {
            if (!value(&v))
                return -1;
            if (v != "now" && v != "recording") {
                std::fprintf(stderr, "oemsim: --time takes now or recording\n");
                return -1;
            }
            g_options.recording_time = v == "recording";
        } else if (a == "--time-offset") {
            if (!value(&v))
                return -1;
            char *end = nullptr;
            double seconds = std::strtod(v.c_str(), &end);
            // end must reach the string's end, so 10s or an empty value is refused; NaN fails the
            // range test because its comparisons are false, and both bounds of a year are
            // excluded.
            if (v.empty() || *end || !(seconds > -86400.0 * 365 && seconds < 86400.0 * 365)) {
                std::fprintf(stderr, "oemsim: --time-offset takes seconds (within a year)\n");
                return -1;
            }
            // The cast truncates toward zero: 1.2345 becomes 1234 ms and -0.0009 becomes 0.
            g_options.time_offset_ms = static_cast<int64_t>(seconds * 1000.0);
        } else if (a == "--time-of-week") {
            if (!value(&v))
                return -1;
            char *end = nullptr;
            double seconds = std::strtod(v.c_str(), &end);
            // 604800 itself is refused: the week is the half-open range from 0 to 604800 seconds.
            if (v.empty() || *end || !(seconds >= 0.0 && seconds < 604800.0)) {
                std::fprintf(stderr, "oemsim: --time-of-week takes seconds of the week (0 to 604800)\n");
                return -1;
            }
            g_options.time_of_week_ms = static_cast<int64_t>(seconds * 1000.0);
        } else if (a == "--fault") {
            if (!value(&g_options.fault))
                return -1;
        } else if (a == "--seed") {
            if (!value(&v))
                return -1;
            // Base 0 takes 0x10 as 16 and 010 as 8; text with no number gives seed 0 and trailing
            // text is ignored.
            g_options.seed = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
        } else if (a == "--sw-version") {
            // Both identity options write straight into g_identity, which Usage also prints.
            if (!value(&g_identity.software))
                return -1;
        } else if (a == "--serial") {
            if (!value(&g_identity.serial))
                return -1;
        } else if (a == "--verbose" || a == "-v") {
            g_options.verbose = true;
        } else {
            std::fprintf(stderr, "oemsim: unknown option %s (see --help)\n", a.c_str());
            return -1;
        }
    }
    // The root may come from either source but one is required.
    if (g_options.root.empty()) {
        std::fprintf(stderr, "oemsim: no host root: set RECEIVER_ROOT or pass --root DIR\n");
        return -1;
    }
    return 0;
}

// Only sets the flag; a signal arriving during poll makes it return with EINTR, so the loop
// reaches its g_stop check within that pass.
void OnSignal(int)
{
    g_stop = 1;
}

// Every verdict goes to the command log; with --verbose the same line, its bytes escaped by
// SimFiles_Escape, is echoed and flushed at once.
void Log(const char *verdict, const std::string &raw, const std::string &note)
{
    SimFiles_CommandLine(verdict, raw, note);
    if (g_options.verbose) {
        std::printf("oemsim: %s %s%s%s\n", verdict, SimFiles_Escape(raw).c_str(), note.empty() ? "" : " -- ",
                    note.c_str());
        std::fflush(stdout);
    }
}

void Handle(const SimInEvent &e, int64_t now)
{
    // The bytes reached the board at the line's speed: when that is not the
    // board's, the board could not have read them.
    bool garbled = g_board.now.ports[2].baud != SimPty_LineBaud();
    // Commands are checked in order: line speed, a reason from the parser, then execution on port
    // 2 at now.
    if (e.type == SimInEvent::COMMAND) {
        if (garbled) {
            ++g_board.garbled;
            Log("garbled", e.raw, "port 2 at " + std::to_string(g_board.now.ports[2].baud) + ", line at " +
                                      std::to_string(SimPty_LineBaud()));
            return;
        }
        if (!e.reason.empty()) {
            ++g_board.unknown;
            Log("unknown", e.raw, e.reason);
            return;
        }
        SimVerdict v = SimBoard_Command(e.text, 2, now);
        Log(v.word, e.raw, v.note);
        return;
    }
    // A garbled HI record also gets no log line.
    if (garbled && e.kind == "HI")
        return;  // the once-a-second host record is not a command: not counted
    if (garbled) {
        // Garbled VD packets get their own counter; other frames share garbled with commands.
        if (e.kind == "VD")
            ++g_board.vd_garbled;
        else
            ++g_board.garbled;
        Log("garbled", e.raw, {});
        return;
    }
    // The frame's verdict decides whether it is logged at all; v.shown, when not empty, replaces
    // the raw bytes in the log.
    SimVerdict v = SimBoard_Frame(e.kind, e.raw, e.good, e.reason);
    if (v.log)
        Log(v.word, v.shown.empty() ? e.raw : v.shown, v.note);
}

// Set once any event is handled, so the next state check runs at once instead of waiting out 250
// ms; cleared there.
bool g_received = false;

// Handles the events in order and empties the vector, so the caller can feed the same vector
// again.
void Process(std::vector<SimInEvent> &events, int64_t now)
{
    g_received = g_received || !events.empty();
    for (const SimInEvent &e : events)
        Handle(e, now);
    events.clear();
}

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Setup failures all exit with 2; the fault is checked next, before anything under the root is
    // made.
    if (ParseOptions(argc, argv) != 0)
        return 2;
    if (SimOut_SetFault(g_options.fault) != 0) {
        std::fprintf(stderr, "oemsim: unknown fault \"%s\" (see --help)\n", g_options.fault.c_str());
        return 2;
    }
    Platform_InitWithRoot(g_options.root);
    const std::string &root = Platform_Root();
    if (SimFiles_Open(root) != 0) {
        std::fprintf(stderr, "oemsim: cannot create the logs under %s: %s\n", root.c_str(), std::strerror(errno));
        return 2;
    }
    if (SimRec_Load(g_options.recording) != 0) {
        std::fprintf(stderr, "oemsim: cannot use the recording %s (missing, or no frame with a time)\n",
                     g_options.recording.c_str());
        return 2;
    }
    // Runs after SimRec_Load, on the recording it loaded.
    SimGloRaw_AddToRecording(&g_recording);
    int n3 = SimRtcm_Load3(g_options.rtcm3);
    int n2 = SimRtcm_Load2(g_options.rtcm2);
    // A stream that cannot be read only drops its replay; the simulator still starts.
    if (n3 < 0)
        std::fprintf(stderr, "oemsim: no RTCM 3 replay: cannot read %s\n", g_options.rtcm3.c_str());
    if (n2 < 0)
        std::fprintf(stderr, "oemsim: no RTCM 2 replay: cannot read %s\n", g_options.rtcm2.c_str());

    int64_t power_on = SimClock_HostGpsMs();
    if (g_options.time_of_week_ms >= 0)
        power_on = power_on / 604800000 * 604800000 + g_options.time_of_week_ms - g_options.time_offset_ms;
    // With --time recording both options above are ignored and the clock starts at
    // SimRec_FirstTime().
    int64_t start = g_options.recording_time ? SimRec_FirstTime() : power_on + g_options.time_offset_ms;
    SimClock_Start(start);
    if (!g_options.recording_time) {
        // The sky is built only with --time now; if that fails the recording's bytes are replayed.
        if (SimSky_Init(power_on, start) == 0)
            std::printf("oemsim: sky: %s\n", SimSky_Summary().c_str());
        else
            std::printf("oemsim: no sky from %s (no position or ephemerides): replaying its bytes\n",
                        g_options.recording.c_str());
    }
    // Recorded epochs change on whole seconds of the board's clock.
    SimBoard_Init(g_options.baud, start / 1000 * 1000);

    std::string error;
    // The link is made at the root's dev/ttyHSL1 through Platform_Path.
    if (SimPty_Open(Platform_Path("/dev/ttyHSL1"), &error) != 0) {
        std::fprintf(stderr, "oemsim: cannot create the line: %s\n", error.c_str());
        return 2;
    }
    // Output needs the pseudo-terminal's master, so it is set up only after the line exists.
    SimOut_Init(g_pty.master, g_options.seed);
    // Writes the starting fault's text to the fault file.
    SimFiles_WriteFault(SimOut_FaultText());

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGPIPE is ignored so a write with no reader fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::printf("oemsim: recording %s: %zu epochs, %d frames (%d skipped)\n", g_options.recording.c_str(),
                g_recording.epochs.size(), g_recording.frames_total, g_recording.frames_skipped);
    std::printf("oemsim: replay %s\n", SimRtcm_Summary().c_str());
    std::printf("oemsim: commands %s, state %s\n", SimFiles_Path("/var/log/oem-commands.log").c_str(),
                SimFiles_Path("/var/run/oemsim.state").c_str());
    // The state file is written once now and later only when the line changes.
    std::string last_state = SimBoard_StateLine();
    SimFiles_WriteState(last_state);
    std::printf("oemsim: ready: %s -> %s, port 2 at %d baud\n", g_pty.link.c_str(), g_pty.slave_name.c_str(),
                g_options.baud);

    std::vector<SimInEvent> events;
    std::vector<uint8_t> buffer(4096);
    // Board-clock times of the last fault poll and the last state check.
    int64_t last_fault_poll = 0, last_state_write = 0;
    while (!g_stop) {
        int64_t now = SimClock_Now();
        // The speeds go to the output layer before the wait and again after commands, since a
        // command read in this pass can switch port 2.
        SimOut_SetSpeeds(g_board.now.ports[2].baud, SimPty_LineBaud());
        int64_t due = SimBoard_NextDue();
        // Waits until the next due slot, clamped to 0 to 100 ms: a slot 37 ms off gives 37, an
        // overdue one 0, one 500 ms off or none (INT64_MAX) gives 100, so the fault and state
        // checks still run often.
        int timeout = static_cast<int>(std::clamp<int64_t>(due == INT64_MAX ? 100 : due - now, 0, 100));
        // POLLOUT is asked only while output is pending, since a writable terminal would otherwise
        // end every wait at once; the watch descriptor is polled only when valid, through the
        // count of 1.
        pollfd fds[2] = {{g_pty.master, static_cast<short>(POLLIN | (SimOut_Pending() ? POLLOUT : 0)), 0},
                         {g_pty.watch, POLLIN, 0}};
        int ready = ::poll(fds, g_pty.watch >= 0 ? 2 : 1, timeout);
        pollfd &pfd = fds[0];
        // An interrupted poll is not an error: the rest of the pass runs with ready below 0, reads
        // nothing, and the loop ends at its g_stop check once OnSignal has set it.
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "oemsim: poll: %s\n", std::strerror(errno));
            break;
        }
        // The clock is read again since poll may have waited up to 100 ms.
        now = SimClock_Now();
        // Opens first: a controller's first command must not be answered
        // into a flush.
        if (SimPty_WatchOpens() > 0)
            SimOut_SetListening(false);
        SimOut_SetListening(SimPty_Listening());
        // Slots already due go out on the schedule in force before a command
        // read now can change it.
        SimBoard_Tick(now);
        if (ready > 0 && (pfd.revents & POLLIN)) {
            // At most 16 reads of up to 4096 bytes per pass, so a flood of input cannot hold back
            // the ticks and output; each chunk's events are handled before the next read.
            for (int reads = 0; reads < 16; ++reads) {
                ssize_t n = ::read(g_pty.master, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                SimIn_Feed(buffer.data(), static_cast<size_t>(n), now, &events);
                SimIn_EndOfChunk(&events);
                Process(events, now);
            }
        }
        // Events SimIn_Expire adds at now are handled like those from reads.
        SimIn_Expire(now, &events);
        Process(events, now);
        SimOut_SetSpeeds(g_board.now.ports[2].baud, SimPty_LineBaud());
        // A second tick at a fresh clock sends slots due under any schedule the commands just set,
        // then the output is flushed.
        SimBoard_Tick(SimClock_Now());
        SimOut_Flush();
        // The fault file is read every 200 ms of the board clock; unknown text keeps the current
        // fault and is only reported.
        if (now - last_fault_poll >= 200) {
            last_fault_poll = now;
            std::string text;
            if (SimFiles_PollFault(&text)) {
                if (SimOut_SetFault(text) == 0)
                    std::printf("oemsim: fault now %s\n", SimOut_FaultText().c_str());
                else
                    std::printf("oemsim: ignoring unknown fault \"%s\"; still %s\n", text.c_str(),
                                SimOut_FaultText().c_str());
            }
        }
        // The state line is rebuilt every 250 ms and right after any event, but written only when
        // it differs.
        if (now - last_state_write >= 250 || g_received) {
            last_state_write = now;
            g_received = false;
            std::string state = SimBoard_StateLine();
            if (state != last_state) {
                SimFiles_WriteState(state);
                last_state = state;
            }
        }
    }
    std::string state = SimBoard_StateLine();
    // The first field of the last state line, up to its first space, is replaced by state=stopped
    // and the rest kept.
    SimFiles_WriteState("state=stopped" + state.substr(state.find(' ')));
    SimPty_Close();
    SimFiles_Close();
    std::printf("oemsim: stopped\n");
    return 0;
}
