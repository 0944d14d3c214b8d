/*
 * Builds the program's live routes, each ring read through one DSP chain whose sink hands PCM to
 * the link, and keeps one installed set behind a mutex. The main thread installs and clears that
 * set, and other threads take copies that keep working after a clear. The drain cuts an input to
 * the bytes it held at its first use.
 */
#include "audio/decoders/liveInput.h"

#include "audio/decoderEncoderLink.h"
#include "audio/dsp/dspMgr.h"
#include "config/config.h"
#include "foundation/circularBuffer.h"
#include "foundation/syncObjects.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// Guards the installed routes: installed and cleared by the main thread,
// copied by whichever thread makes a decoder.
std::mutex routesMutex;
// Default-empty, so copies taken before installation or after clearing fail usable().
processLiveRoutes installedRoutes;

// A route from a ring through one DSP chain into the link.
using chainCall = void (dspMgr::*)(int, int, const std::int16_t *, std::uint32_t, const dspMgr::sink &);

liveInput chainRoute(inputRing &ring, dspMgr &dsp, decoderEncoderLink &link, chainCall chain)
{
    // Captures the link by reference: it must outlive every route built here.
    const dspMgr::sink toLink = [&link](int rate, int channels, const std::int16_t *samples, std::uint32_t bytes) {
        link.setDecodedData(rate, channels, samples, bytes);
    };
    return liveInput::fromRing(ring, [&dsp, chain, toLink](int rate, int channels, const int16_t *samples, int bytes) {
        (dsp.*chain)(rate, channels, samples, static_cast<std::uint32_t>(bytes), toLink);
    });
}

} // namespace

void requireLiveInput(const liveInput &in, const char *operation, const char *kind)
{
    if (!in.usable())
        throw std::runtime_error(std::string(operation) + " no " + kind + " input available");
}

processLiveRoutes makeProcessLiveRoutes(inputRing &djRing, inputRing &relayRing, inputRing &captureRing,
                                        dspMgr &dsp, decoderEncoderLink &link)
{
    processLiveRoutes routes;
    routes.dj = chainRoute(djRing, dsp, link, &dspMgr::processDJ);
    routes.relay = chainRoute(relayRing, dsp, link, &dspMgr::processRelay);
    routes.capture = chainRoute(captureRing, dsp, link, &dspMgr::processCapture);
    // Only the capture route announces a format; it rereads the options on each call.
    routes.capture.format = [](int &sampleRate, int &channels) {
        sampleRate = gConfig.capturesamplerate();
        channels = gConfig.capturechannels();
    };
    return routes;
}

void setProcessLiveRoutes(const processLiveRoutes &routes)
{
    std::lock_guard<std::mutex> lock(routesMutex);
    installedRoutes = routes;
}

void clearProcessLiveRoutes()
{
    std::lock_guard<std::mutex> lock(routesMutex);
    installedRoutes = processLiveRoutes();
}

liveInput djLiveInput()
{
    std::lock_guard<std::mutex> lock(routesMutex);
    return installedRoutes.dj;
}

liveInput relayLiveInput()
{
    std::lock_guard<std::mutex> lock(routesMutex);
    return installedRoutes.relay;
}

liveInput captureLiveInput()
{
    std::lock_guard<std::mutex> lock(routesMutex);
    return installedRoutes.capture;
}

void liveInput::waitForMore(size_t more) const
{
    constexpr int longestPauseMs = 10;
    // The target is counted from what is held now: 100 held with more 1 waits for 101 bytes or 10
    // ms.
    waitForBytes(stored() + more, longestPauseMs);
}

const liveInput &liveDrain::input(const liveInput &in)
{
    // Later calls ignore in and hand back the bound fixed at the first.
    if (m_begun)
        return m_bounded;
    m_begun = true;
    // An input without stored gets a bound of 0 and plays nothing.
    m_left = in.stored ? in.stored() : 0;
    m_bounded = in;
    const liveInput source = in;
    m_bounded.read = [this, source](uint8_t *target, size_t n) {
        const size_t got = source.read(target, std::min(n, m_left));
        // With 300 left and n 512, at most 300 are read and the bound drops to 0; the min keeps it
        // from wrapping.
        m_left -= std::min(got, m_left);
        return got;
    };
    m_bounded.peek = [this, source](uint8_t *target, size_t n) { return source.peek(target, std::min(n, m_left)); };
    m_bounded.stored = [this, source]() { return std::min(source.stored(), m_left); };
    // Nothing more is waited for: what is not there now never plays.
    m_bounded.waitForBytes = [](size_t, int) {};
    return m_bounded;
}
