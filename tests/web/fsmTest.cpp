// The state machine frame: state changes, the slice pass and the wait's
// time-out.

#include "web/fsm.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// A machine that records every message its states receive, and answers as
// the test scripts it.
class recorder : public fsmBase<recorder> {
public:
    explicit recorder(std::vector<std::string> &log, const std::string &name) : m_log(log), m_name(name) {}

    trigger initialState(const message_t &m) { return note("initial", m); }
    trigger workState(const message_t &m) { return note("work", m); }

    // The answers to run messages, used in turn (then: wait on fd 9).
    std::vector<trigger> answers;
    // The state a run of initialState moves to.
    bool moveOnRun = true;

private:
    trigger note(const char *state, const message_t &m)
    {
        static const char *const kinds[] = {"leave", "enter", "run", "shutdown"};
        m_log.push_back(m_name + ":" + state + ":" + kinds[m.kind]);
        trigger t;
        t.done = true;  // what leave and enter answer: must be discarded
        if (m.kind != message_t::run)
            return t;
        if (moveOnRun && inState(&recorder::initialState)) {
            changeState(&recorder::workState);
            trigger again;
            again.noWait = true;
            return again;
        }
        if (!answers.empty()) {
            t = answers.front();
            answers.erase(answers.begin());
            return t;
        }
        trigger wait;
        wait.readFds = {9};
        return wait;
    }

    std::vector<std::string> &m_log;
    std::string m_name;
};

typedef refCountedTimeSlicer<recorder, trigger> slicer;
typedef std::vector<socketOps::tSOCKET> fds;

trigger answer(bool done, bool noWait, fds reads, fds writes, int64_t wakeAt = 0)
{
    trigger t;
    t.done = done;
    t.noWait = noWait;
    t.readFds = reads;
    t.writeFds = writes;
    t.wakeAt = wakeAt;
    return t;
}

} // namespace

TEST(fsm, changeStateSendsLeaveAndEnterOnlyOnARealChange)
{
    std::vector<std::string> log;
    refPtr<slicer> s(new slicer(log, "a"));
    s->moveOnRun = false;
    s->changeState(&recorder::initialState);
    EXPECT_TRUE(log.empty());
    s->changeState(&recorder::workState);
    s->changeState(&recorder::workState);
    EXPECT_EQ(log, (std::vector<std::string>{"a:initial:leave", "a:work:enter"}));
    // The enter's done answer was discarded: the machine still runs.
    EXPECT_FALSE(s->timeSlice().done);
}

TEST(fsm, theFirstPassMovesToTheWorkStateAndRunsItAgainAtOnce)
{
    std::vector<std::string> log;
    std::vector<refPtr<slicer>> list{new slicer(log, "a"), new slicer(log, "b")};
    trigger collected;
    slicePass(list, collected);
    EXPECT_EQ(log, (std::vector<std::string>{"a:initial:run", "a:initial:leave", "a:work:enter", "a:work:run",
                                             "b:initial:run", "b:initial:leave", "b:work:enter", "b:work:run"}));
    EXPECT_EQ(collected.readFds, (fds{9, 9}));
}

TEST(fsm, theSlicePassFollowsTheAnswersPrecedence)
{
    std::vector<std::string> log;
    std::vector<refPtr<slicer>> list;
    for (const char *name : {"a", "b", "c", "d", "e"}) {
        list.push_back(new slicer(log, name));
        list.back()->moveOnRun = false;
    }
    list[0]->answers = {answer(true, true, {1}, {2})};                       // done: nothing waited on
    list[1]->answers = {answer(false, true, {3}, {4}), answer(false, false, {5}, {6}, 700)};
    list[2]->answers = {answer(true, false, {}, {})};
    list[3]->answers = {answer(false, false, {7}, {}, 500)};
    list[4]->answers = {answer(false, false, {}, {8})};
    const slicer *b = list[1].get();
    const slicer *d = list[3].get();

    trigger collected;
    slicePass(list, collected);
    EXPECT_EQ(collected.readFds, (fds{5, 7}));
    EXPECT_EQ(collected.writeFds, (fds{6, 8}));
    EXPECT_EQ(collected.wakeAt, 500);
    // Two finished slicers are erased; the others keep their order.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].get(), b);
    EXPECT_EQ(list[1].get(), d);
    // b answered noWait first and was run again before c.
    EXPECT_EQ(std::count(log.begin(), log.end(), "b:initial:run"), 2);
}

TEST(fsm, theWaitSleepsUntilTheNearestWakeUpOrADescriptor)
{
    const struct {
        int64_t wakeAt;
        int64_t now;
        int timeout;
    } cases[] = {
        {0, 5000, -1},                          // nothing asked: a descriptor alone ends it
        {5200, 5000, 200},                      // the nearest wake-up
        {3605000, 5000, 3600000},               // an hour away: one wait
        {4000, 5000, 0},                        // already due
        {int64_t(1) << 40, 0, 2147483647},      // beyond poll()'s range: as long as it takes
    };
    for (const auto &c : cases)
        EXPECT_EQ(waitTimeoutMs(c.wakeAt, c.now), c.timeout) << c.wakeAt;
}

TEST(fsm, releasingTheLastReferenceDestroysWithoutALeave)
{
    std::vector<std::string> log;
    {
        refPtr<slicer> s(new slicer(log, "a"));
        s->changeState(&recorder::workState);
    }
    EXPECT_EQ(log.back(), "a:work:enter");
}

TEST(fsm, aPassWithTheReadyDescriptorsRunsOnlyTheSlicersTheyConcern)
{
    std::vector<std::string> log;
    std::vector<refPtr<slicer>> list{new slicer(log, "a"), new slicer(log, "b")};
    list[1]->answers = {answer(false, false, {4}, {}, steadyNow() + 600000)};
    trigger first;
    slicePass(list, first);  // a waits on 9, b on 4
    log.clear();

    const fds none, nine{9}, four{3, 4};
    trigger collected;
    slicePass(list, collected, &none);
    EXPECT_TRUE(log.empty());
    // What they wait for still goes into the wait.
    EXPECT_EQ(collected.readFds, (fds{9, 4}));
    slicePass(list, collected, &nine);
    EXPECT_EQ(log, (std::vector<std::string>{"a:work:run"}));
    log.clear();
    slicePass(list, collected, &four);
    EXPECT_EQ(log, (std::vector<std::string>{"b:work:run"}));
}
