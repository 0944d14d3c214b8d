#include "config/configRewriteSources.h"

#include "sources/djMgr.h"
#include "sources/playlistManager.h"

namespace rewriteSources {

config::playlistMap registeredPlaylists(config &cfg)
{
    const config::playlistMap configured = cfg.getPlaylists();
    playlistManager *manager = processPlaylistManager.load();
    if (!manager)
        return configured;
    config::playlistMap registry;
    uniString::utf8 current;
    uniString::utf8 mainName;
    manager->getPlaylists(registry, current, mainName);
    // The master playlist sits in the registry too, but it is configured by
    // `playlistfile`; written as a named playlist it would come back as a
    // second registration in the next run.
    if (!mainName.empty() && configured.count(mainName) == 0)
        registry.erase(mainName);
    return registry;
}

config::djMap djAccounts(config &cfg)
{
    djMgr *manager = processDJManager.load();
    return manager ? manager->getDJs() : cfg.getDJs();
}

} // namespace rewriteSources
