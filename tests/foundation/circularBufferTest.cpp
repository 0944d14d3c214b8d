// The ring buffers (including a two-thread stress run across the 2^32 wrap of
// the counters) and reference counting.

#include "foundation/circularBuffer.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/refCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef circularBuffer<char, ZEV_namespace::mutex> ring;

// A ring whose counters start where a test wants them.
template <typename LOCK>
class countedRing : public circularBuffer<char, LOCK> {
public:
    // Both counters start equal, so the ring is empty but its counters sit where the test wants,
    // for instance just below 2^32, without first moving that many bytes.
    countedRing(uint32_t capacity, uint32_t startCount) : circularBuffer<char, LOCK>(capacity) {
        this->m_writeCount = startCount;
        this->m_readCount = startCount;
    }
};

// Sizes the string to the request, then shrinks it to the count read actually returned.
std::string readAll(ring &r, uint32_t len) {
    std::string out(len, '\0');
    out.resize(r.read(&out[0], len));
    return out;
}

TEST(CircularBufferTest, WritesAndReadsMoveWhatFits) {
    ring r(8);
    EXPECT_EQ(r.capacity(), 8u);
    // 10 offered to capacity 8 stores 8; a full ring then takes 0.
    EXPECT_EQ(r.write("0123456789", 10), 8u);
    EXPECT_EQ(r.stored(), 8u);
    EXPECT_EQ(r.freeSpace(), 0u);
    EXPECT_EQ(r.write("x", 1), 0u);
    EXPECT_EQ(readAll(r, 3), "012");
    EXPECT_EQ(readAll(r, 100), "34567");
    char c = '!';
    // On an empty ring, read and peek return 0 and leave the target byte as it was.
    EXPECT_EQ(r.read(&c, 1), 0u);
    EXPECT_EQ(r.peek(&c, 1), 0u);
    EXPECT_EQ(c, '!');
    EXPECT_EQ(r.write("abc", 0), 0u);
    EXPECT_EQ(r.stored(), 0u);
}

TEST(CircularBufferTest, WritesAndReadsWrapAroundTheArrayInOrder) {
    // Table: counters start at several places, including just below 2^32.
    for (uint32_t start : {0u, 3u, 0xfffffffbu, 0xfffffffeu}) {
        countedRing<ZEV_namespace::mutex> r(8, start);
        EXPECT_EQ(r.write("abcdef", 6), 6u) << start;
        char out[8];
        EXPECT_EQ(r.read(out, 4), 4u);
        // 6 written and 4 read leave 2 stored, so 5 more make 7 of 8 and need the array's end and
        // start both.
        EXPECT_EQ(r.write("ghijk", 5), 5u) << "2 bytes at the end of the array, 3 at its start";
        EXPECT_EQ(r.stored(), 7u);
        EXPECT_EQ(r.freeSpace(), 1u);

        // A peek across the end copies in order and nothing beyond its count.
        std::string peeked(10, '#');
        // Peeking 5 of the 7 stored copies "efghi" and leaves the rest of the string untouched.
        EXPECT_EQ(r.peek(&peeked[0], 5), 5u);
        EXPECT_EQ(peeked, "efghi#####") << start;
        EXPECT_EQ(r.stored(), 7u) << "peek consumes nothing";

        std::string all(7, '\0');
        EXPECT_EQ(r.read(&all[0], 7), 7u);
        EXPECT_EQ(all, "efghijk") << start;
        EXPECT_EQ(r.stored(), 0u);
        EXPECT_EQ(r.freeSpace(), 8u);
    }
}

TEST(CircularBufferTest, ClearEmptiesAFullRing) {
    ring r(16);
    r.write("0123456789abcdef", 16);
    r.clear();
    EXPECT_EQ(r.stored(), 0u);
    EXPECT_EQ(r.freeSpace(), 16u);
    char c;
    EXPECT_EQ(r.read(&c, 1), 0u);
    // After clear, a write starts fresh: exactly the one new byte reads back.
    r.write("z", 1);
    EXPECT_EQ(readAll(r, 16), "z");
}

TEST(CircularBufferTest, NullLockRingWorksOnOneThread) {
    circularBuffer<char, nullLock> r(4);
    EXPECT_EQ(r.write("hello", 5), 4u);
    char out[4];
    EXPECT_EQ(r.read(out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "hell");
}

// The byte at stream position i: a pattern that does not repeat with any
// power-of-two period up to 2^16, so a misplaced chunk shows.
char patternByte(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

TEST(CircularBufferTest, TwoThreadsMoveEveryByteInOrderAcrossTheCounterWrap) {
    constexpr uint64_t total = 48ull << 20;  // 48 MiB through a 64 KiB ring
    // Start 1 MiB below 2^32 so the counters wrap early in the run.
    countedRing<ZEV_namespace::mutex> r(65536, 0u - (1u << 20));
    std::atomic<bool> failed{false};

    std::thread writer([&] {
        std::vector<char> chunk(9000);
        uint64_t pos = 0;
        uint32_t size = 1;
        while (pos < total && !failed) {
            // A fixed recurrence gives chunk sizes of 1 to 9000, cut to what is left; the reader
            // uses a different recurrence, so write and read boundaries rarely line up.
            size = size * 1103515245u + 12345u;
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(1 + (size >> 8) % 9000, total - pos));
            for (uint32_t k = 0; k < want; ++k) {
                chunk[k] = patternByte(pos + k);
            }
            uint32_t done = 0;
            // A write may take only part of a chunk; the loop offers the rest, yielding while the
            // ring is full, and leaves when the reader has failed so the join below cannot hang.
            while (done < want && !failed) {
                const uint32_t n = r.write(chunk.data() + done, want - done);
                if (n == 0) {
                    std::this_thread::yield();
                }
                done += n;
            }
            pos += want;
        }
    });

    std::vector<char> buf(7000);
    uint64_t pos = 0;
    uint32_t size = 7;
    while (pos < total && !failed) {
        size = size * 22695477u + 1u;
        const uint32_t want = 1 + (size >> 8) % 7000;
        // Reads up to a chunk of 1 to 7000 bytes and checks every byte returned against its stream
        // position.
        const uint32_t n = r.read(buf.data(), want);
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t k = 0; k < n; ++k) {
            if (buf[k] != patternByte(pos + k)) {
                // The shared flag also stops the writer, which would otherwise wait forever on a
                // ring nobody drains.
                failed = true;
                ADD_FAILURE() << "byte " << pos + k << " out of order";
                break;
            }
        }
        pos += n;
    }
    writer.join();
    // Every byte arrived and the ring ended empty with its full capacity free.
    EXPECT_EQ(pos, total);
    EXPECT_EQ(r.stored(), 0u);
    EXPECT_EQ(r.freeSpace(), 65536u);
}

TEST(EncoderOutputBufferTest, BitrateIsUnsetUntilTheEncoderMeasuresOne) {
    encoderOutputBuffer b;
    // The encoder buffer comes with a fixed 262144-byte capacity, and bitrate reports -1 until
    // setBitrate is called.
    EXPECT_EQ(b.capacity(), 262144u);
    EXPECT_EQ(b.bitrate(), -1.0);
    b.setBitrate(128000.0);
    EXPECT_EQ(b.bitrate(), 128000.0);
    EXPECT_EQ(b.write("abc", 3), 3u);
    EXPECT_EQ(b.stored(), 3u);
}

// ---------------------------------------------------------------- refPtr

class counted : public refCountBaseMT {
public:
    explicit counted(std::atomic<int> &deletions) : m_deletions(deletions) {}
    // Each destruction bumps the shared counter, so the tests see exactly when and how often an
    // object is freed.
    ~counted() override { ++m_deletions; }
    // Lets objects own one another in a chain through refPtr.
    refPtr<counted> next;

private:
    std::atomic<int> &m_deletions;
};

TEST(RefPtrTest, TheLastReferenceDeletesExactlyOnce) {
    std::atomic<int> deletions{0};
    {
        refPtr<counted> first(new counted(deletions));
        {
            refPtr<counted> second(first);
            // Assigning the pointer already held must leave the count unchanged, so neither scope
            // end frees early.
            first = second;  // the pointer it already holds: no change
        }
        EXPECT_EQ(deletions, 0) << "the first reference keeps it alive";
    }
    EXPECT_EQ(deletions, 1);

    refPtr<counted> p(new counted(deletions));
    // Assigning an empty refPtr drops the only reference and leaves p false.
    p = refPtr<counted>();
    EXPECT_EQ(deletions, 2) << "assigning null released the last reference";
    EXPECT_FALSE(p);
    refPtr<counted> none;  // null: nothing to release
}

TEST(RefPtrTest, WalkingAChainThroughTheOnlyReferenceKeepsTheNextAlive) {
    std::atomic<int> deletions{0};
    refPtr<counted> head(new counted(deletions));
    head->next = refPtr<counted>(new counted(deletions));
    head->next->next = refPtr<counted>(new counted(deletions));
    // The new head is owned only through the old one, so the assignment must take its reference
    // before releasing the old head; otherwise freeing the old head would free the new one too.
    head = head->next;  // the old head (the only owner of the new one) goes
    EXPECT_EQ(deletions, 1);
    ASSERT_TRUE(head);
    ASSERT_TRUE(head->next);
    head = head->next;
    EXPECT_EQ(deletions, 2);
    head = refPtr<counted>();
    EXPECT_EQ(deletions, 3);
}

// Eight threads each copy and assign 20000 times; while shared holds a reference the count never
// reaches zero, and one deletion follows the scope's end.
TEST(RefPtrTest, ReferencesTakenAndDroppedOnManyThreads) {
    std::atomic<int> deletions{0};
    {
        refPtr<counted> shared(new counted(deletions));
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // Taken on the main thread and captured by value, so each thread starts with its own
            // counted reference.
            refPtr<counted> mine(shared);
            threads.emplace_back([mine] {
                for (int i = 0; i < 20000; ++i) {
                    refPtr<counted> copy(mine);
                    refPtr<counted> other;
                    other = copy;
                }
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}

} // namespace
