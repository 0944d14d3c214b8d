#include "audio/liveAudioMeter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/decoderFactory.h"
#include "audio/decoders/liveStreamStart.h"
#include "foundation/clock.h"

namespace {

// Samples of the on-air window are taken this far apart at least.
constexpr int64_t meterSampleStepMs = 250;
// Decoder steps of one feed at most: each takes input or yields audio, so
// the loop ends sooner; the bound only keeps a faulty decoder from spinning.
constexpr int meterMaxSteps = 100000;
// Bytes of junk that no stream of the type holds: several of its largest
// frames.
constexpr std::size_t mpegJunkLimit = 8192;
constexpr std::size_t adtsJunkLimit = 16384;

std::string seconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

} // namespace

liveAudioMeter::liveAudioMeter(const std::string &streamType, bool keepPending)
    : m_keepPending(keepPending), m_offSinceMs(steadyMilliseconds()), m_pending(keepPending ? pendingLimit : 0)
{
    const std::string word = liveStreamSubtype(streamType);
    m_aac = word == "aac" || word == "aacp";
    m_typeName = m_aac ? "AAC" : (word == "mpeg" || word == "mp3" ? "MP3" : word);

    liveInput in;
    in.stored = [this] { return m_input.size() - m_inputStart; };
    in.peek = [this](uint8_t *target, std::size_t n) {
        n = std::min(n, m_input.size() - m_inputStart);
        std::memcpy(target, m_input.data() + m_inputStart, n);
        return n;
    };
    in.read = [this](uint8_t *target, std::size_t n) {
        n = std::min(n, m_input.size() - m_inputStart);
        std::memcpy(target, m_input.data() + m_inputStart, n);
        m_inputStart += n;
        return n;
    };
    // Only this thread fills the input: nothing to wait for.
    in.waitForBytes = [](std::size_t, int) {};
    in.sink = [this](int rate, int channels, const int16_t *, int bytes) {
        if (rate <= 0 || channels <= 0 || bytes <= 0)
            return;
        const double ms = 1000.0 * bytes / (2.0 * channels * rate);
        m_decodedMs += ms;
        // The AAC decoder hands out one frame a call, and only a frame that
        // decoded; the MP3 scan judges MP3 frames itself.
        if (m_aac)
            goodFrame(ms);
    };
    in.rejected = [this](std::size_t bytes) { junk(bytes); };
    if (isPlayableLiveStreamType(streamType))
        m_decoder = makeLiveDecoder(streamType, in);
}

liveAudioMeter::~liveAudioMeter() = default;

std::size_t liveAudioMeter::junkLimit() const { return m_aac ? adtsJunkLimit : mpegJunkLimit; }

void liveAudioMeter::goodFrame(double ms)
{
    m_goodMs += ms;
    // One frame that decodes among junk may be chance: the run of junk ends
    // with several in a row.
    if (++m_goodInARow >= liveStreamFramesInARow)
        m_junkRun = 0;
}

void liveAudioMeter::junk(std::size_t bytes)
{
    m_junkRun += bytes;
    m_goodInARow = 0;
}

void liveAudioMeter::feed(const char *data, std::size_t count)
{
    if (count == 0)
        return;
    if (m_keepPending && !m_onAir)
        m_pending.append(data, count);
    scanFraming(data, count);
    if (m_decoder) {
        if (m_inputStart > 0) {
            m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_inputStart));
            m_inputStart = 0;
        }
        m_input.insert(m_input.end(), data, data + count);
        decodeWhatIsHeld();
    }
    m_audioMs = m_aac ? m_decodedMs : std::min(m_decodedMs, m_goodMs);
}

void liveAudioMeter::decodeWhatIsHeld()
{
    for (int step = 0; step < meterMaxSteps; ++step) {
        const std::size_t heldBefore = m_input.size() - m_inputStart;
        const double audioBefore = m_decodedMs;
        try {
            m_decoder->djDecode();
        } catch (const std::exception &) {
            // A decoder that fails on these bytes decodes no audio from them.
            junk(m_input.size() - m_inputStart);
            m_input.clear();
            m_inputStart = 0;
            return;
        }
        if (m_input.size() - m_inputStart == heldBefore && m_decodedMs == audioBefore)
            return;
    }
}

void liveAudioMeter::scanFraming(const char *data, std::size_t count)
{
    m_scan.insert(m_scan.end(), data, data + count);
    const uint8_t *p = m_scan.data();
    const std::size_t size = m_scan.size();
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t rest = size - pos;
        if (m_tagLeft > 0) {
            const std::size_t passed = std::min(m_tagLeft, rest);
            m_tagLeft -= passed;
            pos += passed;
            continue;
        }
        // A tag (in front of a song) is neither audio nor junk; a header
        // that declares one past the bound is junk, and so is its body.
        if (mayBeginId3v2Header(p + pos, std::min(rest, id3v2HeaderBytes))) {
            if (rest < id3v2HeaderBytes)
                break;
            if (isLiveTagHeader(p + pos)) {
                m_tagLeft = id3v2TagBytes(p + pos);
                continue;
            }
        }
        if (m_aac) {
            const adtsCut cut = findAdtsFrame(p + pos, rest, true);
            if (cut.what == adtsCut::needMore)
                break;
            pos += cut.bytes;
            // A frame counts once the decoder decoded it (the sink) or
            // rejected it.
            if (cut.what == adtsCut::skip)
                junk(cut.bytes);
            continue;
        }
        if (rest < static_cast<std::size_t>(mpegHeaderBytes))
            break;
        const mpegFrameHeader header = parseMpegFrameHeader(p + pos);
        if (header.valid) {
            const std::size_t frame = static_cast<std::size_t>(header.bytes);
            if (rest < frame + mpegHeaderBytes)
                break;  // the header behind it decides
            // A frame ends where a tag begins, as where the next frame does.
            const liveTagAfterFrame tag = liveTagAt(p + pos + frame, rest - frame);
            if (tag == liveTagAfterFrame::needMore)
                break;
            if (tag == liveTagAfterFrame::tag || header.sameStream(parseMpegFrameHeader(p + pos + frame))) {
                if (mpegFrameDecodes(p + pos, frame, m_reservoir))
                    goodFrame(1000.0 * mpegFrameSamples(header) / header.sampleRate);
                else
                    junk(frame);
                pos += frame;
                continue;
            }
        }
        ++pos;
        junk(1);
        m_reservoir = mpegReservoir();
    }
    m_scan.erase(m_scan.begin(), m_scan.begin() + static_cast<std::ptrdiff_t>(pos));
}

void liveAudioMeter::restart(int64_t nowMs)
{
    m_onAir = false;
    m_startMs = -1;
    m_startAudioMs = m_audioMs;
    m_offSinceMs = nowMs;
    m_silenceSaid = false;
    m_samples.clear();
    m_pending.clear();
}

void liveAudioMeter::tookAir()
{
    const int64_t now = steadyMilliseconds();
    m_onAir = true;
    m_onSinceMs = now;
    m_samples.clear();
    m_samples.emplace_back(now, m_audioMs);
    m_pending.clear();
}

liveAudioMeter::change liveAudioMeter::judge()
{
    const int64_t now = steadyMilliseconds();
    m_why.clear();
    const bool junkRun = m_junkRun >= junkLimit();
    const std::string junkWords =
        "its stream holds " + std::to_string(m_junkRun) + " bytes in a row that are no " + m_typeName + " frames";

    if (m_onAir) {
        if (junkRun) {
            m_why = junkWords;
            restart(now);
            m_heldOffUntilMs = now + offAfterGiveBackMs;
            m_junkSaid = true;
            return change::giveBack;
        }
        if (now - m_samples.back().first >= meterSampleStepMs)
            m_samples.emplace_back(now, m_audioMs);
        while (m_samples.size() > 1 && now - m_samples[1].first >= windowMs)
            m_samples.pop_front();
        const int64_t span = now - m_samples.front().first;
        const double got = m_audioMs - m_samples.front().second;
        if (span >= windowMs && got * 2 < static_cast<double>(span)) {
            m_why = "it brought " + seconds(got) + " of audio in the last " + seconds(static_cast<double>(span)) +
                    ", under half of real time";
            restart(now);
            m_heldOffUntilMs = now + offAfterGiveBackMs;
            return change::giveBack;
        }
        return change::none;
    }

    if (junkRun) {
        // Whatever was decoded among the junk earns nothing; a start
        // begins with the next frames.
        restart(now);
        if (m_junkSaid)
            return change::none;
        m_junkSaid = true;
        m_why = junkWords;
        return change::noStart;
    }
    m_junkSaid = false;
    if (now < m_heldOffUntilMs) {
        // Just given back: a source that comes and goes does not switch the
        // air as fast as it flaps. A start begins once the time is over.
        m_startMs = -1;
        m_startAudioMs = m_audioMs;
        m_pending.clear();
        return change::none;
    }
    if (m_startMs < 0) {
        if (m_audioMs <= m_startAudioMs) {
            if (m_silenceSaid || now - m_offSinceMs < silentStartMs)
                return change::none;
            m_silenceSaid = true;
            m_why = "it brought no audio in " + std::to_string(silentStartMs / 1000) + " s";
            return change::noStart;
        }
        m_startMs = now;  // its first audio
    }
    const double got = m_audioMs - m_startAudioMs;
    if (got >= primeAudioMs)
        return change::take;
    if (now - m_startMs > primeWithinMs) {
        m_why = "it brought " + seconds(got) + " of audio in the " + seconds(static_cast<double>(now - m_startMs)) +
                " after its first, under half of real time";
        m_startMs = -1;
        m_startAudioMs = m_audioMs;
        m_pending.clear();
        return change::noStart;
    }
    return change::none;
}
