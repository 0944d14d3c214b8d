#include "audio/decoders/decogg.h"
#include "audio/decoders/unknownLength.h"

#include "audio/carriedRates.h"

#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "metadata/codecErrorText.h"
#include "metadata/metadata.h"
#include "metadata/vorbisComments.h"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <stdexcept>

namespace {

// vorbisfile's I/O on the decoder's FILE. There is no close callback: the
// decoder closes the FILE itself.
size_t readCallback(void *target, size_t size, size_t count, void *source) {
    std::FILE *file = static_cast<std::FILE *>(source);
    return file ? std::fread(target, size, count, file) : 0;
}

int seekCallback(void *source, ogg_int64_t offset, int whence) {
    std::FILE *file = static_cast<std::FILE *>(source);
    return file ? ::fseeko(file, static_cast<off_t>(offset), whence) : -1;
}

long tellCallback(void *source) {
    std::FILE *file = static_cast<std::FILE *>(source);
    const off_t position = file ? ::ftello(file) : -1;
    return position >= 0 && position <= LONG_MAX ? static_cast<long>(position) : -1;
}

// vorbisfile reports positions as long. Where that is 32 bits, a file whose
// positions do not all fit is read as an unseekable stream (no length), never
// with truncated positions.
bool positionsFitLong(std::FILE *file) {
    struct stat st;
    return !file || ::fstat(::fileno(file), &st) != 0 || st.st_size <= LONG_MAX;
}

// The format checks of one logical stream.
void checkFormat(const vorbis_info &info) {
    if (info.channels < 1 || info.channels > 2)
        throw std::runtime_error("Bad OGG channel count (" + toString(info.channels) + ")");
    if (!rateCarried(info.rate))
        throw std::runtime_error("Bad OGG sample rate (" + toString(static_cast<long long>(info.rate)) +
                                 "): the " + rateRefusalText(info.rate));
}

bool hostIsBigEndian() {
    const uint16_t probe = 1;
    return *reinterpret_cast<const uint8_t *>(&probe) == 0;
}

} // namespace

decogg::decogg() : abstractDecoder("OGG"), m_file(std::make_unique<OggVorbis_File>()), m_block(blockSize) {}

decogg::~decogg() { close(); }

void decogg::close() {
    if (m_opened) {
        ov_clear(m_file.get());
        m_opened = false;
    }
}

void decogg::fileInfo(const uniString::utf8 &path, filePtr stream, metadata &tags, int64_t &size,
                      double &seconds) {
    close();
    m_stream = std::move(stream);  // vorbisfile has let go of the previous file
    std::FILE *const file = m_stream.get();
    m_pending = 0;
    m_currentBitstream = -10;
    m_path = path;
    m_damageReported = false;
    // An Ogg stream begins at the start of the file; a duplicated descriptor
    // may share its position with a stream that has moved on.
    if (file)
        std::fseek(file, 0, SEEK_SET);
    const ov_callbacks callbacks = positionsFitLong(file)
                                       ? ov_callbacks{&readCallback, &seekCallback, nullptr, &tellCallback}
                                       : ov_callbacks{&readCallback, nullptr, nullptr, nullptr};
    const int result = ov_open_callbacks(file, m_file.get(), nullptr, 0, callbacks);
    if (result != 0)
        throw std::runtime_error(oggErrorText(result));
    m_opened = true;

    const long streams = ov_streams(m_file.get());
    for (long i = 0; i < streams; ++i) {
        const vorbis_info *info = ov_info(m_file.get(), static_cast<int>(i));
        if (info)
            checkFormat(*info);
    }

    vorbisCommentConverter converter;
    const bool haveComments = OGG_readComments(converter, ov_comment(m_file.get(), -1), tags);
    converter.finish(tags);
    if (!haveComments)
        tags.clear();

    const double total = ov_time_total(m_file.get(), -1);
    if (total == OV_EINVAL) {
        seconds = 0.0;
        warnUnknownLength("[OGG DECODE]", path);
    } else {
        seconds = total;
    }
    const ogg_int64_t samples = ov_pcm_total(m_file.get(), -1);
    size = samples > 0 ? static_cast<int64_t>(samples) : 0;
}

int decogg::readBlock() {
    // vorbisfile reports a gap in the pages (one lost or damaged: its CRC
    // fails and it is dropped) or a page of a stream the file does not hold,
    // and reads on from the next page at the next call. Each such answer
    // uses up the data it complains about, so the loop moves through the
    // file; the bound ends an input that gives nothing but these answers.
    int damagedInARow = 0;
    for (;;) {
        const long got = ov_read(m_file.get(), m_block.data(), blockSize, hostIsBigEndian() ? 1 : 0, 2, 1,
                                 &m_currentBitstream);
        if (got >= 0)
            return static_cast<int>(got);
        const int code = static_cast<int>(got);
        if ((code != OV_HOLE && code != OV_EBADLINK) || ++damagedInARow > maxDamagedInARow)
            throw std::runtime_error("OGG read error: " + oggErrorText(code));
        reportDamage(code);
    }
}

void decogg::reportDamage(int code) {
    // Named once per file, not at every play of it.
    if (m_damageReported)
        return;
    m_damageReported = true;
    if (firstWarningForFile("damaged", m_path))
        logWarning("[OGG DECODE] Damaged data in " + ZEV_logger::cleanLogText(m_path.toStdString()) + " (" +
                   oggErrorText(code) + "): the damaged part is skipped");
}

decoderOpenResult decogg::open(filePtr file, const uniString::utf8 &path, metadata &tags,
                               decoderOutputFunction sink) {
    m_sink = std::move(sink);
    decoderOpenResult result;
    fileInfo(path, std::move(file), tags, result.size, result.seconds);
    m_pending = readBlock();
    return result;
}

bool decogg::diskDecode() {
    if (!m_opened)
        return false;
    if (m_pending == 0) {
        m_pending = readBlock();
        if (m_pending == 0)
            return false;
    }
    const vorbis_info *info = ov_info(m_file.get(), m_currentBitstream);
    if (!info)
        throw std::runtime_error("Could not get OGG Vorbis stream info");
    checkFormat(*info);
    m_channels = info->channels;
    m_rate = static_cast<int>(info->rate);
    const int bytes = m_pending;
    m_pending = 0;
    if (m_sink)
        m_sink(m_rate, m_channels, reinterpret_cast<const int16_t *>(m_block.data()), bytes);
    return true;
}
