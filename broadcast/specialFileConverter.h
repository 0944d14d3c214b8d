#pragma once
// The special-file converter: a thread that takes intro and backup files
// posted by the main thread and turns them into one upload file per Zarnoph
// 2.1 endpoint.
//
// It runs the converter's message queue and thread: posted messages are
// handled one at a time, in order, until a stop message. Files are not
// converted: each convert message is logged (with `fileconverterdebug`) and
// dropped (the README lists this among what the system does not do).
//
// Thread-safe: postMessage may be called from any thread; the queue carries
// its own lock.

#include <cstdint>
#include <functional>
#include <list>

#include "config/endpointInfo.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

struct converterMessage {
    enum { stop = 0, convert = 1 };
    enum { backupFile = 0, introFile = 1 };

    converterMessage() = default;
    converterMessage(int a, const uniString::utf8 &f, int k) : action(a), file(f), kind(k) {}

    int action = stop;
    uniString::utf8 file;
    int kind = backupFile;
};

class specialFileConverter {
public:
    // What the thread does with each convert message (tests watch the queue
    // through it); the default hands it to the conversion.
    typedef std::function<void(const converterMessage &)> handler;

    // The endpoints (instances 1 and up) whose Zarnoph 2.1 servers get the
    // converted files.
    explicit specialFileConverter(const std::list<endpointInfo> &endpoints);
    explicit specialFileConverter(handler h);
    specialFileConverter(const specialFileConverter &) = delete;
    specialFileConverter &operator=(const specialFileConverter &) = delete;

    // Appends a copy and wakes the thread.
    void postMessage(const converterMessage &m);

    // The thread body: handles messages until one with the action stop; 0.
    int operator()();

private:
    void convert(const converterMessage &m);

    std::list<endpointInfo> m_endpoints;
    handler m_handler;
    blockingQueue<converterMessage> m_queue;
};
