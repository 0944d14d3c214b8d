// The remote command run on a thread of its own (sources/remoteApp.h), for
// every platform; runRemoteApp and remoteAppAbort have a body per platform.

#include "sources/remoteApp.h"

#include <chrono>
#include <exception>
#include <utility>

#include "foundation/fileUtils.h"
#include "foundation/textUtils.h"

namespace {

// Whether the first line of more than white space in a command's output
// names a regular file: only such a song may take the air from the song
// playing. A path that does not open (a news script that printed a file not
// written yet) is found when the list's turn comes, and the song on the air
// plays to its end meanwhile.
bool firstLineNamesAFile(const std::string &output)
{
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = stripWhitespace(output.substr(start, end - start));
        if (!line.empty()) {
            return isRegularFile(uniString::utf8(line));
        }
        start = end + 1;
    }
    return false;
}

} // namespace

remoteCommand::remoteCommand(const std::string &command, wakeSignal *done)
    : m_command(command), m_output(m_result.get_future()), m_done(done), m_stopWatch([this] { m_abort.abort(); })
{
    m_thread = std::thread([this] {
        try {
            std::string output = runRemoteApp(m_command, remoteAppTimeoutMilliseconds, remoteAppMaxOutputBytes,
                                              &m_abort);
            m_printedLine = firstLineNamesAFile(output);
            m_result.set_value(std::move(output));
        } catch (...) {
            m_result.set_exception(std::current_exception());
        }
        if (m_done != nullptr) {
            m_done->notify();
        }
    });
    // A stop that came before the watch: the command goes at once.
    if (stopFlag()) {
        m_abort.abort();
    }
}

remoteCommand::~remoteCommand()
{
    m_abort.abort();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string remoteCommand::output()
{
    return m_output.get();
}

bool remoteCommand::waitDone(int64_t ms) const
{
    return m_output.wait_for(std::chrono::milliseconds(ms > 0 ? ms : 0)) == std::future_status::ready;
}
