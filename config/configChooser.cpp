// The interactive choice of a "*.conf" file at the console.

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <string>

#include "config/config.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/serviceMain.h"
#include "foundation/textUtils.h"

#ifndef _WIN32
#include <atomic>
#include <cerrno>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/descriptorOwner.h"
#include "foundation/wakeSignal.h"
#endif

namespace {

const std::size_t maxShownFiles = 10;

#ifndef _WIN32
// The words typed on standard input, read as `std::cin >> word` reads them,
// while a stop asked for from outside (serviceStopEvent: SIGINT, SIGTERM)
// ends the wait for the next one: a person who never answers never keeps
// the program from stopping. A thread of its own turns the event into a
// byte on a pipe, which the read's poll() watches beside standard input.
class stoppableInput {
public:
    stoppableInput()
    {
        if (!m_stopPipe.open(ownedPipe::wakeFlags))
            return;
        serviceStopEvent.watch(&m_wake);
        m_watcher = std::thread([this] {
            m_wake.waitFor([this] { return m_done.load() || WaitForSingleObject(&serviceStopEvent, 0) == 1; }, -1);
            if (!m_done)
                m_stopPipe.wake();
        });
    }
    ~stoppableInput()
    {
        if (!m_watcher.joinable())
            return;
        m_done = true;
        m_wake.notify();
        m_watcher.join();
        serviceStopEvent.unwatch(&m_wake);
    }
    stoppableInput(const stoppableInput &) = delete;
    stoppableInput &operator=(const stoppableInput &) = delete;

    // The next word; false at the end of the input and on a stop.
    bool next(std::string &word)
    {
        word.clear();
        // The word is longer than any answer: its start is kept, and the
        // rest is read past rather than held.
        bool cut = false;
        for (;;) {
            if (cut) {
                std::size_t end = 0;
                while (end < m_pending.size() && !std::isspace(static_cast<unsigned char>(m_pending[end])))
                    ++end;
                m_pending.erase(0, end);
                if (!m_pending.empty() || m_ended)
                    return true;
            } else {
                // Each byte is looked at once: the word's bytes scanned
                // before the last read are not scanned again.
                if (m_scanned == 0) {
                    std::size_t at = 0;
                    while (at < m_pending.size() && std::isspace(static_cast<unsigned char>(m_pending[at])))
                        ++at;
                    m_pending.erase(0, at);
                }
                std::size_t end = m_scanned;
                while (end < m_pending.size() && !std::isspace(static_cast<unsigned char>(m_pending[end])))
                    ++end;
                m_scanned = end;
                if (end < m_pending.size() || (m_ended && end > 0) || end >= maxWordBytes) {
                    word = m_pending.substr(0, std::min(end, maxWordBytes));
                    m_pending.erase(0, end);
                    m_scanned = 0;
                    cut = end >= maxWordBytes;
                    if (!cut)
                        return true;
                    continue;
                }
            }
            if (m_ended || stopped())
                return false;
            pollfd fds[2] = {{0, POLLIN, 0}, {m_stopPipe.readEnd.get(), POLLIN, 0}};
            if (::poll(fds, m_stopPipe.readEnd.valid() ? 2 : 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (fds[1].revents != 0)
                return false;
            char buffer[256];
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                m_ended = true;
            else
                m_pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    static bool stopped() { return WaitForSingleObject(&serviceStopEvent, 0) == 1; }

    ownedPipe m_stopPipe;
    wakeSignal m_wake;
    std::atomic<bool> m_done{false};
    std::thread m_watcher;
    // A file name or a number: no answer is longer.
    static constexpr std::size_t maxWordBytes = 65536;
    std::string m_pending;  // read, not yet taken as words
    std::size_t m_scanned = 0;  // bytes of m_pending's first word known to hold no white space
    bool m_ended = false;   // standard input is at its end (or failed)
};
#endif

} // namespace

bool config::canAskForConfigFile()
{
    if (runningAsDaemon)
        return false;
#ifdef _WIN32
    return true;
#else
    struct stat st;
    if (::fstat(0, &st) != 0)
        return false;
    return ::isatty(0) || !S_ISCHR(st.st_mode);
#endif
}

bool config::chooseConfigFile(std::istream &in, const logSink &say)
{
    return chooseConfigFile([&in](std::string &word) { return static_cast<bool>(in >> word); }, say);
}

bool config::chooseConfigFile(const std::function<bool(std::string &word)> &nextWord, const logSink &say)
{
    if (runningAsDaemon)
        return false;

    std::vector<std::string> files = expandFilePattern("*.conf", "");
    if (files.empty()) {
        say('E', "[CONFIG] Aborting as no config files (*.conf) could be found.");
        return false;
    }

    say('I', "");
    say('I', "[CONFIG] Choose one of the detected config file(s) to load or");
    say('I', "[CONFIG] enter `x' to close this instance of the Morvanel:");
    say('I', "[CONFIG] Note: Press `Enter' after choosing the config file.");
    if (files.size() > maxShownFiles)
        say('I', "[CONFIG]       Only the first 10 config files detected will be shown.");
    say('I', "");
    if (files.size() > maxShownFiles)
        files.resize(maxShownFiles);
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string shown = files[i];
        if (shown.size() >= 2 && shown[0] == '.' && (shown[1] == '/' || shown[1] == folderSeparator))
            shown.erase(0, 2);
        say('I', "[CONFIG]  [" + uniString::utf8(toString(i)) + "]  :  " + uniString::utf8(shown));
        say('I', "");
    }

    // Only the first character of a word counts: "12" chooses file 1.
    for (;;) {
        std::string word;
        if (!nextWord(word) || word.empty())
            return false;
        const char first = word[0];
        if (first == 'x') {
            say('E', "[CONFIG] Aborting at user request.");
            return false;
        }
        if (first >= '0' && first <= '9' && static_cast<std::size_t>(first - '0') < files.size())
            return loadMainFile(uniString::utf8(files[first - '0']));
        say('I', "[CONFIG] You have entered an invalid option. Please enter a number matching the config "
                 "file required.");
    }
}

bool config::chooseConfigFile()
{
    const logSink say = [](char type, const uniString::utf8 &text) {
        if (type == 'E')
            logError(text);
        else
            logInfo(text);
    };
#ifdef _WIN32
    return chooseConfigFile(std::cin, say);
#else
    stoppableInput input;
    const bool chosen = chooseConfigFile([&input](std::string &word) { return input.next(word); }, say);
    if (!chosen && WaitForSingleObject(&serviceStopEvent, 0) == 1)
        say('E', "[CONFIG] Aborting: the program was asked to stop.");
    return chosen;
#endif
}
