/*
 * Decodes an MP3 byte stream to signed 16-bit PCM with mpg123 in feed mode. fill appends the
 * caller's bytes to a queue bounded by inputQueueCapacity. decode reads PCM from the library and,
 * whenever the library needs more input, moves the next chunk of the queue into it. impl tracks
 * the format the library decodes to now separately from the format of the PCM last handed out,
 * which is what getStreamInfo reports. open must come first; reset restarts the feed on the same
 * handle, and close releases it.
 */
#include "platform/mp3DecoderKit.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace mp3DecoderKit {

namespace {

// Bytes handed to the library per feed call; small enough that the library's
// own buffer stays short, large enough to hold several frames.
constexpr size_t feedChunk = 16384;

void initLibraryOnce()
{
    static std::once_flag once;
    // mpg123_init runs once per process, however many decoders are opened and from whichever
    // threads.
    std::call_once(once, [] { mpg123_init(); });
}

std::string mpg123Error(const char *function, mpg123_handle *h, int code)
{
    std::string text = std::string("mpg123 ") + function + ": ";
    // MPG123_ERR means the handle holds the detail, so mpg123_strerror reads it. Other codes, and
    // any call made with no handle (such as a failed mpg123_new), get the fixed text for the code.
    if (h != nullptr && code == MPG123_ERR)
        text += mpg123_strerror(h);
    else
        text += mpg123_plain_strerror(code);
    return text;
}

struct mpg123Deleter {
    void operator()(mpg123_handle *h) const { mpg123_delete(h); }
};

} // namespace

struct decoder::impl {
    std::unique_ptr<mpg123_handle, mpg123Deleter> handle;
    // Bytes queued in front of the library: queue[queueStart..] are pending.
    std::vector<uint8_t> queue;
    size_t queueStart = 0;
    bool inputEnded = false;
    // Format the library decodes to now, and the format of the PCM last
    // handed out (what getStreamInfo reports).
    streamInfo current;
    bool haveCurrent = false;
    streamInfo delivered;
    bool haveDelivered = false;
    std::string lastError;

    size_t queued() const { return queue.size() - queueStart; }

    void clearState()
    {
        queue.clear();
        queueStart = 0;
        inputEnded = false;
        haveCurrent = false;
        haveDelivered = false;
        current = streamInfo();
        delivered = streamInfo();
    }

    status fail(const char *function, int code)
    {
        lastError = mpg123Error(function, handle.get(), code);
        return errorFailed;
    }

    // Moves the next chunk of the queue into the library.
    status feedOneChunk()
    {
        // Feeds at most feedChunk bytes at a time: 40000 queued bytes go in as 16384, 16384 and
        // 7232 over three NEED_MORE rounds.
        const size_t n = std::min(feedChunk, queued());
        const int rc = mpg123_feed(handle.get(), queue.data() + queueStart, n);
        if (rc != MPG123_OK)
            return fail("mpg123_feed", rc);
        queueStart += n;
        // Once everything is fed, the queue is emptied outright, so fill has nothing to compact.
        if (queueStart == queue.size()) {
            queue.clear();
            queueStart = 0;
        }
        return ok;
    }

    void readFormat()
    {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        // If the library cannot report a format, current and haveCurrent stay as they were.
        if (mpg123_getformat(handle.get(), &rate, &channels, &encoding) == MPG123_OK) {
            current.sampleRate = static_cast<int32_t>(rate);
            current.channels = channels;
            haveCurrent = true;
        }
    }

    void readBitrate()
    {
        mpg123_frameinfo2 info{};
        // mpg123 gives the frame's bit rate in kbit/s, so it is multiplied by 1000.
        if (mpg123_info2(handle.get(), &info) == MPG123_OK)
            current.bitrate = info.bitrate * 1000;
    }
};

decoder::decoder() : m_impl(std::make_unique<impl>()) {}

decoder::~decoder()
{
    // m_impl is null in a moved-from decoder, which then has nothing to close.
    if (m_impl)
        close();
}

decoder::decoder(decoder &&) noexcept = default;
decoder &decoder::operator=(decoder &&) noexcept = default;

bool decoder::isOpen() const { return m_impl && m_impl->handle != nullptr; }

const std::string &decoder::lastError() const { return m_impl->lastError; }

status decoder::open()
{
    // Any previous handle is closed first, so reopening always starts from an empty queue and no
    // stream info.
    close();
    initLibraryOnce();
    int err = MPG123_OK;
    // owner deletes the handle on every early return until the handle is moved into m_impl.
    std::unique_ptr<mpg123_handle, mpg123Deleter> owner(mpg123_new(nullptr, &err));
    mpg123_handle *h = owner.get();
    if (h == nullptr) {
        m_impl->lastError = mpg123Error("mpg123_new", nullptr, err);
        return errorFailed;
    }
    // Quiet (the library would print to the console) and always signed
    // 16-bit output at the stream's own rate and channel count.
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // A limit of -1 lets mpg123 search without limit for the next frame after damaged data.
    mpg123_param(h, MPG123_RESYNC_LIMIT, -1, 0.0);
    // All formats are cleared, then every rate mpg123 supports is re-enabled for mono and stereo
    // with signed 16-bit samples only. Output is therefore always two bytes per sample.
    mpg123_format_none(h);
    const long *rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i)
        mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    const int rc = mpg123_open_feed(h);
    if (rc != MPG123_OK) {
        m_impl->lastError = mpg123Error("mpg123_open_feed", h, rc);
        return errorFailed;
    }
    m_impl->handle = std::move(owner);
    m_impl->clearState();
    return ok;
}

void decoder::close()
{
    if (m_impl->handle != nullptr) {
        mpg123_close(m_impl->handle.get());
        m_impl->handle.reset();
    }
    m_impl->clearState();
}

status decoder::freeInputSpace(int32_t &bytes) const
{
    if (!isOpen())
        return errorNotOpen;
    // The pending (not yet fed) bytes are counted, matching what fill can accept once it has
    // compacted the queue.
    bytes = inputQueueCapacity - static_cast<int32_t>(m_impl->queued());
    return ok;
}

status decoder::fill(const uint8_t *data, int32_t count, int32_t &used)
{
    used = 0;
    if (!isOpen())
        return errorNotOpen;
    if (count < 0 || (count > 0 && data == nullptr))
        return errorBadArgument;
    // Compact before appending so the queue never grows past its capacity.
    if (m_impl->queueStart > 0) {
        m_impl->queue.erase(m_impl->queue.begin(),
                            m_impl->queue.begin() + static_cast<std::ptrdiff_t>(m_impl->queueStart));
        m_impl->queueStart = 0;
    }
    const int32_t space = inputQueueCapacity - static_cast<int32_t>(m_impl->queue.size());
    // Example: with room for 5536 more bytes, a count of 10000 takes 5536. used tells the caller
    // to offer the remainder later.
    const int32_t take = std::min(count, space);
    m_impl->queue.insert(m_impl->queue.end(), data, data + take);
    used = take;
    return ok;
}

status decoder::setInputEof()
{
    if (!isOpen())
        return errorNotOpen;
    m_impl->inputEnded = true;
    return ok;
}

status decoder::decode(uint8_t *pcm, int32_t size, int32_t &produced)
{
    produced = 0;
    if (!isOpen())
        return errorNotOpen;
    if (size < 0 || (size > 0 && pcm == nullptr))
        return errorBadArgument;
    impl &d = *m_impl;
    // Four bytes is one stereo sample frame and two mono ones, so requests
    // of that granularity never split a frame.
    const size_t capacity = static_cast<size_t>(size) & ~static_cast<size_t>(3);
    size_t total = 0;
    while (total < capacity) {
        size_t done = 0;
        const int rc = mpg123_read(d.handle.get(), pcm + total, capacity - total, &done);
        // delivered changes only on the first output or when the format changes. The bit rate is
        // refreshed on every read so it follows the latest frame.
        if (done > 0) {
            if (!d.haveDelivered || d.delivered.sampleRate != d.current.sampleRate ||
                d.delivered.channels != d.current.channels) {
                d.delivered = d.current;
                d.haveDelivered = true;
            }
            d.readBitrate();
            d.delivered.bitrate = d.current.bitrate;
            total += done;
        }
        if (rc == MPG123_OK) {
            if (done == 0)
                break;  // nothing moved: never spin
            continue;
        }
        if (rc == MPG123_NEW_FORMAT) {
            // If nothing has been handed out yet, the loop carries on, and the first bytes read
            // set delivered to the new format.
            d.readFormat();
            // One call never mixes two formats: hand out what is there first.
            if (total > 0 && (d.current.sampleRate != d.delivered.sampleRate ||
                              d.current.channels != d.delivered.channels))
                break;
            continue;
        }
        if (rc == MPG123_NEED_MORE) {
            // With no queued bytes left, the call returns what it has, which may be nothing.
            // Feeding one chunk per request keeps the library's buffer short.
            if (d.queued() == 0)
                break;
            const status s = d.feedOneChunk();
            if (failed(s))
                return s;
            continue;
        }
        // The library has reached the end of the stream, so the call ends with whatever was read.
        if (rc == MPG123_DONE)
            break;
        if (total > 0)
            break;  // report the failure with the next call
        // The failure is reported only when this call has produced nothing; lastError gets the
        // library's text.
        return d.fail("mpg123_read", rc);
    }
    produced = static_cast<int32_t>(total);
    return ok;
}

status decoder::getStreamInfo(streamInfo &info) const
{
    if (!isOpen())
        return errorNotOpen;
    if (!m_impl->haveDelivered)
        return errorNoStreamInfo;
    info = m_impl->delivered;
    return ok;
}

status decoder::reset()
{
    if (!isOpen())
        return errorNotOpen;
    // Closing and reopening the feed on the same handle drops the bytes the library holds. The
    // format settings made in open stay on the handle, so they are not repeated here.
    mpg123_close(m_impl->handle.get());
    m_impl->clearState();
    const int rc = mpg123_open_feed(m_impl->handle.get());
    if (rc != MPG123_OK)
        return m_impl->fail("mpg123_open_feed", rc);
    return ok;
}

} // namespace mp3DecoderKit
