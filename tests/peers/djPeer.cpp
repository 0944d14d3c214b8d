// A stand-alone DJ encoder for tests driven from scripts (the Windows
// program tests), over the DJ client test peers:
//
//   djPeer ranzel --port N --user U --password P --file F.mp3
//                 [--title T --web-port W]
//   djPeer zarnoph --port N --user U --password P --file F.mp3
//
// "ranzel" logs in on port N (the DJ port + 1) with the ICY-style login,
// sends the MP3 headers and, with --title, the title to the DJ web port W;
// "zarnoph" logs in on port N (djport2) with the enciphered login and the
// MP3 stream type. Either then streams the file at 128 kbit/s. Prints each
// step; exits 0 when the file went out whole, 1 when a step failed, 2 on
// bad arguments. Every wait is bounded.

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/djClientPeer.h"
#include "support/testSupport.h"
#include "support/zarnophDjClient.h"

namespace {

const int bitRate = 128000;

int fail(const std::string &step, const std::string &got)
{
    std::cout << "failed: " << step << " (got \"" << got << "\")" << std::endl;
    return 1;
}

int runRanzel(int port, const std::string &user, const std::string &password, const std::string &audio,
              const std::string &title, int webPort)
{
    const std::string greeting = "OK2\r\nicy-caps:11\r\n\r\n";
    testsupport::DjClient dj(port);
    if (!dj.connected() || !dj.login(user, password, true))
        return fail("connect and login", "");
    const std::string reply = dj.readAtLeast(greeting.size());
    if (reply != greeting)
        return fail("login", reply);
    if (!dj.headers({"icy-name:" + user + " live", "content-type:audio/mpeg", "icy-br:128"}))
        return fail("headers", "");
    std::cout << "on air" << std::endl;
    if (!title.empty()) {
        const std::string answer = testsupport::DjClient::sendTitle(webPort, user, password, title);
        if (answer.find(" 200 ") == std::string::npos)
            return fail("title", answer);
        std::cout << "title sent" << std::endl;
    }
    if (!dj.sendAtBitRate(audio, bitRate))
        return fail("stream", "");
    std::cout << "streamed" << std::endl;
    return 0;
}

int runZarnoph(int port, const std::string &user, const std::string &password, const std::string &audio)
{
    testsupport::zarnophDjClient dj(port);
    if (!dj.connected())
        return fail("connect", "");
    const struct {
        const char *step;
        std::string answer, expected;
    } steps[] = {
        {"login", dj.login(user, password, true), "ACK:2.1:Allow"},
        {"stream type", dj.request(0x1040, "audio/mpeg"), "ACK:Ok"},
        {"bit rate", dj.request(0x1002, "128000:128000"), "ACK"},
        {"data mode", dj.request(0x1004, ""), "ACK:Data transfer mode"},
    };
    for (const auto &s : steps)
        if (s.answer != s.expected)
            return fail(s.step, s.answer);
    std::cout << "on air" << std::endl;
    if (!dj.streamAudio(audio, bitRate))
        return fail("stream", "");
    std::cout << "streamed" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::cerr << "usage: djPeer ranzel|zarnoph --port N --user U --password P --file F [--title T --web-port W]\n";
        return 2;
    }
    const std::string protocol = argv[1];
    int port = 0, webPort = 0;
    std::string user, password, file, title;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--port")
            port = std::atoi(v.c_str());
        else if (a == "--web-port")
            webPort = std::atoi(v.c_str());
        else if (a == "--user")
            user = v;
        else if (a == "--password")
            password = v;
        else if (a == "--file")
            file = v;
        else if (a == "--title")
            title = v;
        else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }
    std::string audio;
    try {
        audio = testsupport::readFile(file);
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    if (protocol == "ranzel" && port > 0)
        return runRanzel(port, user, password, audio, title, webPort);
    if (protocol == "zarnoph" && port > 0)
        return runZarnoph(port, user, password, audio);
    std::cerr << "usage: djPeer ranzel|zarnoph --port N ...\n";
    return 2;
}
