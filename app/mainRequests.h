#pragma once
// The main loop's wake-ups: one wake signal and the requests that wait for
// the loop, each a mainRequest. A request comes either from a source (an
// event some other part of the program sets: the service events, the admin
// server's request event, the control queue's event) or from post().
//
// Adding a request is one value here and one case in the loop's handler.
//
// Thread safety: post() may be called from any thread, and the sources may
// be set from any thread; watch(), forget() and next() belong to the main
// thread.

#include "foundation/syncObjects.h"
#include "foundation/wakeSignal.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

// What the main loop is asked to do, in the order it serves them when
// several wait at once.
enum class mainRequest {
    stop,            // end the run
    nextSong,        // skip to the next song
    rotateLog,       // rotate the log files
    reloadPlaylist,  // read the playlists again
    toggleShuffle,   // flip `shuffle`
    adminRoutes,     // serve the admin server's queued routes
    controlMessage,  // act on the next control message
};

class mainRequests {
public:
    mainRequests() = default;
    // Stops watching every source.
    ~mainRequests();
    mainRequests(const mainRequests &) = delete;
    mainRequests &operator=(const mainRequests &) = delete;

    // From now on a set `source` asks for `request` (in place of the source
    // the request had). The source must outlive the watch: forget() it first.
    // Throws std::invalid_argument for a source that cannot be watched.
    void watch(mainRequest request, Win32SyncObject &source);
    // The request has no source any more; one already waiting stays.
    void forget(mainRequest request);

    // Asks for the request and wakes the loop; a request asked for again
    // before the loop takes it counts once.
    void post(mainRequest request);

    // The first waiting request, taken; waits for one up to ms milliseconds
    // (or until the stop flag is set). Nothing when none came.
    std::optional<mainRequest> next(int ms);

private:
    static constexpr std::size_t count = static_cast<std::size_t>(mainRequest::controlMessage) + 1;

    // Marks the first request, in order, that waits or whose source is set
    // (taking the signal of an automatic-reset source); true when there is one.
    bool collect();

    wakeSignal m_wake;                             // notified by every source and post()
    std::array<Win32SyncObject *, count> m_sources{};  // main thread only
    std::mutex m_lock;                             // guards m_waiting
    std::array<bool, count> m_waiting{};
};
