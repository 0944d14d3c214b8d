/*
 * Runs the server thread. The constructor makes two wake-up pipes and then starts the thread. The
 * thread's loop makes slice passes over the listeners under the list lock until the stop flag is
 * set. It then asks each listener to shut down and keeps passing until no listener is left or the
 * grace period ends. addListener and moveListener write to the unlock pipe, so the loop's wait
 * returns and releases the list lock. The loop then waits on the unlock lock, which lets a waiting
 * caller take the list lock before the next pass.
 */
#include "web/httpServer_Runner.h"

#include "foundation/clock.h"

#include <stdexcept>

namespace {

void makePipe(ownedPipe &pipe, const char *name)
{
    if (!pipe.open(ownedPipe::wakeFlags))
        throw std::runtime_error(std::string("httpServer_Runner error creating '") + name + "' pipe");
}

} // namespace

httpServer_Runner::httpServer_Runner(const uint32_t &graceMicroseconds) : m_graceMicroseconds(graceMicroseconds)
{
    // Both pipes must exist before start(), because the loop's first wait uses their read ends.
    makePipe(m_donePipe, "done");
    makePipe(m_unlockPipe, "unlock");
    start();
}

httpServer_Runner::~httpServer_Runner()
{
    // The flag goes first: the runner's wait has no time-out, so the byte
    // must find the flag set when it wakes the runner.
    {
        scopedLock<ZEV_namespace::mutex> sl(m_stopLock);
        m_stop = true;
    }
    (void)m_donePipe.wake();
    if (started())
        join();
}

refPtr<httpServer_Runner::listener_t> httpServer_Runner::createListener(const socketOps::endpoint &ep)
{
    refPtr<listener_t> listener(new listener_t(ep));
    addListener(listener);
    return listener;
}

refPtr<httpServer_Runner::listener_t> httpServer_Runner::createListenerAt(int32_t port, const std::string &host)
{
    socketOps::endpoint ep;
    ep.host = host;
    ep.port = port;
    return createListener(ep);
}

void httpServer_Runner::addListener(const refPtr<listener_t> &listener)
{
    (void)m_unlockPipe.wake();
    // The wake byte makes the runner's poll return and release the list lock. Taking the unlock
    // lock first keeps the runner from starting its next pass before this call holds the list
    // lock.
    scopedLock<ZEV_namespace::mutex> unlockHeld(m_unlockLock);
    scopedLock<ZEV_namespace::mutex> listHeld(m_listLock);
    // The byte is taken here, under both locks, so the runner's next wait does not return at once
    // because of it.
    m_unlockPipe.takeWake();
    const socketOps::endpoint &ep = listener->endpoint();
    // A duplicate means the same host text and the same port.
    for (const auto &l : m_listeners)
        if (l->endpoint().host == ep.host && l->endpoint().port == ep.port)
            throw std::logic_error("void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<"
                                   "httpServer_SocketListener, trigger> >) -  Listener for " +
                                   ep.host + ":" + std::to_string(ep.port) + " already exists");
    // The socket is opened before the append, so a failed bind or listen throws and leaves the
    // list unchanged. watchReadiness gets m_ready, which holds the descriptors the last wait found
    // ready.
    listener->openSocket();
    listener->watchReadiness(&m_ready);
    m_listeners.push_back(listener);
}

void httpServer_Runner::moveListener(const refPtr<listener_t> &listener, const socketOps::endpoint &ep)
{
    (void)m_unlockPipe.wake();
    scopedLock<ZEV_namespace::mutex> unlockHeld(m_unlockLock);
    scopedLock<ZEV_namespace::mutex> listHeld(m_listLock);
    m_unlockPipe.takeWake();
    // The moved listener itself is skipped, and port 0 never counts as a clash because binding to
    // port 0 lets the system choose a free port.
    for (const auto &l : m_listeners)
        if (l.get() != listener.get() && l->endpoint().host == ep.host && l->endpoint().port == ep.port &&
            ep.port != 0)
            throw std::logic_error("httpServer_Runner::moveListener -  Listener for " + ep.host + ":" +
                                   std::to_string(ep.port) + " already exists");
    listener->moveSocket(ep);
}

bool httpServer_Runner::stopRequested()
{
    scopedLock<ZEV_namespace::mutex> sl(m_stopLock);
    return m_stop;
}

void httpServer_Runner::passAndWait(bool running, int64_t drainUntil)
{
    trigger collected;
    if (running)
        collected.readFds = {m_donePipe.readEnd.get(), m_unlockPipe.readEnd.get()};
    slicePass(m_listeners, collected);
    if (drainUntil != 0)
        collected.wakeNoLaterThan(drainUntil);
    // During the drain, once no listener is left there is nothing to serve. The call returns at
    // once instead of sleeping until drainUntil.
    if (!running && m_listeners.empty())
        return;
    waitStep(collected, &m_ready);
}

int httpServer_Runner::operator()()
{
    while (!stopRequested()) {
        {
            scopedLock<ZEV_namespace::mutex> sl(m_listLock);
            passAndWait(true, 0);
        }
        // A caller of addListener that holds the unlock lock goes first.
        scopedLock<ZEV_namespace::mutex> letIn(m_unlockLock);
    }

    {
        scopedLock<ZEV_namespace::mutex> sl(m_listLock);
        std::vector<std::size_t> finished;
        // Each listener gets requestShutdown exactly once. Those that report done at once are
        // erased, going from the back so the indices still to erase stay valid.
        for (std::size_t i = 0; i < m_listeners.size(); ++i)
            if (m_listeners[i]->requestShutdown().done)
                finished.push_back(i);
        for (auto it = finished.rbegin(); it != finished.rend(); ++it)
            m_listeners.erase(m_listeners.begin() + static_cast<std::ptrdiff_t>(*it));
    }

    // The division rounds down, so 2500 microseconds of grace give 2 ms of drain.
    const int64_t drainUntil = steadyMilliseconds() + m_graceMicroseconds / 1000;
    for (;;) {
        scopedLock<ZEV_namespace::mutex> sl(m_listLock);
        // The list lock is taken again for each drain pass, as in the running loop. The loop ends
        // when the list is empty or the deadline has passed, whichever comes first.
        if (m_listeners.empty() || steadyMilliseconds() >= drainUntil)
            return 0;
        passAndWait(false, drainUntil);
    }
}
