#pragma once
// The special-file converter: a thread that turns the intro and backup files
// posted by the main thread into one upload file per Zarnoph 2.1 endpoint
// and hands each to that endpoint's broadcaster.
//
// A convert message with a path decodes the file once, runs the PCM through
// the DSP manager's special-file chain (with the gain from the file's tags),
// then resamples and encodes it for every endpoint with outprotocol 3 that
// has a broadcaster (an endpoint that was not started has none and gets
// nothing) into a temporary file ("sfc-XXXXXX" in `replaygaintmpdir`); when
// all went well, every byte written and flushed, each file goes to the
// broadcaster of its endpoint's position, which uploads it and deletes it
// when done. An empty path asks those broadcasters to clear that kind of
// file. Every failure (a write or flush that fails, as on a full disk,
// among them) is one error line "[SPECIALFILECONVERTER] <text>", removes
// the temporary files not handed over, and the thread waits for the next
// message. Messages are handled one at a time, in order, until a stop
// message.
//
// Thread-safe: postMessage may be called from any thread; the queue carries
// its own lock. The rest belongs to the converter's thread.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "config/endpointInfo.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

class baseBroadcaster;
class dspMgr;

struct converterMessage {
    enum class actionKind { stop, convert };
    // The special-file types as the Zarnoph sender numbers them.
    enum { backupFile = 0, introFile = 1 };

    converterMessage() = default;
    converterMessage(actionKind a, const uniString::utf8 &f, int k) : action(a), file(f), kind(k) {}

    actionKind action = actionKind::stop;
    uniString::utf8 file;
    int kind = backupFile;
};

// "backup", "intro", or "unknown" for any other kind.
const char *specialFileTypeName(int kind);

// Where converted files go and how their PCM is treated: the broadcaster of
// the endpoint at a position of the endpoint list (counted from 0; null
// when that endpoint has none), and the DSP manager whose special-file
// chain applies the gain (none: the PCM as decoded).
struct converterOutlets {
    std::function<baseBroadcaster *(unsigned)> broadcaster;
    dspMgr *dsp = nullptr;

    // The source and endpoint manager's broadcasters, with this DSP manager.
    static converterOutlets manager(dspMgr *dsp);
};

class specialFileConverter {
public:
    // What the thread does with each convert message (tests watch the queue
    // through it); the default converts or clears.
    typedef std::function<void(const converterMessage &)> handler;

    // The endpoints (in configuration order: their positions are the
    // broadcasters' indices) and where the results go.
    specialFileConverter(const std::list<endpointInfo> &endpoints, const converterOutlets &outlets);
    explicit specialFileConverter(handler h);
    ~specialFileConverter();
    specialFileConverter(const specialFileConverter &) = delete;
    specialFileConverter &operator=(const specialFileConverter &) = delete;

    // Appends a copy and wakes the thread.
    void postMessage(const converterMessage &m);

    // The thread body: handles messages until one with the action stop; 0.
    int operator()();

private:
    struct output;

    // The broadcaster of a Zarnoph 2.1 endpoint at this position; null for
    // other protocols and for an endpoint that has none.
    baseBroadcaster *broadcasterOf(const endpointInfo &e, unsigned position) const;
    void handleMessage(const converterMessage &m);
    void clearFileType(int kind);
    void convert(const std::string &path, int kind);
    void diskFunc(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);
    void prepareOutputs();
    void cleanup();

    std::list<endpointInfo> m_endpoints;
    converterOutlets m_outlets;
    handler m_handler;
    blockingQueue<converterMessage> m_queue;

    // One conversion's state, empty between conversions.
    int m_rate = 0;
    int m_channels = 0;
    uint64_t m_bytes = 0;
    std::vector<std::unique_ptr<output>> m_outputs;
    std::vector<int16_t> m_resampled;
    std::vector<uint8_t> m_encoded;
};
