// A stand-alone Ranzel 1 streaming server for tests, benchmarks and the
// demo (see tests/support/ranzelPeer.h for what it does).
//
//   ranzelPeer --port 8000 --password changeme --record-dir /tmp/received
//              [--bind 127.0.0.1] [--misbehave none|refuse-password|
//              reply-in-pieces|never-answer|overlong-line|stop-reading|
//              close-mid-stream|shrink-buffer|slow-reading] [--close-after BYTES] [--quiet]
//
// The record folder is created when missing (one level). Sources connect to
// port + 1; titles and listeners use the port itself
// (http://127.0.0.1:8000/ plays the newest stream live). Each title update is
// printed and appended to <record-dir>/titles.log as
// "<arrival seconds since 1970>\t<status>\t<title>". Runs until SIGINT or
// SIGTERM.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "support/ranzelPeer.h"

namespace {

void usage() {
    std::cerr << "usage: ranzelPeer --port N [--password P] [--record-dir DIR] [--bind ADDRESS]\n"
                 "                  [--misbehave MODE] [--close-after BYTES] [--quiet]\n";
}

} // namespace

int main(int argc, char **argv) {
    testsupport::ranzelPeerOptions options;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--port" && hasValue) {
            options.port = std::atoi(argv[++i]);
        } else if (a == "--password" && hasValue) {
            options.password = argv[++i];
        } else if (a == "--record-dir" && hasValue) {
            options.recordDir = argv[++i];
        } else if (a == "--bind" && hasValue) {
            options.bindAddress = argv[++i];
        } else if (a == "--misbehave" && hasValue) {
            if (!testsupport::parseRanzelMisbehaviour(argv[++i], options.misbehaviour)) {
                std::cerr << "unknown misbehaviour " << argv[i] << "\n";
                return 2;
            }
        } else if (a == "--close-after" && hasValue) {
            options.closeAfterBytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            usage();
            return 2;
        }
    }
    if (options.port <= 0 || options.port >= 65535) {
        usage();
        return 2;
    }

    if (!options.recordDir.empty())
        ::mkdir(options.recordDir.c_str(), 0755);  // an existing folder is fine

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before the server's thread exists
    signal(SIGPIPE, SIG_IGN);

    try {
        testsupport::ranzelPeer peer(options);
        const std::string titleLog = options.recordDir.empty() ? "" : options.recordDir + "/titles.log";
        peer.onTitle([titleLog, quiet](const testsupport::ranzelTitleUpdate &t) {
            const std::string line = std::to_string(t.arrivalMicroseconds / 1000000) + "." +
                                     std::to_string(1000000 + t.arrivalMicroseconds % 1000000).substr(1, 3) +
                                     "\t" + std::to_string(t.status) + "\t" + t.song;
            if (!quiet)
                std::cout << "title " << line << std::endl;
            if (!titleLog.empty()) {
                if (FILE *f = std::fopen(titleLog.c_str(), "a")) {
                    std::fprintf(f, "%s\n", line.c_str());
                    std::fclose(f);
                }
            }
        });
        std::cout << "ranzelPeer listening on " << options.bindAddress << ":" << peer.port()
                  << " (sources on port " << peer.sourcePort() << ", listen at http://" << options.bindAddress
                  << ":" << peer.port() << "/)" << std::endl;
        int sig = 0;
        sigwait(&stopSignals, &sig);
        const std::vector<testsupport::ranzelSourceConnection> conns = peer.connections();
        peer.stop();
        for (const testsupport::ranzelSourceConnection &c : conns) {
            std::cout << "connection " << c.index << ": " << c.audioBytes << " audio bytes"
                      << (c.audioFile.empty() ? "" : " in " + c.audioFile) << std::endl;
        }
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
