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

bool isCommandEntry(const std::string &path)
{
    return path.compare(0, 2, "#!") == 0;
}

} // namespace

nextSongSet queuedPlaylist::next(int32_t lookAhead, const commandWait &wait, bool mayDefer)
{
    const std::size_t n = lookAhead > 0 ? static_cast<std::size_t>(lookAhead) : 0;
    nextSongSet set;
    m_commandsPending = false;
    // A stop starts no command: the remaining ones are not run one by one.
    if (stopFlag()) {
        return set;
    }
    // A command whose turn came while it still ran plays once it is done.
    while (std::unique_ptr<remoteCommand> done = takeDoneWaiting()) {
        if (songFromCommand(*done, n, wait, set)) {
            return set;
        }
    }
    // Entries that give no song are passed over, but never more than one
    // pass of them per call, so a looping list of silent commands cannot
    // spin for ever.
    const std::size_t attempts = (m_entries.size() > m_remaining.size() ? m_entries.size() : m_remaining.size()) + 1;
    bool ranOut = false;  // a list played to its end is no failed pass
    for (std::size_t attempt = 0; attempt < attempts && !stopFlag(); ++attempt) {
        if (m_remaining.size() <= n && m_loop) {
            refill();
        }
        if (m_remaining.empty()) {
            ranOut = true;
            break;
        }
        const uint32_t entry = m_remaining.front();
        m_remaining.pop_front();
        set.clear();
        set.m_song = m_entries[entry];
        if (!isCommandEntry(set.m_song.path.toStdString())) {
            lookAheadFromList(set, n);
            startNextCommand(n);
            return set;
        }
        if (isWaiting(entry)) {
            continue;  // its command still runs for an earlier turn
        }
        if (!(m_ahead && m_aheadEntry == entry) && m_waiting.size() >= maxRunningCommands) {
            // As many commands as may run at once still run: the entries
            // after this one play, and its command runs at a later turn.
            logWarning("[PLAYLISTMGR] " + std::to_string(m_waiting.size()) + " commands of playlist " +
                       ZEV_logger::cleanLogText(m_name.toStdString()) +
                       " still run; the entry is passed over this time [" +
                       ZEV_logger::cleanLogText(set.m_song.path.toStdString().substr(2)) + "]");
            continue;
        }
        std::unique_ptr<remoteCommand> command = commandAtTurn(entry, n);
        // A command that follows this one starts while this one is waited
        // for, so that commands in a row never add their times up.
        startNextCommand(n, entry);
        if (!command) {
            continue;
        }
        remoteCommand &running = *command;
        wait([&running] {
            running.waitDone(commandTurnWaitMilliseconds);
            return std::string();
        });
        if (!running.waitDone(0)) {
            // Not ready at its turn: the entries after it play meanwhile
            // (it was counted among the running commands when it started).
            m_waiting.push_back(runningCommand{entry, std::move(command)});
            continue;
        }
        if (songFromCommand(running, n, wait, set)) {
            return set;
        }
    }
    // No other entry gave a song: the commands still running are waited
    // for, the first one done first; or, when the caller has other lists
    // to play meanwhile, not here.
    if (mayDefer && !m_waiting.empty() && !stopFlag()) {
        m_commandsPending = true;
        set.clear();
        return set;
    }
    const bool waitedForCommands = !m_waiting.empty();
    while (!m_waiting.empty() && !stopFlag()) {
        wait([this] {
            m_commandDone.waitFor(
                [this] {
                    for (const runningCommand &waiting : m_waiting) {
                        if (waiting.command->waitDone(0)) {
                            return true;
                        }
                    }
                    return false;
                },
                -1);
            return std::string();
        });
        while (std::unique_ptr<remoteCommand> done = takeDoneWaiting()) {
            if (songFromCommand(*done, n, wait, set)) {
                return set;
            }
        }
    }
    // A list that simply ran out (a list played once to its end, or one
    // without entries, every file of it missing at its reading) had no pass
    // without a song: the main list is asked again every few seconds then,
    // and the decode thread says once that the playlist is empty.
    if (!stopFlag() && (!ranOut || waitedForCommands)) {
        logWarning("[PLAYLISTMGR] Playlist " + ZEV_logger::cleanLogText(m_name.toStdString()) +
                   " gave no song in a whole pass over its entries");
    }
    set.clear();
    return set;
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
        if (!isCommandEntry(m_entries.path(entry).toStdString())) {
            set.addNext(m_entries[entry], static_cast<int32_t>(lookAhead));
        }
    }
    if (!set.m_lookAhead.empty() && set.m_lookAhead.size() == lookAhead) {
        set.m_soon = set.m_lookAhead.front();
    }
}

std::unique_ptr<remoteCommand> queuedPlaylist::commandAtTurn(uint32_t entry, std::size_t lookAhead)
{
    std::unique_ptr<remoteCommand> command;
    if (m_ahead && m_aheadEntry == entry) {
        command = std::move(m_ahead);
    }
    retireAhead();  // started for another entry: not wanted now
    if (!command) {
        try {
            command = startCommand(entry, lookAhead);
        } catch (const std::exception &e) {
            logError("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
        }
    }
    return command;
}

std::unique_ptr<remoteCommand> queuedPlaylist::startCommand(uint32_t entry, std::size_t lookAhead)
{
    return std::make_unique<remoteCommand>(m_entries.path(entry).toStdString().substr(2) + " " +
                                               std::to_string(lookAhead),
                                           &m_commandDone);
}

bool queuedPlaylist::isWaiting(uint32_t entry) const
{
    return std::any_of(m_waiting.begin(), m_waiting.end(),
                       [entry](const runningCommand &waiting) { return waiting.entry == entry; });
}

std::unique_ptr<remoteCommand> queuedPlaylist::takeDoneWaiting()
{
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (it->command->waitDone(0)) {
            std::unique_ptr<remoteCommand> done = std::move(it->command);
            m_waiting.erase(it);
            return done;
        }
    }
    return nullptr;
}

void queuedPlaylist::startNextCommand(std::size_t lookAhead, int64_t busy)
{
    if (m_remaining.empty() && m_loop) {
        refill();
    }
    if (m_remaining.empty()) {
        return;
    }
    const uint32_t entry = m_remaining.front();
    if ((m_ahead && m_aheadEntry == entry) || static_cast<int64_t>(entry) == busy || isWaiting(entry)) {
        return;
    }
    if (!isCommandEntry(m_entries.path(entry).toStdString())) {
        return;
    }
    retireAhead();
    // The one at its turn (busy) counts among the running commands.
    if (stopFlag() || m_waiting.size() + (busy >= 0 ? 1 : 0) >= maxRunningCommands) {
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
    if (std::any_of(m_waiting.begin(), m_waiting.end(),
                    [](const runningCommand &waiting) { return waiting.command->printedLine(); })) {
        return true;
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
    for (const runningCommand &waiting : m_waiting) {
        waiting.command->abort();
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
