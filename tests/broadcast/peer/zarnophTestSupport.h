/*
 * Sets up zarn2Broadcaster tests with a peer that uses the same user, password and stream id.
 * peerOptions copies these constants into the peer's options. runningBroadcaster builds the
 * broadcaster from them and owns its thread until stop or destruction.
 */
#pragma once
// What the Zarnoph broadcaster tests share: a broadcaster on its own thread
// and a peer with the matching credentials.

#include <memory>
#include <string>

#include "broadcast/zarn2Broadcaster.h"
#include "foundation/stopFlag.h"
#include "foundation/threads.h"
#include "support/zarnophPeer.h"

namespace zarnophtest {

const char *const userId = "dj-user";
const char *const password = "s3cret-pass";
const int streamId = 7;

inline testsupport::zarnophPeerOptions peerOptions(const std::string &recordDir = "") {
    testsupport::zarnophPeerOptions o;
    o.userId = userId;
    o.password = password;
    o.streamId = streamId;
    o.recordDir = recordDir;
    return o;
}

struct broadcasterSettings {
    bool is21 = true;
    std::string encoderType = "mp3";
    int32_t bitRate = 128000;
    bool radioMetadata = false;
    bool newMetadata = true;
    std::string endpointName;
};

// A running zarn2Broadcaster; the destructor sets the stop flag, joins the
// thread and clears the flag again.
class runningBroadcaster {
public:
    // With startNow false, the thread is built but not run until start() is called.
    runningBroadcaster(int port, encoderOutputBuffer &ring, const broadcasterSettings &s = broadcasterSettings(),
                       bool startNow = true)
        : m_thread(new Tthread<zarn2Broadcaster>("127.0.0.1", port, streamId, userId, password,
                                                 uniString::utf8(s.encoderType), s.bitRate, s.radioMetadata,
                                                 s.newMetadata, ring, s.is21, uniString::utf8(s.endpointName))) {
        if (startNow)
            m_thread->start();
    }
    ~runningBroadcaster() { stop(); }
    runningBroadcaster(const runningBroadcaster &) = delete;
    runningBroadcaster &operator=(const runningBroadcaster &) = delete;

    void start() { m_thread->start(); }
    // Joins only a thread that was started. Resetting the pointer makes a second call, such as the
    // destructor's after an explicit stop, do nothing. Clearing the flag again keeps the next
    // broadcaster from seeing it still set.
    void stop() {
        if (m_thread) {
            setStopFlag(true);
            if (m_thread->started())
                m_thread->join();
            m_thread.reset();
            setStopFlag(false);
        }
    }
    // Needs m_thread, so it must not be called after stop().
    zarn2Broadcaster &broadcaster() { return *m_thread; }

private:
    std::unique_ptr<Tthread<zarn2Broadcaster>> m_thread;
};

} // namespace zarnophtest
