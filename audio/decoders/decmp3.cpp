#include "audio/decoders/decmp3.h"

#include "foundation/logger.h"
#include "audio/decoders/frameHeaders.h"
#include "audio/decoders/unknownLength.h"
#include "config/config.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "metadata/id3Parser.h"
#include "metadata/metadata.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

using mp3DecoderKit::failed;

namespace {

// Throws text followed by the library's own message for the failure.
[[noreturn]] void kitFailure(const mp3DecoderKit::decoder &kit, const std::string &text)
{
    throw std::runtime_error(withLibraryText(text, kit.lastError()));
}

} // namespace

decmp3::decmp3() : decmp3(djLiveInput(), relayLiveInput()) {}

decmp3::decmp3(liveInput dj, liveInput relay)
    : abstractDecoder("mp3"), m_name("[MP3 DECODE] " + std::to_string(std::rand())),
      m_feed(new uint8_t[feedBufferSize]), m_pcm(new uint8_t[pcmBufferSize]), m_dj(std::move(dj)),
      m_relay(std::move(relay))
{
    if (failed(m_kit.open()))
        kitFailure(m_kit, "Error opening mp3 decoder instance");
}

decmp3::~decmp3() = default;

void decmp3::fileInfo(const uniString::utf8 &path, filePtr stream, metadata &tags, int64_t &size,
                      double &seconds)
{
    m_path = path;
    m_file.reset();
    m_windowCount = 0;
    m_windowPosition = 0;
    m_audioLeft = 0;
    m_inputEnded = true;

    std::FILE *const file = stream.get();
    int64_t fileLength = 0;
    if (fseeko(file, 0, SEEK_END) == 0)
        fileLength = static_cast<int64_t>(ftello(file));
    if (fileLength < 0)
        fileLength = 0;

    int32_t tagLength = 0;
    int32_t tagPosition = 0;
    if (!ID3Parser().readTag(path, file, tagLength, tagPosition, tags)) {
        tagLength = 0;
        tagPosition = 0;
        tags.clear();
    }
    // A tag longer than the file (a damaged header) leaves no audio at all.
    const int64_t tagBytes = std::min<int64_t>(std::max<int32_t>(tagLength, 0), fileLength);
    fseeko(file, tagPosition != 0 ? 0 : static_cast<off_t>(tagBytes), SEEK_SET);
    const int64_t audioBytes = fileLength - tagBytes;
    size = audioBytes;

    // Every later read asks for no more than the audio left, so a window as
    // large as the audio serves a short file (a jingle, a station ID).
    const size_t first = static_cast<size_t>(std::min<int64_t>(fileBufferSize, audioBytes));
    m_fileBuffer.assign(first, 0);
    m_windowCount = std::fread(m_fileBuffer.data(), 1, first, file);
    m_audioLeft = audioBytes - static_cast<int64_t>(m_windowCount);
    if (m_windowCount < first)
        m_audioLeft = 0;  // the file is shorter than it said: stop at what came

    const audioHeaderInfo header = mpegAudioHeaderInfo(m_fileBuffer.data(), m_windowCount);
    if (!header.valid || header.bitrate <= 0)
        warnUnknownLength(m_name, path);
    else
        seconds = static_cast<double>(audioBytes) * 8.0 / header.bitrate;

    // A decoder may be given a second file: start the kit afresh.
    m_kit.reset();
    m_windowPosition = 0;
    m_file = std::move(stream);
    m_inputEnded = false;
}

decoderOpenResult decmp3::open(filePtr file, const uniString::utf8 &path, metadata &tags,
                               decoderOutputFunction sink)
{
    m_sink = std::move(sink);
    decoderOpenResult result;
    fileInfo(path, std::move(file), tags, result.size, result.seconds);
    return result;
}

size_t decmp3::copyFromFile(size_t want)
{
    size_t copied = 0;
    while (copied < want) {
        if (m_windowPosition >= m_windowCount) {
            if (m_audioLeft <= 0 || m_file == nullptr)
                break;
            const size_t ask = static_cast<size_t>(std::min<int64_t>(fileBufferSize, m_audioLeft));
            m_windowCount = std::fread(m_fileBuffer.data(), 1, ask, m_file.get());
            m_windowPosition = 0;
            // A read that falls short means the file shrank or failed: what
            // came is played, nothing more is waited for.
            m_audioLeft = m_windowCount < ask ? 0 : m_audioLeft - static_cast<int64_t>(m_windowCount);
            if (m_windowCount == 0)
                break;
        }
        const size_t n = std::min(want - copied, m_windowCount - m_windowPosition);
        std::copy_n(m_fileBuffer.data() + m_windowPosition, n, m_feed.get() + copied);
        m_windowPosition += n;
        copied += n;
    }
    return copied;
}

bool decmp3::diskDecode()
{
    int32_t space = 0;
    if (failed(m_kit.freeInputSpace(space)))
        kitFailure(m_kit, "Error getting free input space in mp3 decoder");
    const size_t want = std::min(static_cast<size_t>(std::max(space, 0)), feedBufferSize);
    const size_t copied = copyFromFile(want);

    const bool signalEnd = copied < want && !m_inputEnded;
    m_inputEnded = m_inputEnded || copied < want;

    if (copied > 0) {
        int32_t used = 0;
        if (failed(m_kit.fill(m_feed.get(), static_cast<int32_t>(copied), used)))
            kitFailure(m_kit, "Error calling mp3decFill()");
        if (used != static_cast<int32_t>(copied))
            throw std::runtime_error("Unexpected result in mp3decFill. amt_used (" +
                                     std::to_string(used) + " != amt_loaded(" +
                                     std::to_string(copied) + ")  mp3FeedAmt=" +
                                     std::to_string(space));
    }
    if (signalEnd && failed(m_kit.setInputEof()))
        kitFailure(m_kit, "Error calling mp3decSetInputEof()");

    int32_t produced = 0;
    if (failed(m_kit.decode(m_pcm.get(), static_cast<int32_t>(pcmBufferSize), produced)))
        kitFailure(m_kit, "Error calling mp3decDecode()");
    if (produced == 0)
        return !m_inputEnded;

    if (gConfig.mp3decdebug())
        logDebug(m_name + " decoded bytes=" + std::to_string(produced));

    mp3DecoderKit::streamInfo info;
    if (failed(m_kit.getStreamInfo(info)))
        kitFailure(m_kit, "diskDecodeError getting decoded stream information");
    if (m_sink)
        m_sink(info.sampleRate, info.channels, reinterpret_cast<const int16_t *>(m_pcm.get()),
               produced);
    return true;
}

size_t decmp3::fillFrom(const liveInput &in)
{
    int32_t space = 0;
    if (failed(m_kit.freeInputSpace(space)))
        kitFailure(m_kit, "Error getting free input space in feed mp3 decoder");
    // Room for the bytes the tag filter may hold back from the last read too.
    const size_t room = static_cast<size_t>(std::max(space, 0));
    const size_t n = std::min({room > liveTagFilter::mostHeld ? room - liveTagFilter::mostHeld : 0, in.stored(),
                               feedBufferSize});
    if (n == 0)
        return 0;
    const size_t r = in.read(m_feed.get(), n);
    // The kit never sees a tag: the library would hold all of it.
    m_tags.pass(m_feed.get(), r, m_untagged);
    int32_t used = 0;
    if (failed(m_kit.fill(m_untagged.data(), static_cast<int32_t>(m_untagged.size()), used)))
        kitFailure(m_kit, "Error calling mp3decFill() in feed decoder");
    if (used != static_cast<int32_t>(m_untagged.size()))
        throw std::runtime_error("Unexpected result in live mp3decFill. amt_used (" + std::to_string(used) +
                                 " != amt(" + std::to_string(m_untagged.size()) + ")  mp3FeedAmt=" +
                                 std::to_string(space));
    return r;
}

int32_t decmp3::deliverTo(const liveInput &in)
{
    int32_t produced = 0;
    if (failed(m_kit.decode(m_pcm.get(), static_cast<int32_t>(pcmBufferSize), produced)))
        kitFailure(m_kit, "Error calling mp3decDecode()");
    if (produced == 0)
        return 0;
    mp3DecoderKit::streamInfo info;
    if (failed(m_kit.getStreamInfo(info)))
        kitFailure(m_kit, "feedDecodeError getting live decoded stream information");
    in.sink(info.sampleRate, info.channels, reinterpret_cast<const int16_t *>(m_pcm.get()), produced);
    return produced;
}

void decmp3::feedDecode(liveInput &in)
{
    if (fillFrom(in) == 0)
        in.waitForMore();
    deliverTo(in);
}

bool decmp3::feedFinalize(liveInput &in)
{
    // What the input held when the source left is fed as it would have
    // been on the air, then the kit gives what it holds, a block a call.
    // Each call that goes on has used input or given audio, so it ends.
    const size_t fed = fillFrom(m_drain.input(in));
    const int32_t produced = deliverTo(in);
    return fed > 0 || produced > 0;
}

void decmp3::djDecode()
{
    requireLiveInput(m_dj, "djDecode", "DJ");
    feedDecode(m_dj);
}

bool decmp3::djFinalize()
{
    requireLiveInput(m_dj, "djFinalize", "DJ");
    return feedFinalize(m_dj);
}

void decmp3::relayDecode()
{
    requireLiveInput(m_relay, "relayDecode", "relay");
    feedDecode(m_relay);
}

bool decmp3::relayFinalize()
{
    requireLiveInput(m_relay, "relayFinalize", "relay");
    return feedFinalize(m_relay);
}
