#pragma once
// The admin HTTP server's thread: drives a list of listeners (each with its
// connections) in slice passes, each followed by one poll() wait on every
// descriptor the machines asked for, its own two wake-up pipes and the
// earliest time any of them wants to run again (no time-out when none asks
// for one: an idle server sleeps until a client, a new listener or the stop
// wakes it).
//
// Stopping (the destructor): every listener gets the shut-down message once;
// idle connections end at once, requests already being read are served, and
// the thread ends when no listener is left or the grace period has passed
// (steady clock), whichever comes first.
//
// Thread-safety: createListener/addListener may be called from any thread;
// they hand the listener over through the list lock and the unlock pipe.
// Everything else runs on the runner's own thread.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/refCount.h"
#include "foundation/socketOps.h"
#include "foundation/syncObjects.h"
#include "foundation/threads.h"
#include "web/fsm.h"
#include "web/httpServer_SocketListener.h"

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> listener_t;

    // Makes the done and unlock pipes and starts the thread. Throws
    // std::runtime_error "httpServer_Runner error creating 'done' pipe" (or
    // 'unlock') and what the thread start throws.
    explicit httpServer_Runner(const uint32_t &graceMicroseconds);
    // Stops the loop, joins the thread and closes the pipes.
    ~httpServer_Runner() override;
    httpServer_Runner(const httpServer_Runner &) = delete;
    httpServer_Runner &operator=(const httpServer_Runner &) = delete;

    // A new listener on the endpoint, opened and added; its failures
    // propagate and leave the list unchanged.
    refPtr<listener_t> createListener(const socketOps::endpoint &ep);
    refPtr<listener_t> createListenerAt(int32_t port, const std::string &host);
    // Wakes the loop, takes the locks, opens the listener's socket and
    // appends it. Throws std::logic_error "... -  Listener for <host>:<port>
    // already exists" when a listener with the same endpoint is in the list.
    void addListener(const refPtr<listener_t> &listener);
    // Wakes the loop, takes the locks and moves the listener's socket to the
    // endpoint (httpServer_SocketListener::moveSocket): the connections it
    // serves and its request queue go on. Its failure propagates and leaves
    // the listener where it was; std::logic_error when another listener of
    // the list has that endpoint.
    void moveListener(const refPtr<listener_t> &listener, const socketOps::endpoint &ep);

    int operator()() override;

private:
    bool stopRequested();
    // One slice pass over the listeners and its wait; the wake-up pipes are
    // waited on while running (the done pipe's byte is never read, so the
    // drain leaves it out). drainUntil (steady ms, 0 for none) bounds the wait.
    void passAndWait(bool running, int64_t drainUntil);

    ownedPipe m_donePipe;
    ownedPipe m_unlockPipe;
    ZEV_namespace::mutex m_stopLock;    // guards m_stop
    bool m_stop = false;
    ZEV_namespace::mutex m_listLock;    // guards m_listeners; held by the runner for a pass and its wait
    ZEV_namespace::mutex m_unlockLock;  // taken by addListener before m_listLock
    std::vector<refPtr<listener_t>> m_listeners;
    std::vector<socketOps::tSOCKET> m_ready;           // found ready by the last wait (runner thread only)
    uint32_t m_graceMicroseconds;
};
