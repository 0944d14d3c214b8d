/*
 * Builds the bodies of the read-only admin operations from live program state. getstatus combines
 * an activesource element with one endpoint element per broadcaster; the activesource element
 * comes from the source and endpoint manager's active source, plus DJ, relay or playlist details.
 * logdata drains the API log element and sends its reply outside sendApiReply, and test echoes the
 * form. Each reply goes out through the call's entry inside the shared response frame.
 */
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

// The activesource element: the source the listeners hear, as the source
// and endpoint manager answers it, with its details; then, while a DJ holds
// the slot without being the one on the air, the djslot element naming it.
std::string activeSourceXML()
{
    // The key and the DJ air status are read one after the other, so they can disagree; the dj
    // branch below checks that before it uses the air's peer details.
    const sourceKey key = gSourceAndEndpointManager.activeSource();
    const djMgr *djs = processDJManager.load();
    // A missing DJ manager yields a default-constructed airStatus, so the reply is still built.
    const djMgr::airStatus air = djs != nullptr ? djs->air() : djMgr::airStatus();
    std::string source, inner;
    std::string mime, url;
    int32_t bitRate = 0;
    if (key.type == sourceType::capture) {
        source = "capture";
        inner = xmlTextLine("device", gConfig.capturedevice()) + xmlTextLine("input", gConfig.captureinput()) +
                xmlIntLine("samplerate", gConfig.capturesamplerate()) +
                xmlIntLine("channels", gConfig.capturechannels());
    } else if (key.type == sourceType::dj) {
        source = "dj";
        // The details are those of the DJ the manager has on the air, which
        // is the one the key names unless the air passed on meanwhile.
        const bool same = air.onAir && air.onAirDJ.name == key.name;
        // If the key names DJ "a" while the air has "b" on it, the reply names "a" with an empty
        // ip, port 0 and an empty sourcetype.
        inner = xmlTextLine("name", key.name) +
                xmlTextLine("ip", uniString::utf8(same ? air.peerAddress : std::string())) +
                xmlIntLine("port", same ? air.peerPort : 0) +
                xmlTextLine("sourcetype", uniString::utf8(same ? air.streamType : std::string()));
    } else if (key.type == sourceType::relay && gSourceRelay.getStatus(mime, bitRate, url)) {
        source = "relay";
        inner = xmlTextLine("url", uniString::utf8(url)) + xmlTextLine("sourcetype", uniString::utf8(mime)) +
                xmlIntLine("bitrate", bitRate);
    } else {
        // This branch is reached for the playlist, for any other source type, and for a relay
        // without status; without a playlist manager the four texts stay empty.
        source = "playlist";
        uniString::utf8 name, file, current, next;
        if (playlistManager *playlists = processPlaylistManager.load())
            playlists->getStatus(name, file, current, next);
        inner = xmlTextLine("nexttrack", next) + xmlTextLine("currenttrack", current) + xmlTextLine("name", name) +
                xmlTextLine("file", file);
    }
    std::string xml = "<activesource source=\"" + source + "\">\n" + inner + "</activesource>\n";
    // The djslot element follows activesource whenever the slot is not none; any state other than
    // waits is printed as "holding".
    if (air.slot != djMgr::slotState::none)
        xml += std::string("<djslot state=\"") + (air.slot == djMgr::slotState::waits ? "waiting" : "holding") +
               "\">\n" + xmlTextLine("name", air.slotDJ) + "</djslot>\n";
    return xml;
}

} // namespace

std::string liveSourceOnAir()
{
    // Unlike activeSourceXML, this names a relay key "relay" whether or not its status can be
    // read.
    switch (gSourceAndEndpointManager.activeSource().type) {
    case sourceType::capture:
        return "capture";
    case sourceType::dj:
        return "dj";
    case sourceType::relay:
        return "relay";
    default:
        return std::string();
    }
}

void API_getstatus(apiCall &call)
{
    // apiGuarded turns an exception thrown while the body is built into an error element, so the
    // response frame is still sent.
    call.answer(apiGuarded([] {
        std::string body = "<data>\n<status>\n" + activeSourceXML() + "<endpointlist>\n";
        const sourceAndEndpointManager &manager = gSourceAndEndpointManager;
        for (unsigned i = 0; i < manager.broadcasterCount(); ++i) {
            const baseBroadcaster *sender = manager.broadcaster(i);
            // Each endpoint's name comes from the manager under the same index as its broadcaster.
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
    // drain moves the kept messages out, so an immediate second call gets none unless new ones
    // arrived.
    if (apiLogger_element *element = apiLogElement.load())
        element->drain(messages);
    std::string body;
    // With no messages the body stays empty, and the reply is just the response frame with no data
    // element.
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
    // The form is a std::map, so parameters come in byte order of their names, op and seq
    // included.
    for (const auto &parameter : call.form)
        body += "<param>\n" + xmlTextElement("key", parameter.first) + xmlTextElement("value", parameter.second) +
                "</param>\n";
    call.answer(body + "</data>\n");
}
