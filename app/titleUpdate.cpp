#include "app/titleUpdate.h"

#include "audio/metadataRecord.h"
#include "audio/sourceKey.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "foundation/logger.h"
#include "foundation/urlCoding.h"
#include "metadata/metadataText.h"
#include "sources/djMgr.h"
#include "sources/djProtocolRanzel.h"

#include <cstring>
#include <string>

const char *const titleUpdatedReply = "<html><body>Title Updated</body></html>";

namespace {

// The longest value taken from a query part.
const std::size_t maxFieldBytes = 256;

struct titleFields {
    std::string pass;
    std::string mode = "main";
    std::string song;
    std::string url;
};

// Fills the fields from the query parts: each part begins at the start or
// just after a "&"; the first matching prefix wins; a later part with the
// same prefix overwrites.
titleFields parseQuery(const char *query)
{
    titleFields f;
    if (query == nullptr || *query == '\0')
        return f;
    const std::string text(query);
    const std::pair<const char *, std::string *> prefixes[] = {
        {"pass=", &f.pass}, {"mode=", &f.mode}, {"song=", &f.song}, {"url=", &f.url}};
    std::string::size_type start = 0;
    for (;;) {
        for (const auto &p : prefixes) {
            const std::size_t n = std::strlen(p.first);
            if (text.compare(start, n, p.first) == 0) {
                std::string value = text.substr(start + n, maxFieldBytes);
                *p.second = value.substr(0, value.find('&'));
                break;
            }
        }
        const std::string::size_type amp = text.find('&', start);
        if (amp == std::string::npos || amp + 1 >= text.size())
            break;
        start = amp + 1;
    }
    return f;
}

// The title as UTF-8 whether it was sent in UTF-8 or in Latin-1.
uniString::utf8 decodeTitle(const std::string &song)
{
    const uniString::utf8 decoded = urlDecodeLenient(song);
    std::string latin1;
    try {
        latin1 = decoded.toAnsi(true);
    } catch (const std::exception &) {
        latin1 = decoded.toStdString();  // not UTF-8: taken byte for byte
    }
    return latin1ToUtf8(latin1);
}

// Every line of a title update is caused by an outside request: they share
// one rate limit, so a flood of updates cannot fill the disk.
void logTitleUpdate(const ZEV_logger::message &m)
{
    logLimited("[TITLEUPDATE]", m);
}

} // namespace

bool handleTitleUpdate(const char *query, char *reply, std::size_t &replyLength, bool *loginRefused)
{
    if (loginRefused != nullptr)
        *loginRefused = false;
    const titleFields f = parseQuery(query);
    const uniString::utf8 title = decodeTitle(f.song);
    logTitleUpdate(ZEV_logger::infoMsg("[TITLEUPDATE] Receiving DJ metadata \"" +
                                       ZEV_logger::cleanLogText(title.toStdString()) + "\""));

    djInfo active;
    std::string streamType, peerAddress;
    int32_t peerPort = 0;
    djMgr *dj = processDJManager.load();
    if (dj == nullptr || !dj->getActiveDJ(active, streamType, peerAddress, peerPort)) {
        logTitleUpdate(ZEV_logger::warningMsg("[TITLEUPDATE] No DJ connected"));
        return false;
    }

    std::string user, password;
    if (!splitUserPassword(urlDecodeLenient(f.pass).toStdString(), user, password)) {
        logTitleUpdate(ZEV_logger::warningMsg("[TITLEUPDATE] DJ password has bad format"));
        if (loginRefused != nullptr)
            *loginRefused = true;
        return false;
    }
    if (user != active.name.toStdString() || password != active.password.toStdString()) {
        logTitleUpdate(ZEV_logger::warningMsg("[TITLEUPDATE] Invalid DJ login or password"));
        if (loginRefused != nullptr)
            *loginRefused = true;
        return false;
    }
    if (f.mode != "updinfo") {
        logTitleUpdate(ZEV_logger::warningMsg("[TITLEUPDATE] Invalid metadata command"));
        return false;
    }

    metadataRecord record;
    record.name = title;
    record.isTitle() = true;
    logTitleUpdate(ZEV_logger::infoMsg("[TITLEUPDATE] Relaying DJ metadata"));
    gSourceAndEndpointManager.setSourceMetadata(record, sourceKey::dj(uniString::utf8(user)), false);

    const std::size_t length = std::strlen(titleUpdatedReply);
    if (reply == nullptr || replyLength < length)
        return false;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the reply goes with its length
    std::memcpy(reply, titleUpdatedReply, length);
    replyLength = length;
    return true;
}

int titleUpdatePage(const char *query, char *reply, std::size_t *replyLength, void *)
{
    if (replyLength == nullptr)
        return 0;
    bool loginRefused = false;
    if (handleTitleUpdate(query, reply, *replyLength, &loginRefused))
        return 1;
    return loginRefused ? -1 : 0;
}
