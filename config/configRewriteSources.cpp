#include "config/configRewriteSources.h"

namespace rewriteSources {

namespace {

runningLists &installed()
{
    static runningLists lists;
    return lists;
}

} // namespace

void installRunningLists(const runningLists &lists)
{
    installed() = lists;
}

config::playlistMap registeredPlaylists(config &cfg, config::playlistNames &fromApi)
{
    config::playlistMap configured = cfg.getPlaylists();
    config::playlistMap registry;
    uniString::utf8 mainName;
    const runningLists &running = installed();
    fromApi.clear();
    if (!running.playlists || !running.playlists(registry, fromApi, mainName)) {
        fromApi = cfg.getApiPlaylists();
        return configured;
    }
    // The master playlist sits in the registry too, but it is configured by
    // `playlistfile`; written as a named playlist it would come back as a
    // second registration in the next run.
    if (!mainName.empty() && configured.count(mainName) == 0)
        registry.erase(mainName);
    return registry;
}

config::djMap djAccounts(config &cfg)
{
    config::djMap accounts;
    const runningLists &running = installed();
    if (running.djs && running.djs(accounts))
        return accounts;
    return cfg.getDJs();
}

} // namespace rewriteSources
