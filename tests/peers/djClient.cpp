// A stand-alone live DJ for the demo and for trying a station by hand
// without DJ software (see tests/support/djClientPeer.h for the protocol):
// logs in on the ICY-style DJ port (the DJ port + 1), sends an MP3 or AAC
// file at its bit rate and, when asked, the show's title through the DJ web
// server on the DJ port.
//
//   djClient --port DJPORT --user NAME --password P --file show.mp3
//            [--title TEXT] [--bitrate 128000] [--loop] [--host 127.0.0.1]
//
// Exits 0 once the file went out (with --loop: never, stop it with Ctrl-C),
// 1 when the login is refused or the station goes away, 2 for bad arguments.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/djClientPeer.h"
#include "support/testSupport.h"

namespace {

void usage()
{
    std::cerr << "usage: djClient --port DJPORT --user NAME --password P --file show.mp3\n"
                 "                [--title TEXT] [--bitrate BITS_PER_SECOND] [--loop]\n"
                 "  Logs in on DJPORT + 1 (the ICY-style DJ login) on 127.0.0.1 and streams the\n"
                 "  MP3 or AAC file at the bit rate (default 128000); --title sends the show's\n"
                 "  title to the DJ web server on DJPORT.\n";
}

bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0;
    int bitrate = 128000;
    bool loop = false;
    std::string user, password, file, title;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--port" && hasValue) {
            port = std::atoi(argv[++i]);
        } else if (a == "--user" && hasValue) {
            user = argv[++i];
        } else if (a == "--password" && hasValue) {
            password = argv[++i];
        } else if (a == "--file" && hasValue) {
            file = argv[++i];
        } else if (a == "--title" && hasValue) {
            title = argv[++i];
        } else if (a == "--bitrate" && hasValue) {
            bitrate = std::atoi(argv[++i]);
        } else if (a == "--loop") {
            loop = true;
        } else {
            usage();
            return 2;
        }
    }
    if (port < 1 || port > 65534 || user.empty() || file.empty() || bitrate < 8000) {
        usage();
        return 2;
    }
    const std::string audio = testsupport::readFileOrEmpty(file);
    if (audio.empty()) {
        std::cerr << "djClient: cannot read " << file << "\n";
        return 2;
    }

    testsupport::DjClient dj(port + 1);
    if (!dj.connected()) {
        std::cerr << "djClient: no DJ server on 127.0.0.1:" << port + 1 << "\n";
        return 1;
    }
    dj.login(user, password, true);
    const std::string greeting = dj.readAtLeast(3, std::chrono::seconds(15));
    if (greeting.compare(0, 3, "OK2") != 0) {
        std::cerr << "djClient: login refused (is a DJ event enabling " << user << " on now?)\n";
        return 1;
    }
    const std::string type = endsWith(file, ".aac") ? "audio/aacp" : "audio/mpeg";
    if (!dj.headers({"content-type:" + type, "icy-name:" + user + " live",
                     "icy-br:" + std::to_string(bitrate / 1000)})) {
        std::cerr << "djClient: the station closed the connection\n";
        return 1;
    }
    std::cout << "djClient: on the air as " << user << "\n" << std::flush;
    if (!title.empty()) {
        const std::string answer = testsupport::DjClient::sendTitle(port, user, password, title);
        std::cout << "djClient: title " << (answer.find(" 200 ") != std::string::npos ? "sent" : "refused")
                  << "\n" << std::flush;
    }
    do {
        if (!dj.sendAtBitRate(audio, bitrate)) {
            std::cerr << "djClient: the station closed the connection\n";
            return 1;
        }
    } while (loop);
    std::cout << "djClient: done\n";
    return 0;
}
