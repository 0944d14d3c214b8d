#include "sources/queuedPlaylist.h"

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

} // namespace

nextSongSet queuedPlaylist::next(int32_t lookAhead, const commandWait &wait)
{
    const std::size_t n = lookAhead > 0 ? static_cast<std::size_t>(lookAhead) : 0;
    nextSongSet set;
    // Entries that give no song are passed over, but never more than one
    // pass of them per call, so a looping list of silent commands cannot
    // spin for ever.
    const std::size_t attempts = (m_entries.size() > m_remaining.size() ? m_entries.size() : m_remaining.size()) + 1;
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        set.clear();
        if (m_remaining.size() <= n && m_loop) {
            refill();
        }
        if (m_remaining.empty()) {
            return set;
        }
        const uint32_t entry = m_remaining.front();
        set.m_song = m_entries[entry];
        m_remaining.pop_front();

        const std::string path = set.m_song.path.toStdString();
        if (path.compare(0, 2, "#!") == 0) {
            std::unique_ptr<remoteCommand> command;
            if (m_ahead && m_aheadEntry == entry) {
                command = std::move(m_ahead);
            }
            m_ahead.reset();  // started for another entry: not wanted now
            // A command that follows this one starts while this one is
            // waited for, so that commands in a row never add their times up.
            startNextCommand(n);
            std::vector<std::string> lines;
            try {
                if (!command) {
                    command = std::make_unique<remoteCommand>(path.substr(2) + " " + std::to_string(n));
                }
                remoteCommand &running = *command;
                lines = outputLines(wait([&running] { return running.output(); }));
            } catch (const std::exception &e) {
                // A stop kills the command: no fault of the entry's.
                if (!stopFlag()) {
                    logError("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
                }
                continue;
            }
            if (lines.empty()) {
                continue;
            }
            set.m_song = songFile(lines[0]);
            if (lines.size() - 1 == n) {
                for (std::size_t i = 1; i < lines.size(); ++i) {
                    set.addNext(songFile(lines[i]), static_cast<int32_t>(n));
                }
                if (!set.m_lookAhead.empty()) {
                    set.m_soon = set.m_lookAhead.front();
                }
                startNextCommand(n);
                return set;
            }
        }

        if (m_remaining.size() < n && m_loop) {
            refill();
        }
        for (std::size_t i = 0; i < n && i < m_remaining.size(); ++i) {
            set.addNext(m_entries[m_remaining[i]], static_cast<int32_t>(n));
        }
        if (!set.m_lookAhead.empty() && set.m_lookAhead.size() == n) {
            set.m_soon = set.m_lookAhead.front();
        }
        startNextCommand(n);
        return set;
    }
    logWarning("[PLAYLISTMGR] Playlist " + ZEV_logger::cleanLogText(m_name.toStdString()) +
               " gave no song in a whole pass over its entries");
    set.clear();
    return set;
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
    if (m_ahead && m_aheadEntry == entry) {
        return;
    }
    const std::string path = m_entries.path(entry).toStdString();
    if (path.compare(0, 2, "#!") != 0) {
        return;
    }
    m_ahead.reset();
    try {
        m_ahead = std::make_unique<remoteCommand>(path.substr(2) + " " + std::to_string(lookAhead));
        m_aheadEntry = entry;
    } catch (const std::exception &e) {
        // No thread for it now: it runs at its turn.
        logWarning("[PLAYLISTMGR] " + ZEV_logger::cleanLogText(e.what()));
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
