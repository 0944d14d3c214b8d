/*
 * A mutex-guarded FIFO of control messages, with an event that stays set while messages wait.
 * postControlMsg reaches the queue through the global pointer and drops the message when no queue
 * is published.
 */
#include "app/controlMsgQueue.h"

std::atomic<controlMsgQueue *> gControlMsgQueue{nullptr};

controlMsgQueue::controlMsgQueue() : m_event(true) {}

controlMsgQueue::~controlMsgQueue() = default;

void controlMsgQueue::push(const controlMsg &msg)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    m_event.setEvent();
    m_messages.push_back(msg);
}

controlMsg controlMsgQueue::pop()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    controlMsg msg;
    if (!m_messages.empty()) {
        msg = m_messages.front();
        m_messages.pop_front();
    }
    // The event clears only when the queue is empty, so it stays set after the first of two pops.
    // A pop from an empty queue returns a default controlMsg.
    if (m_messages.empty())
        m_event.resetEvent();
    return msg;
}

void postControlMsg(const controlMsg &msg)
{
    if (controlMsgQueue *queue = gControlMsgQueue.load())
        queue->push(msg);
}
