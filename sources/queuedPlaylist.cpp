#include "sources/queuedPlaylist.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"

queuedPlaylist::queuedPlaylist(const uniString::utf8 &name, int32_t priority, bool loop, bool shuffle, int32_t id,
                               std::time_t stop, const songList &entries)
    : m_name(name), m_priority(priority), m_loop(loop), m_shuffle(shuffle), m_id(id), m_stop(stop),
      m_entries(entries)
{
    for (uint32_t entry = 0; entry < m_entries.size(); ++entry) {
        if (!isCommand(entry)) {
            ++m_entryFiles;
        }
    }
    refill();
}

void queuedPlaylist::refill()
{
    std::vector<uint32_t> pass(m_entries.size());
    for (std::size_t i = 0; i < pass.size(); ++i) {
        pass[i] = static_cast<uint32_t>(i);
    }
    if (m_shuffle) {
        for (std::size_t i = 1; i < pass.size(); ++i) {
            std::swap(pass[i], pass[static_cast<std::size_t>(std::rand()) % (i + 1)]);
        }
    }
    m_remaining.insert(m_remaining.end(), pass.begin(), pass.end());
    m_remainingFiles += m_entryFiles;
}

namespace {

// The non-blank lines of a command's output, each stripped of white space.
std::vector<std::string> outputLines(const std::string &output)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string line = stripWhitespace(output.substr(start, end - start));
        if (!line.empty()) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

} // namespace

bool queuedPlaylist::isCommand(uint32_t entry) const
{
    return m_entries.isCommand(entry);
}

uint32_t queuedPlaylist::popFront()
{
    const uint32_t entry = m_remaining.front();
    m_remaining.pop_front();
    if (!isCommand(entry)) {
        --m_remainingFiles;
    }
    // Each refill adds one whole pass: what is left is a whole number of
    // passes right after the last entry of one was taken.
    if (m_remaining.size() % m_entries.size() == 0) {
        m_passDone = true;
    }
    return entry;
}

bool queuedPlaylist::fileAhead() const
{
    return m_remainingFiles > 0 || (m_loop && m_entryFiles > 0);
}

nextSongSet queuedPlaylist::next(int32_t lookAhead, const commandWait &wait, bool mayDefer)
{
    const std::size_t n = lookAhead > 0 ? static_cast<std::size_t>(lookAhead) : 0;
    nextSongSet set;
    m_commandsPending = false;
    // Entries that give no song are passed over, but never more than one
    // pass of them per call, so a looping list of silent commands cannot
    // spin for ever.
    const std::size_t turns = (m_entries.size() > m_remaining.size() ? m_entries.size() : m_remaining.size()) + 1;
    std::size_t taken = 0;
    bool ranOut = false;  // a list played to its end is no failed pass
    bool awaitedAny = false;
    for (;;) {
        // A stop starts no command: the remaining ones are not run one by one.
        if (stopFlag()) {
            set.clear();
            return set;
        }
        startAwaited(n);
        // The command whose turn came first plays once it is done.
        if (takeFirstAwaited(n, wait, set)) {
            return set;
        }
        awaitedAny = awaitedAny || !m_awaited.empty();
        while (taken < turns && !stopFlag()) {
            if (m_remaining.size() <= n && m_loop) {
                refill();
            }
            if (m_remaining.empty()) {
                ranOut = true;
                break;
            }
            const uint32_t entry = m_remaining.front();
            if (!isCommand(entry)) {
                popFront();
                ++taken;
                set.clear();
                set.m_song = m_entries[entry];
                lookAheadFromList(set, n);
                startNextCommand(n);
                return set;
            }
            if (isAwaited(entry)) {
                // Its command still runs from an earlier turn, which stands
                // for this one: it is not started twice. Only a file to come
                // is worth going on for.
                if (!fileAhead()) {
                    break;
                }
                popFront();
                ++taken;
                continue;
            }
            const bool earlierAwaited = !m_awaited.empty();
            if (earlierAwaited && !fileAhead()) {
                // Its song comes after the awaited one's: its turn waits.
                break;
            }
            ++taken;
            takeCommandTurn(n);
            // Commands in a row never add their times up: the next one
            // starts while this one is waited for.
            startNextCommand(n);
            if (!earlierAwaited && !m_awaited.empty() && m_awaited.back().command) {
                remoteCommand &atTurn = *m_awaited.back().command;
                m_waitedFor = &atTurn;
                wait([&atTurn] {
                    atTurn.waitDone(commandTurnWaitMilliseconds);
                    return std::string();
                });
                m_waitedFor = nullptr;
            }
            if (takeFirstAwaited(n, wait, set)) {
                return set;
            }
            if (!m_awaited.empty()) {
                awaitedAny = true;
                if (!fileAhead()) {
                    break;
                }
                if (!earlierAwaited) {
                    logInfo("[PLAYLISTMGR] The command of playlist " + ZEV_logger::cleanLogText(m_name.toStdString()) +
                            " is not done at its turn; the files after it play meanwhile [" +
                            ZEV_logger::cleanLogText(m_entries.path(m_awaited.front().entry).toStdString().substr(2)) +
                            "]");
                }
            }
        }
        // No entry gave a song: the command awaited first is waited for;
        // or, when the caller has other lists to play meanwhile, not here.
        if (m_awaited.empty() || stopFlag()) {
            break;
        }
        if (mayDefer) {
            m_commandsPending = true;
            set.clear();
            return set;
        }
        remoteCommand *first = m_awaited.front().command.get();
        if (first == nullptr) {
            break;  // cannot happen: the first one awaited always runs
        }
        m_waitedFor = first;
        wait([this, first] {
            m_commandDone.waitFor([first] { return first->waitDone(0); }, -1);
            return std::string();
        });
        m_waitedFor = nullptr;
    }
    // A list that simply ran out (a list played once to its end, or one
    // without entries, every file of it missing at its reading) had no pass
    // without a song; the playlist manager tells of an empty main list.
    if (!stopFlag() && (!ranOut || awaitedAny)) {
        logWarning("[PLAYLISTMGR] Playlist " + ZEV_logger::cleanLogText(m_name.toStdString()) +
                   " gave no song in a whole pass over its entries");
    }
    set.clear();
    return set;
}

bool queuedPlaylist::takeFirstAwaited(std::size_t lookAhead, const commandWait &wait, nextSongSet &set)
{
    while (!m_awaited.empty() && m_awaited.front().command && m_awaited.front().command->waitDone(0)) {
        std::unique_ptr<remoteCommand> done = std::move(m_awaited.front().command);
        m_awaited.pop_front();
        startAwaited(lookAhead);
        if (songFromCommand(*done, lookAhead, wait, set)) {
            return true;
        }
    }
    set.clear();
    return false;
}

bool queuedPlaylist::songFromCommand(remoteCommand &command, std::size_t lookAhead, const commandWait &wait,
                                     nextSongSet &set)
{
    set.clear();
    std::vector<std::string> lines;
    try {
        lines = outputLines(wait([&command] { return command.output(); }));
    } catch (const std::exception &e) {
        // A stop kills the command: no fault of the entry's.
        if (!stopFlag()) {
            logError("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
        }
        return false;
    }
    if (lines.empty()) {
        return false;
    }
    set.m_song = songFile(lines[0]);
    if (lines.size() - 1 == lookAhead) {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            set.addNext(songFile(lines[i]), static_cast<int32_t>(lookAhead));
        }
        if (!set.m_lookAhead.empty()) {
            set.m_soon = set.m_lookAhead.front();
        }
    } else {
        lookAheadFromList(set, lookAhead);
    }
    startNextCommand(lookAhead);
    return true;
}

void queuedPlaylist::lookAheadFromList(nextSongSet &set, std::size_t lookAhead)
{
    if (m_remaining.size() < lookAhead && m_loop) {
        refill();
    }
    // A command entry names no song yet: it is no look-ahead entry.
    for (std::size_t i = 0; i < lookAhead && i < m_remaining.size(); ++i) {
        const uint32_t entry = m_remaining[i];
        if (!isCommand(entry)) {
            set.addNext(m_entries[entry], static_cast<int32_t>(lookAhead));
        }
    }
    if (!set.m_lookAhead.empty() && set.m_lookAhead.size() == lookAhead) {
        set.m_soon = set.m_lookAhead.front();
    }
}

void queuedPlaylist::takeCommandTurn(std::size_t lookAhead)
{
    const uint32_t entry = popFront();
    awaitedCommand turn;
    turn.entry = entry;
    if (m_ahead && m_aheadEntry == entry) {
        turn.command = std::move(m_ahead);
    }
    retireAhead();  // started for another entry: not wanted now
    m_awaited.push_back(std::move(turn));
    startAwaited(lookAhead);
}

std::size_t queuedPlaylist::runningCommands() const
{
    std::size_t running = m_ahead && !m_ahead->waitDone(0) ? 1 : 0;
    for (const awaitedCommand &awaited : m_awaited) {
        if (awaited.command && !awaited.command->waitDone(0)) {
            ++running;
        }
    }
    return running;
}

void queuedPlaylist::startAwaited(std::size_t lookAhead)
{
    std::size_t running = runningCommands();
    bool waiting = false;
    for (auto it = m_awaited.begin(); it != m_awaited.end();) {
        if (it->command) {
            ++it;
            continue;
        }
        if (stopFlag() || running >= maxRunningCommands) {
            waiting = true;
            break;
        }
        try {
            it->command = startCommand(it->entry, lookAhead);
            ++running;
            ++it;
        } catch (const std::exception &e) {
            // No thread for it: its turn gives no song.
            logError("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
            it = m_awaited.erase(it);
        }
    }
    if (!waiting) {
        m_waitWarned = false;
    } else if (!m_waitWarned && !stopFlag()) {
        m_waitWarned = true;
        logWarning("[PLAYLISTMGR] " + std::to_string(maxRunningCommands) + " commands of playlist " +
                   ZEV_logger::cleanLogText(m_name.toStdString()) +
                   " still run; the command entries after them wait their turn");
    }
}

std::unique_ptr<remoteCommand> queuedPlaylist::startCommand(uint32_t entry, std::size_t lookAhead)
{
    return std::make_unique<remoteCommand>(m_entries.path(entry).toStdString().substr(2) + " " +
                                               std::to_string(lookAhead),
                                           &m_commandDone);
}

bool queuedPlaylist::isAwaited(uint32_t entry) const
{
    return std::any_of(m_awaited.begin(), m_awaited.end(),
                       [entry](const awaitedCommand &awaited) { return awaited.entry == entry; });
}

void queuedPlaylist::startNextCommand(std::size_t lookAhead)
{
    if (m_remaining.empty() && m_loop) {
        refill();
    }
    if (m_remaining.empty()) {
        return;
    }
    const uint32_t entry = m_remaining.front();
    if ((m_ahead && m_aheadEntry == entry) || isAwaited(entry) || !isCommand(entry)) {
        return;
    }
    retireAhead();
    // Commands that wait for a turn to run come first.
    const bool awaitedWait = std::any_of(m_awaited.begin(), m_awaited.end(),
                                         [](const awaitedCommand &awaited) { return !awaited.command; });
    if (stopFlag() || awaitedWait || runningCommands() >= maxRunningCommands) {
        return;
    }
    try {
        m_ahead = startCommand(entry, lookAhead);
        m_aheadEntry = entry;
    } catch (const std::exception &e) {
        // No thread for it now: it runs at its turn.
        logWarning("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
    }
}

void queuedPlaylist::startAhead(int32_t lookAhead)
{
    startNextCommand(lookAhead > 0 ? static_cast<std::size_t>(lookAhead) : 0);
}

bool queuedPlaylist::commandReady() const
{
    if (!m_awaited.empty()) {
        return m_awaited.front().command && m_awaited.front().command->printedLine();
    }
    return m_ahead && !m_remaining.empty() && m_remaining.front() == m_aheadEntry && m_ahead->printedLine();
}

std::vector<std::unique_ptr<remoteCommand>> queuedPlaylist::takeRetired()
{
    std::vector<std::unique_ptr<remoteCommand>> retired;
    retired.swap(m_retired);
    return retired;
}

void queuedPlaylist::abortCommands()
{
    if (m_ahead) {
        m_ahead->abort();
    }
    for (const awaitedCommand &awaited : m_awaited) {
        if (awaited.command && awaited.command.get() != m_waitedFor) {
            awaited.command->abort();
        }
    }
}

void queuedPlaylist::retireAhead()
{
    if (m_ahead) {
        m_ahead->abort();
        m_retired.push_back(std::move(m_ahead));
    }
}

std::string queuedPlaylist::debugInfo() const
{
    try {
        return " name:" + ZEV_logger::cleanLogText(m_name.toStdString()) + " priority:" + std::to_string(m_priority) +
               " loop:" + (m_loop ? "1" : "0") + " shuffle:" + (m_shuffle ? "1" : "0") + " id:" + std::to_string(m_id) +
               " stop:" + std::to_string(static_cast<int64_t>(m_stop));
    } catch (const std::exception &e) {
        return std::string("debugInfo error ") + e.what();
    }
}
