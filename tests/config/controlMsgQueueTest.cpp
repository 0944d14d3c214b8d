// The control message queue: order, the manual-reset event and the named
// messages.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/controlMsgQueue.h"

// The array order matters: the entry at index i must carry id i + 1, so adminRestartMsg at index 2
// has id 3 and serverIntroFileMsg at index 9 has id 10.
TEST(ControlMsg, NamedConstructorsCarryTheirIds)
{
    const controlMsg named[] = {
        controlMsg::captureStartMsg(),      controlMsg::captureStopMsg(),
        controlMsg::adminRestartMsg(),      controlMsg::djServerRestartMsg(),
        controlMsg::vuImageReloadMsg(),     controlMsg::djReplayGainMsg(),
        controlMsg::captureReplayGainMsg(), controlMsg::flashPolicyRestartMsg(),
        controlMsg::serverBackupFileMsg(),  controlMsg::serverIntroFileMsg(),
    };
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(named[i].id(), i + 1);
}

TEST(ControlMsgQueue, EventStaysSignalledUntilThePopThatEmptiesTheQueue)
{
    controlMsgQueue queue;
    // In these tests a zero-timeout wait returning 0 means the event is not signalled, and
    // WaitForMultipleObjects returning 1 means the first and only event in the array fired.
    Win32SyncObject *events[] = {&queue.messageEvent()};
    // A fresh, empty queue starts with its event reset.
    EXPECT_EQ(WaitForSingleObject(events[0], 0), 0);

    queue.push(controlMsg(3));
    queue.push(controlMsg(8));
    // The main loop's wait finds the event, handles one message, and finds it
    // again at once for the second.
    EXPECT_EQ(WaitForMultipleObjects(1, events, false, 1000), 1);
    EXPECT_EQ(queue.pop().id(), 3);
    // Popping id 3 left id 8 queued, so the event was not reset and this wait succeeds at once.
    EXPECT_EQ(WaitForMultipleObjects(1, events, false, 1000), 1);
    EXPECT_EQ(queue.pop().id(), 8);
    // The pop that took the last message reset the event.
    EXPECT_EQ(WaitForSingleObject(events[0], 0), 0);

    // An empty queue gives id 0 and leaves the event reset.
    EXPECT_EQ(queue.pop().id(), 0);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), 0);
}

TEST(ControlMsgQueue, MessagesFromManyThreadsKeepTheirOrderPerThread)
{
    controlMsgQueue queue;
    const int perThread = 500;
    std::vector<std::thread> producers;
    // Thread 0 pushes ids cycling 1 to 5 and thread 1 pushes ids cycling 6 to 10, so each id's
    // range names its producer.
    for (int t = 0; t < 2; ++t) {
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < perThread; ++i)
                queue.push(controlMsg(t * 5 + 1 + i % 5));
        });
    }
    for (std::thread &p : producers)
        p.join();

    std::vector<int> next = {0, 0};
    int total = 0;
    // The loop ends on id 0, which pop returns once the queue is empty.
    for (controlMsg msg = queue.pop(); msg.id() != 0; msg = queue.pop()) {
        // For example, id 7 gives t = (7 - 1) / 5 = 1, and its expected value is 6 + next[1] % 5.
        const int t = (msg.id() - 1) / 5;
        EXPECT_EQ(msg.id(), t * 5 + 1 + next[t] % 5);
        ++next[t];
        ++total;
    }
    // Every pushed message came out exactly once.
    EXPECT_EQ(total, 2 * perThread);
    EXPECT_EQ(WaitForSingleObject(&queue.messageEvent(), 0), 0);
}

TEST(ControlMsgQueue, PostingWithoutARunDoesNothing)
{
    // With no queue set, postControlMsg must drop the message rather than dereference the null
    // global.
    gControlMsgQueue = nullptr;
    postControlMsg(controlMsg::adminRestartMsg());

    controlMsgQueue queue;
    gControlMsgQueue = &queue;
    postControlMsg(controlMsg::adminRestartMsg());
    // The global is cleared before the local queue goes out of scope so it never points at a dead
    // queue.
    gControlMsgQueue = nullptr;
    EXPECT_EQ(queue.pop().id(), 3);
}
