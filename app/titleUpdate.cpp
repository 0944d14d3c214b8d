#include "app/titleUpdate.h"

#include "audio/metadataRecord.h"
#include "audio/sourceKey.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"
#include "metadata/metadataText.h"
#include "sources/djBuiltInPassword.h"
#include "sources/djMgr.h"
#include "sources/djProtocolRanzel.h"
#include "web/tamrin.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

const char *const titleUpdatedReply = "<html><body>Title Updated</body></html>";

namespace {

// The longest value taken from a query part, counted as sent (URL-encoded).
const std::size_t maxFieldBytes = 256;

// The request line that holds the query is bounded by the web server
// (web/tamrinRequest.h): song and pass are taken whole from it. The title's
// limit is applied by djTitleFromSongField; the login is compared whole, so a
// cut never falls inside an escape or a character of it.
struct titleFields {
    std::string pass;
    std::string mode = "main";
    std::string song;
    bool hasSong = false;
    // What a client that sends the two apart (as the common client library
    // does) gives instead of song.
    std::string artist;
    std::string title;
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
    const struct {
        const char *prefix;
        std::string *field;
        std::size_t maxBytes;
    } prefixes[] = {{"pass=", &f.pass, std::string::npos},
                    {"mode=", &f.mode, maxFieldBytes},
                    {"song=", &f.song, std::string::npos},
                    {"artist=", &f.artist, std::string::npos},
                    {"title=", &f.title, std::string::npos},
                    {"url=", &f.url, maxFieldBytes}};
    std::string::size_type start = 0;
    for (;;) {
        for (const auto &p : prefixes) {
            const std::size_t n = std::strlen(p.prefix);
            if (text.compare(start, n, p.prefix) == 0) {
                const std::string::size_type end = std::min(text.find('&', start + n), text.size());
                *p.field = text.substr(start + n, std::min(end - start - n, p.maxBytes));
                if (p.field == &f.song)
                    f.hasSong = true;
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

// How many bytes at the end of text are the start of a UTF-8 character whose
// other bytes are missing: a lead byte and fewer continuation bytes than it
// announces. 0 when text does not end so.
std::size_t unfinishedCharacterBytes(const std::string &text)
{
    for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(text[text.size() - k]);
        if ((c & 0xC0) == 0x80)
            continue;
        const std::size_t announced = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        return announced > k ? k : 0;
    }
    return 0;
}

// Every line of a title update is caused by an outside request: they share
// one rate limit, so a flood of updates cannot fill the disk.
void logTitleUpdate(const ZEV_logger::message &m)
{
    logLimited("[TITLEUPDATE]", m);
}

// One field of the title decoded as a song field is, with the cut logged
// under the field's name.
uniString::utf8 decodedTitleField(const std::string &field, const char *name)
{
    std::size_t usedBytes = 0;
    uniString::utf8 text = djTitleFromSongField(field, usedBytes);
    if (usedBytes < field.size())
        logTitleUpdate(ZEV_logger::warningMsg(std::string("[TITLEUPDATE] DJ ") + name + " cut to its first " +
                                              std::to_string(usedBytes) + " of " + std::to_string(field.size()) +
                                              " bytes as sent (at most " + std::to_string(maxFieldBytes) +
                                              ", ending on a whole character)"));
    return text;
}

} // namespace

uniString::utf8 djTitleFromSongField(const std::string &field, std::size_t &usedBytes)
{
    std::vector<std::size_t> ends;
    std::string bytes = urlDecodeLenientStart(field, maxFieldBytes, ends).toStdString();
    if (!ends.empty() && ends.back() < field.size()) {
        // Cut: a character that the limit split is left out whole (a title
        // that is no UTF-8 anyway keeps its bytes).
        const std::size_t unfinished = unfinishedCharacterBytes(bytes);
        if (unfinished != 0 && isWellFormedUtf8(bytes.substr(0, bytes.size() - unfinished)))
            bytes.resize(bytes.size() - unfinished);
    }
    usedBytes = bytes.empty() ? 0 : ends[bytes.size() - 1];
    return utf8OrLatin1ToUtf8(bytes);
}

namespace {

// The title an update sets: song when given and not empty; otherwise
// "artist - title", or whichever of the two is given and not empty. Each
// field is decoded and cut on its own, so a UTF-8 artist keeps its
// characters beside a Latin-1 title. Logged as received.
uniString::utf8 titleOfUpdate(const titleFields &f)
{
    uniString::utf8 title;
    if (f.hasSong && !f.song.empty()) {
        title = decodedTitleField(f.song, "title");
    } else {
        // Each field is cleaned before they are joined, so a field of control
        // characters alone leaves no stray separator.
        const std::string artist =
            f.artist.empty() ? std::string() : cleanTitleText(decodedTitleField(f.artist, "artist").toStdString());
        const std::string name =
            f.title.empty() ? std::string() : cleanTitleText(decodedTitleField(f.title, "title").toStdString());
        title = uniString::utf8(artist.empty() || name.empty() ? artist + name : artist + " - " + name);
    }
    logTitleUpdate(ZEV_logger::infoMsg("[TITLEUPDATE] Receiving DJ metadata \"" +
                                       ZEV_logger::cleanLogText(title.toStdString()) + "\""));
    return title;
}

} // namespace

bool handleTitleUpdate(const char *query, char *reply, std::size_t &replyLength, bool *loginRefused,
                       bool *loginRight, const std::string &peerAddress)
{
    if (loginRefused != nullptr)
        *loginRefused = false;
    if (loginRight != nullptr)
        *loginRight = false;
    const titleFields f = parseQuery(query);
    const uniString::utf8 title = titleOfUpdate(f);
    djInfo active;
    std::string streamType, djAddress;
    int32_t djPort = 0;
    djMgr *dj = processDJManager.load();
    if (dj == nullptr || !dj->getActiveDJ(active, streamType, djAddress, djPort)) {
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
    // While a DJ of higher priority has the slot and its audio has not
    // earned the air yet, the DJ on the air keeps its titles.
    djInfo keeping;
    if (dj->getAirKeeper(keeping) && sameInConstantTime(user, keeping.name.toStdString()))
        active = keeping;
    // Both are compared, in constant time, so the answer's time tells
    // nothing of either.
    const bool rightUser = sameInConstantTime(user, active.name.toStdString());
    if (!sameInConstantTime(password, active.password.toStdString()) || !rightUser) {
        logTitleUpdate(ZEV_logger::warningMsg("[TITLEUPDATE] Invalid DJ login or password"));
        if (loginRefused != nullptr)
            *loginRefused = true;
        return false;
    }
    // Answered as a wrong password: the client learns nothing.
    if (!djPasswordTakenFrom(active.password, peerAddress)) {
        logTitleUpdate(ZEV_logger::warningMsg("[TITLEUPDATE] DJ login refused from " +
                                              ZEV_logger::cleanLogText(peerAddress) + ": " +
                                              djMgr::denialReason(djMgr::denial::builtInPasswordFromAfar)));
        if (loginRefused != nullptr)
            *loginRefused = true;
        return false;
    }
    if (loginRight != nullptr)
        *loginRight = true;
    if (f.mode != "updinfo") {
        logTitleUpdate(ZEV_logger::warningMsg("[TITLEUPDATE] Invalid metadata command"));
        return false;
    }

    metadataRecord record;
    record.name = title;
    record.isTitle() = true;
    logTitleUpdate(ZEV_logger::infoMsg("[TITLEUPDATE] Relaying DJ metadata"));
    gSourceAndEndpointManager.setSourceMetadata(record, sourceKey::dj(uniString::utf8(user)));

    const std::size_t length = std::strlen(titleUpdatedReply);
    if (reply == nullptr || replyLength < length)
        return false;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the reply goes with its length
    std::memcpy(reply, titleUpdatedReply, length);
    replyLength = length;
    return true;
}

int titleUpdatePage(const char *query, const char *peerAddress, char *reply, std::size_t *replyLength, void *)
{
    if (replyLength == nullptr)
        return 0;
    bool loginRefused = false, loginRight = false;
    if (handleTitleUpdate(query, reply, *replyLength, &loginRefused, &loginRight,
                          peerAddress != nullptr ? std::string(peerAddress) : std::string()))
        return tamrinAnsweredLoggedIn;
    return loginRefused ? tamrinLoginRefused : loginRight ? tamrinRefusedLoggedIn : tamrinNotFound;
}
