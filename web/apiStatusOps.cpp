#include "web/apiStatusOps.h"

#include "audio/capture/capture.h"
#include "broadcast/baseBroadcaster.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "broadcast/sourceRelay.h"
#include "config/config.h"
#include "sources/djMgr.h"
#include "sources/playlistManager.h"
#include "web/apiLogger.h"
#include "web/apiXml.h"

#include <deque>

namespace {

// The activesource element: the first source of capture, DJ, relay and
// playlist that is on air, with its details.
std::string activeSourceXML()
{
    std::string source, inner;
    djInfo dj;
    std::string streamType, peerAddress, mime, url;
    int32_t peerPort = 0, bitRate = 0;
    const djMgr *djs = processDJManager.load();
    if (captureActiveFlag) {
        source = "capture";
        inner = xmlTextLine("device", gConfig.capturedevice()) + xmlTextLine("input", gConfig.captureinput()) +
                xmlIntLine("samplerate", gConfig.capturesamplerate()) +
                xmlIntLine("channels", gConfig.capturechannels());
    } else if (djs != nullptr && djs->getActiveDJ(dj, streamType, peerAddress, peerPort)) {
        source = "dj";
        inner = xmlTextLine("name", dj.name) + xmlTextLine("ip", uniString::utf8(peerAddress)) +
                xmlIntLine("port", peerPort) + xmlTextLine("sourcetype", uniString::utf8(streamType));
    } else if (gSourceRelay.getStatus(mime, bitRate, url)) {
        source = "relay";
        inner = xmlTextLine("url", uniString::utf8(url)) + xmlTextLine("sourcetype", uniString::utf8(mime)) +
                xmlIntLine("bitrate", bitRate);
    } else {
        source = "playlist";
        uniString::utf8 name, file, current, next;
        if (playlistManager *playlists = processPlaylistManager.load())
            playlists->getStatus(name, file, current, next);
        inner = xmlTextLine("nexttrack", next) + xmlTextLine("currenttrack", current) + xmlTextLine("name", name) +
                xmlTextLine("file", file);
    }
    return "<activesource source=\"" + source + "\">\n" + inner + "</activesource>\n";
}

} // namespace

std::string liveSourceOnAir()
{
    djInfo dj;
    std::string streamType, peerAddress, mime, url;
    int32_t peerPort = 0, bitRate = 0;
    const djMgr *djs = processDJManager.load();
    if (captureActiveFlag)
        return "capture";
    if (djs != nullptr && djs->getActiveDJ(dj, streamType, peerAddress, peerPort))
        return "dj";
    if (gSourceRelay.getStatus(mime, bitRate, url))
        return "relay";
    return std::string();
}

void API_getstatus(apiCall &call)
{
    call.answer(apiGuarded([] {
        std::string body = "<data>\n<status>\n" + activeSourceXML() + "<endpointlist>\n";
        const sourceAndEndpointManager &manager = gSourceAndEndpointManager;
        for (unsigned i = 0; i < manager.broadcasterCount(); ++i) {
            const baseBroadcaster *sender = manager.broadcaster(i);
            body += "<endpoint>\n" + xmlTextLine("name", manager.broadcasterName(i)) + "<bytessent>" +
                    std::to_string(sender->getBytesSent()) + "</bytessent>\n" +
                    xmlTextLine("status", uniString::utf8(sender->getStatus())) + "</endpoint>\n";
        }
        return body + "</endpointlist>\n</status>\n</data>\n";
    }));
}

void API_logdata(apiCall &call)
{
    std::deque<ZEV_logger::message> messages;
    if (apiLogger_element *element = apiLogElement.load())
        element->drain(messages);
    std::string body;
    if (!messages.empty()) {
        body = "<data>\n<logdata>\n";
        for (const ZEV_logger::message &m : messages) {
            body += "<entry date=\"" + apiEscapePlain(m.date()) + "\" type=\"" + std::string(1, m.type()) + "\">\n";
            for (const auto &field : m.fields())
                if (!field.first.empty())
                    body += apiEscapePlain(field.first) + ":" + apiEscapePlain(field.second) + "\n";
            body += "</entry>";
        }
        body += "</logdata>\n</data>\n";
    }
    // Not through sendApiReply: the log listing itself is never logged.
    call.entry->respondText(apiReplyOpen(call.seq) + body + "</response>\n", "text/xml");
}

void API_test(apiCall &call)
{
    std::string body = "<data>\n";
    for (const auto &parameter : call.form)
        body += "<param>\n" + xmlTextElement("key", parameter.first) + xmlTextElement("value", parameter.second) +
                "</param>\n";
    call.answer(body + "</data>\n");
}
