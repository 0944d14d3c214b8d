// An owner that publishes its object: readers of the pointer never find an
// object that is being freed, and owners go in the reverse order of their
// making.

#include <gtest/gtest.h>

#include <string>

#include "foundation/publishedObject.h"

namespace {

std::atomic<struct probe *> slotA{nullptr};
std::atomic<struct probe *> slotB{nullptr};
std::string probeEvents;

struct probe {
    probe(char name, std::atomic<probe *> &slot) : m_name(name), m_slot(slot) { probeEvents += m_name; }
    ~probe()
    {
        // The pointer is already cleared when the object goes.
        probeEvents += m_slot.load() == nullptr ? static_cast<char>(m_name - 'a' + 'A') : '!';
    }
    char m_name;
    std::atomic<probe *> &m_slot;
};

} // namespace

TEST(publishedObject, PublishesWhileItLivesAndClearsBeforeFreeing)
{
    probeEvents.clear();
    {
        publishedObject<probe> a{slotA};
        publishedObject<probe> b{slotB};
        EXPECT_EQ(a.get(), nullptr);
        probe &made = a.create('a', slotA);
        EXPECT_EQ(slotA.load(), &made);
        b.create('b', slotB);
        a.create('c', slotA); // the first object goes before the new one is made
        EXPECT_EQ(slotA.load()->m_name, 'c');
    }
    // Made a, b, c; a freed on the re-make; then the owners go in the
    // reverse order of their making: b's object, then a's (now c).
    EXPECT_EQ(probeEvents, "abAcBC");
    EXPECT_EQ(slotA.load(), nullptr);
    EXPECT_EQ(slotB.load(), nullptr);
}
