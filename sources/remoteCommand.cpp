// The remote command run on a thread of its own (sources/remoteApp.h), for
// every platform; runRemoteApp and remoteAppAbort have a body per platform.

#include "sources/remoteApp.h"

#include <chrono>
#include <exception>
#include <utility>

remoteCommand::remoteCommand(const std::string &command, wakeSignal *done)
    : m_command(command), m_output(m_result.get_future()), m_done(done), m_stopWatch([this] { m_abort.abort(); })
{
    m_thread = std::thread([this] {
        try {
            std::string output = runRemoteApp(m_command, remoteAppTimeoutMilliseconds, remoteAppMaxOutputBytes,
                                              &m_abort);
            m_printedLine = output.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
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
