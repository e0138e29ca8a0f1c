#pragma once
// Process entry: command line, start-up order, signals and restart by
// replacing the process image. The areas plug in through `Areas`; a hook that
// is empty is skipped, so the start order holds while areas are still missing.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

#include "http.h"
#include "server.h"

namespace kvl {

class HttpRuntime;

struct CommandLine {
    int port = kDefaultPort;
    std::filesystem::path dataDir;
};

// Options with one or two dashes, the value after "=" or as the next argument.
// Answers the exit status instead when the program must end (0 after -h,
// 2 for a bad option), after writing the usage to `err`.
std::variant<CommandLine, int> parseCommandLine(const std::vector<std::string>& args, std::ostream& err);

struct Areas {
    std::function<void(Server&)> wire;                                // step 5: cross-area hooks
    std::function<void(Server&)> sortRecordings;                      // step 7, waited for
    std::function<void(Server&)> startBackground;                     // step 8
    std::function<void(Server&, const std::string&)> discardSetup;    // step 10
    std::function<void(Server&)> startAdvertisement;                  // steps 11-12
    std::function<void(Server&, HttpRuntime&, Handler)> startHTTPS;   // step 13
    std::function<void(Server&)> startNetwork;                        // step 14
    std::function<Handler(Server&)> makeHandler;                      // the request frame
    std::function<void(Server&)> stopAdvertisement;                   // signal / restart
    std::function<void(Server&)> stopRecordings;                      // signal / restart
};

// Runs the server until a signal (answers 0) or a fatal start error (1);
// a restart replaces the process image and does not return.
int runServer(int argc, char** argv, const Areas& areas);

}  // namespace kvl
