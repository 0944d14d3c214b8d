#include "app/processServices.h"

#include <string>

#include "app/mainHandlers.h"
#include "audio/vuLevels.h"
#include "broadcast/broadcastStallManager.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "broadcast/sourceRelay.h"
#include "broadcast/upperServices.h"
#include "config/configRewriteSources.h"
#include "config/runState.h"
#include "sources/djMgr.h"
#include "sources/playlistManager.h"
#include "web/vuMeterStream.h"
#include "web/vuPush.h"

namespace {

// "audio/mpeg" and "mpeg" both name the MP3 decoder.
std::string subtypeOf(const std::string &contentType)
{
    const std::string::size_type slash = contentType.rfind('/');
    return slash == std::string::npos ? contentType : contentType.substr(slash + 1);
}

// The DJ on air in the run's DJ manager (none without one): a DJ that holds
// its slot without bringing audio leaves the air to the playlist.
bool djOnAir(uniString::utf8 &name, std::string &type)
{
    djMgr *manager = processDJManager.load();
    return manager != nullptr && manager->djOnAir(name, type);
}

class processDecodeSources final : public decodeLiveSources {
public:
    // The DJ whose audio is in the ring: while the air passes from one DJ
    // to another, none (the programme stays with the DJs meanwhile).
    bool activeDJ(uniString::utf8 &name, std::string &subtype) const override
    {
        djMgr *manager = processDJManager.load();
        std::string type;
        if (manager == nullptr || !manager->djToDecode(name, type))
            return false;
        subtype = subtypeOf(type);
        return true;
    }
    void allowDJTransitions(bool allowed) override
    {
        djMgr *manager = processDJManager.load();
        if (manager == nullptr)
            return;
        if (allowed)
            manager->allowTransitions();
        else
            manager->disallowTransitions();
    }
    bool relayStatus(std::string &subtype) const override
    {
        std::string mime;
        int32_t bitRate = 0;
        std::string url;
        if (!gSourceRelay.getStatus(mime, bitRate, url))
            return false;
        subtype = subtypeOf(mime);
        return true;
    }
    void relayOutput(bool enabled) override
    {
        if (enabled)
            gSourceRelay.enableOutput();
        else
            gSourceRelay.disableOutput();
    }
};

void forwardVULevels(int left, int right, int channels)
{
    if (VUPush *pusher = vuImagePusher.load())
        pusher->setLevels(left, right);
    vuMeterStream::setLevels(left, channels == 2 ? right : -1);
}

} // namespace

void installProcessServices()
{
    broadcastUpperServices upper;
    upper.activeDJ = [](uniString::utf8 &name) {
        std::string type;
        return djOnAir(name, type);
    };
    upper.waitForHeadStart = [](int ms) {
        playlistManager *playlists = processPlaylistManager.load();
        return playlists == nullptr || playlists->waitForHeadStart(ms);
    };
    installBroadcastUpperServices(upper);

    rewriteSources::runningLists lists;
    lists.playlists = [](config::playlistMap &registry, config::playlistNames &fromApi, uniString::utf8 &mainName) {
        playlistManager *manager = processPlaylistManager.load();
        if (manager == nullptr)
            return false;
        uniString::utf8 current;
        manager->getPlaylists(registry, current, mainName);
        fromApi = manager->apiPlaylists();
        // A list from the priority folder plays once: it is no setting of
        // the station's, to be written, taken into a come-back or counted
        // as a change.
        for (const uniString::utf8 &name : manager->priorityPlaylists())
            registry.erase(name);
        return true;
    };
    lists.djs = [](config::djMap &accounts) {
        djMgr *manager = processDJManager.load();
        if (manager == nullptr)
            return false;
        accounts = manager->getDJs();
        return true;
    };
    rewriteSources::installRunningLists(lists);

    setVULevelsListener(forwardVULevels);
}

decodeServices processDecodeServices(decoderEncoderLink &link, broadcastStallManager &stall, measuredLevels &levels)
{
    static processDecodeSources live;
    decodeServices s;
    s.sources = &gSourceAndEndpointManager;
    s.playlists = processPlaylistManager.load();
    s.dsp = processDspManager.load();
    s.levels = &levels;
    s.link = &link;
    s.stall = &stall;
    s.live = &live;
    s.skipTrack = &skipTrackFlag;
    // Every endpoint's sender registers with the stall manager; without one
    // nothing downstream takes the audio in real time.
    broadcastStallManager *senders = &stall;
    s.realTimeConsumer = [senders] { return senders->registeredCount() > 0; };
    return s;
}
