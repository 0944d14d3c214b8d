#pragma once
// The queue of control messages for the main loop.
//
// It sits beside the configuration because the configuration's change
// actions post to it; the admin API posts to it too and the main loop takes
// from it.
//
// Its manual-reset event is signalled from the first push until the pop that
// empties the queue, so the main loop, which waits on the event, takes one
// message per wake-up and is woken again at once while more are waiting.
//
// Thread safety: push() may be called from any thread; push() and pop() hold
// the queue's mutex for their whole body, so the event's state matches the
// queue's content whenever the mutex is free. Lock order: the config lock
// (held by live option changes that post messages) comes before this mutex.

#include <atomic>
#include <deque>

#include "config/controlMsg.h"
#include "foundation/syncObjects.h"

class controlMsgQueue {
public:
    controlMsgQueue() : m_event(true) {}
    // Drops the messages still queued.
    ~controlMsgQueue() = default;
    controlMsgQueue(const controlMsgQueue &) = delete;
    controlMsgQueue &operator=(const controlMsgQueue &) = delete;

    // Signals the event, then appends the message.
    void push(const controlMsg &msg)
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        m_event.setEvent();
        m_messages.push_back(msg);
    }

    // Takes the first message, or a message with id 0 when the queue is
    // empty; resets the event when the queue is (now) empty.
    controlMsg pop()
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        controlMsg msg;
        if (!m_messages.empty()) {
            msg = m_messages.front();
            m_messages.pop_front();
        }
        if (m_messages.empty())
            m_event.resetEvent();
        return msg;
    }

    // The event the main loop waits on.
    event &messageEvent() { return m_event; }

private:
    event m_event;                // signalled while messages wait
    ZEV_namespace::mutex m_lock;  // guards m_messages and the event's state
    std::deque<controlMsg> m_messages;
};

// The queue of the current run, null outside a run. Set and cleared by the
// run on the main thread while no thread that posts to it runs.
inline std::atomic<controlMsgQueue *> gControlMsgQueue{nullptr};

// Pushes onto the current run's queue; does nothing when no run has one.
inline void postControlMsg(const controlMsg &msg)
{
    if (controlMsgQueue *queue = gControlMsgQueue.load())
        queue->push(msg);
}
