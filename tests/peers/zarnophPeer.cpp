// A stand-alone Zarnoph 2.0/2.1 streaming server for tests, benchmarks and
// the demo (see tests/support/zarnophPeer.h for what it does).
//
//   zarnophPeer --port 8010 [--stream-id 1] [--user source] [--password P]
//               [--key CIPHERKEY] [--record-dir DIR] [--bind 127.0.0.1]
//               [--grant N] [--reply TYPE=ack|nak|wrong-type|silent|garbage|bare-ack]
//               [--pieces] [--close-after BYTES] [--stop-reading-after BYTES]
//               [--quiet]
//
// TYPE is a message type in hexadecimal (0x1050). The record folder is
// created when missing (one level); the audio of connection n goes to
// zarnoph-<n>.mp3 (or .aac), each reassembled title is appended to
// titles.log as "<arrival seconds since 1970>\t<connection>\t<type>\t<text>"
// (line ends in the text written as spaces) and each complete upload is
// written to upload-<n>-<intro|backup>.bin. Runs until SIGINT or SIGTERM.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/zarnophPeer.h"

namespace {

void usage() {
    std::cerr << "usage: zarnophPeer --port N [--stream-id N] [--user U] [--password P] [--key K]\n"
                 "                   [--record-dir DIR] [--bind ADDRESS] [--grant N]\n"
                 "                   [--reply TYPE=ack|nak|wrong-type|silent|garbage|bare-ack] [--pieces]\n"
                 "                   [--close-after BYTES] [--stop-reading-after BYTES] [--quiet]\n";
}

void append(const std::string &path, const std::string &text) {
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

} // namespace

int main(int argc, char **argv) {
    testsupport::zarnophPeerOptions options;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--port" && hasValue) {
            options.port = std::atoi(argv[++i]);
        } else if (a == "--stream-id" && hasValue) {
            options.streamId = std::atoi(argv[++i]);
        } else if (a == "--user" && hasValue) {
            options.userId = argv[++i];
        } else if (a == "--password" && hasValue) {
            options.password = argv[++i];
        } else if (a == "--key" && hasValue) {
            options.cipherKey = argv[++i];
        } else if (a == "--record-dir" && hasValue) {
            options.recordDir = argv[++i];
        } else if (a == "--bind" && hasValue) {
            options.bindAddress = argv[++i];
        } else if (a == "--grant" && hasValue) {
            options.script.grant = argv[++i];
        } else if (a == "--reply" && hasValue) {
            const std::string v = argv[++i];
            const std::size_t eq = v.find('=');
            testsupport::zarnophReply how;
            if (eq == std::string::npos || !testsupport::parseZarnophReply(v.substr(eq + 1), how)) {
                usage();
                return 2;
            }
            options.script.replies[static_cast<uint16_t>(std::strtoul(v.substr(0, eq).c_str(), nullptr, 16))] = how;
        } else if (a == "--pieces") {
            options.script.replyInPieces = true;
        } else if (a == "--close-after" && hasValue) {
            options.script.closeAfterBytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--stop-reading-after" && hasValue) {
            options.script.stopReadingAfterBytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            usage();
            return 2;
        }
    }
    if (options.port <= 0 || options.port > 65535) {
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
        testsupport::zarnophPeer peer(options);
        const std::string dir = options.recordDir;
        peer.onTitle([dir, quiet](int connection, const testsupport::zarnophTitle &t) {
            std::string text = t.text;
            for (char &c : text) {
                if (c == '\n' || c == '\r')
                    c = ' ';
            }
            char type[8];
            std::snprintf(type, sizeof type, "%04x", t.type);
            const std::string line = std::to_string(t.wallMicroseconds / 1000000) + "\t" +
                                     std::to_string(connection) + "\t" + type + "\t" + text + "\n";
            if (!quiet)
                std::cout << "title " << line << std::flush;
            if (!dir.empty())
                append(dir + "/titles.log", line);
        });
        std::cout << "zarnophPeer listening on " << options.bindAddress << ":" << peer.port() << std::endl;
        int sig = 0;
        sigwait(&stopSignals, &sig);
        peer.stop();
        for (const testsupport::zarnophConnection &c : peer.connections()) {
            std::cout << "connection " << c.index << " (" << (c.version.empty() ? "no login" : c.version)
                      << "): " << c.audioBytes << " audio bytes"
                      << (c.audioFile.empty() ? "" : " in " + c.audioFile) << ", " << c.titles.size()
                      << " titles, " << c.uploads.size() << " uploads";
            for (const std::string &f : c.faults)
                std::cout << "; fault: " << f;
            std::cout << std::endl;
            for (const testsupport::zarnophUpload &u : c.uploads) {
                if (u.complete && !dir.empty() && u.length > 0 && (u.kind == "intro" || u.kind == "backup")) {
                    const std::string path = dir + "/upload-" + std::to_string(c.index) + "-" + u.kind + ".bin";
                    std::remove(path.c_str());
                    append(path, u.data);
                }
            }
        }
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
