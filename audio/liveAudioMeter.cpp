#include "audio/liveAudioMeter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/decoderFactory.h"
#include "audio/decoders/frameHeaders.h"
#include "foundation/clock.h"

namespace {

// Samples of the on-air window are taken this far apart at least.
constexpr int64_t meterSampleStepMs = 250;
// Decoder steps of one feed at most: each takes input or yields audio, so
// the loop ends sooner; the bound only keeps a faulty decoder from spinning.
constexpr int meterMaxSteps = 100000;
// Bytes in a row without a whole frame that no stream of the type holds:
// several of its largest frames.
constexpr std::size_t mpegJunkLimit = 8192;
constexpr std::size_t adtsJunkLimit = 16384;
// The ID3v2 tag header, which some clients send in front of each song.
constexpr std::size_t id3HeaderBytes = 10;

std::string seconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

// The size of the ID3v2 tag whose header is at p (10 bytes there), header
// and footer included; 0 when p holds no such header.
std::size_t id3TagBytes(const uint8_t *p)
{
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF)
        return 0;
    std::size_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if (p[i] & 0x80)
            return 0;
        size = (size << 7) | p[i];
    }
    return size + id3HeaderBytes + ((p[5] & 0x10) ? id3HeaderBytes : 0);
}

} // namespace

liveAudioMeter::liveAudioMeter(const std::string &streamType, bool keepPending)
    : m_keepPending(keepPending), m_offSinceMs(steadyMilliseconds())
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
        if (rate > 0 && channels > 0 && bytes > 0)
            m_audioMs += 1000.0 * bytes / (2.0 * channels * rate);
    };
    if (isPlayableLiveStreamType(streamType))
        m_decoder = makeLiveDecoder(streamType, in);
}

liveAudioMeter::~liveAudioMeter() = default;

std::size_t liveAudioMeter::junkLimit() const { return m_aac ? adtsJunkLimit : mpegJunkLimit; }

void liveAudioMeter::feed(const char *data, std::size_t count)
{
    if (count == 0)
        return;
    if (m_keepPending && !m_onAir) {
        m_pending.insert(m_pending.end(), data, data + count);
        if (m_pending.size() > pendingLimit)
            m_pending.erase(m_pending.begin(),
                            m_pending.begin() + static_cast<std::ptrdiff_t>(m_pending.size() - pendingLimit));
    }
    scanFraming(data, count);
    if (!m_decoder)
        return;
    if (m_inputStart > 0) {
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_inputStart));
        m_inputStart = 0;
    }
    m_input.insert(m_input.end(), data, data + count);
    decodeWhatIsHeld();
}

void liveAudioMeter::decodeWhatIsHeld()
{
    for (int step = 0; step < meterMaxSteps; ++step) {
        const std::size_t heldBefore = m_input.size() - m_inputStart;
        const double audioBefore = m_audioMs;
        try {
            m_decoder->djDecode();
        } catch (const std::exception &) {
            // A decoder that fails on these bytes decodes no audio from them.
            m_input.clear();
            m_inputStart = 0;
            return;
        }
        if (m_input.size() - m_inputStart == heldBefore && m_audioMs == audioBefore)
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
        if (m_aac) {
            const adtsCut cut = findAdtsFrame(p + pos, rest, true);
            if (cut.what == adtsCut::needMore)
                break;
            pos += cut.bytes;
            m_junkRun = cut.what == adtsCut::frame ? 0 : m_junkRun + cut.bytes;
            continue;
        }
        if (p[pos] == 'I' && rest < id3HeaderBytes)
            break;  // may begin a tag
        if (rest >= id3HeaderBytes) {
            const std::size_t tag = id3TagBytes(p + pos);
            if (tag > 0) {
                m_tagLeft = tag;
                continue;
            }
        }
        if (rest < static_cast<std::size_t>(mpegHeaderBytes))
            break;
        const mpegFrameHeader header = parseMpegFrameHeader(p + pos);
        if (header.valid) {
            const std::size_t frame = static_cast<std::size_t>(header.bytes);
            if (rest < frame + mpegHeaderBytes)
                break;  // the header behind it decides
            if (header.sameStream(parseMpegFrameHeader(p + pos + frame))) {
                pos += frame;
                m_junkRun = 0;
                continue;
            }
        }
        ++pos;
        ++m_junkRun;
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
    m_pending.shrink_to_fit();
}

liveAudioMeter::change liveAudioMeter::judge()
{
    const int64_t now = steadyMilliseconds();
    m_why.clear();
    const bool junk = m_junkRun >= junkLimit();
    const std::string junkWords =
        "its stream holds " + std::to_string(m_junkRun) + " bytes in a row that are no " + m_typeName + " frames";

    if (m_onAir) {
        if (junk) {
            m_why = junkWords;
            restart(now);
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
            return change::giveBack;
        }
        return change::none;
    }

    if (junk) {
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
