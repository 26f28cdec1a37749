// The cloud platform for a person: listens on loopback, logs the receiver
// in, answers its account requests and base reports, prints every frame it
// receives, and sends what is typed as "ID JSON" lines (a command such as
//     21 {"f27":7,"f26":{"f47":2}}
// sets the upload interval).
//   cloudsim [--port N] [--account HOST:PORT/MOUNT:USER:PASSWORD | --refuse REASON]
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/cloudsim/cloud_platform.h"

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: cloudsim [--port N] [--account HOST:PORT/MOUNT:USER:PASSWORD | --refuse REASON]\n"
                 "  N defaults to RECEIVER_PORT_CLOUD or 59510; type \"ID JSON\" lines to send frames.\n");
}

// HOST:PORT/MOUNT:USER:PASSWORD as the account answer's JSON.
bool AccountJson(const std::string &text, std::string *json)
{
    // "h:2101/M:u:p" gives f64 "h", f65 2101 unquoted, f66 "M", f67 "u" and f68 "p"; the password
    // is everything after the colon that follows the user, so it may contain colons.
    size_t colon = text.find(':'), slash = text.find('/');
    // A missing colon or slash, or a slash before the first colon, rejects the text.
    if (colon == std::string::npos || slash == std::string::npos || slash < colon)
        return false;
    size_t user = text.find(':', slash), password = user == std::string::npos ? user : text.find(':', user + 1);
    if (user == std::string::npos || password == std::string::npos)
        return false;
    std::string quote = "\"";
    *json = "{\"f0\":0,\"f26\":{\"f64\":" + quote + text.substr(0, colon) + quote +
            ",\"f65\":" + text.substr(colon + 1, slash - colon - 1) + ",\"f66\":" + quote +
            text.substr(slash + 1, user - slash - 1) + quote + ",\"f67\":" + quote +
            text.substr(user + 1, password - user - 1) + quote + ",\"f68\":" + quote + text.substr(password + 1) +
            quote + "}}";
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *env = std::getenv("RECEIVER_PORT_CLOUD");
    // An unset or empty variable falls back to 59510; --port below overrides either.
    int port = env && *env ? std::atoi(env) : 59510;
    std::string account;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--account" && i + 1 < argc) {
            if (!AccountJson(argv[++i], &account)) {
                Usage();
                return 2;
            }
        } else if (arg == "--refuse" && i + 1 < argc) {
            // --account and --refuse both set the same answer, so the later option on the command
            // line wins.
            account = std::string("{\"f0\":") + std::to_string(std::atoi(argv[++i])) + "}";
        } else {
            Usage();
            return 2;
        }
    }
    cloudsim::Platform platform(port);
    if (!platform.listening()) {
        std::fprintf(stderr, "cloudsim: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    platform.set_account(account);
    std::printf("cloudsim: listening on 127.0.0.1:%d%s\n", platform.port(),
                account.empty() ? " (account requests go unanswered)" : "");
    std::fflush(stdout);
    size_t shown = 0;
    int connections = 0;
    bool input = true;
    for (;;) {
        pollfd pfd = {0, POLLIN, 0};
        // stdin is polled for at most 100 ms so that frames keep being printed while nobody types.
        if (input && ::poll(&pfd, 1, 100) > 0) {
            std::string line;
            if (!std::getline(std::cin, line)) {
                // At end of input the loop stops reading and sleeps 100 ms per pass instead, still
                // printing frames until a broken one arrives.
                input = false;
            } else if (!line.empty()) {
                size_t blank = line.find(' ');
                int id = std::atoi(line.c_str());
                // atoi reads the leading number; a line needs a positive ID and a space before the
                // JSON.
                if (id <= 0 || blank == std::string::npos)
                    std::printf("cloudsim: type \"ID JSON\"\n");
                else
                    platform.send(id, line.substr(blank + 1));
            }
        } else if (!input) {
            ::usleep(100000);
        }
        if (platform.connections() != connections) {
            connections = platform.connections();
            std::printf("cloudsim: connection %d\n", connections);
        }
        auto frames = platform.frames();
        // The frame list only grows, so the count already shown is enough to print just the new
        // ones.
        for (; shown < frames.size(); ++shown)
            std::printf("<- %d %s\n", frames[shown].id, frames[shown].json.c_str());
        // A broken frame ends the tool with status 1.
        if (platform.broken()) {
            std::printf("cloudsim: a broken frame arrived\n");
            return 1;
        }
        std::fflush(stdout);
    }
}
