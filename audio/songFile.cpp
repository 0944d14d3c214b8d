#include "audio/songFile.h"

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/decoderFactory.h"
#include "foundation/descriptorOwner.h"
#include "foundation/fileUtils.h"
#include "foundation/textUtils.h"

#include <stdexcept>
#include <unistd.h>

namespace {

// The private stream of one load, until the decoder takes it. A duplicate
// shares its file position with the caller's descriptor, so that position is
// put back once the decoder is done (it goes before this object): the
// caller's stream goes on reading where it was.
class privateStream {
public:
    privateStream() = default;
    ~privateStream() {
        m_stream.reset();
        m_descriptor.reset();
        if (m_callerOffset >= 0)
            ::lseek(m_callerDescriptor, m_callerOffset, SEEK_SET);
    }
    privateStream(const privateStream &) = delete;
    privateStream &operator=(const privateStream &) = delete;

    void duplicate(std::FILE *file, const uniString::utf8 &path) {
        // Close-on-exec, so a command started by another thread at this
        // moment never inherits it.
        const int caller = ::fileno(file);
        m_descriptor.reset(caller < 0 ? -1 : duplicateDescriptor(caller));
        if (!m_descriptor)
            throw std::runtime_error("load dup() failed for file " + path.toStdString());
        m_callerDescriptor = caller;
        m_callerOffset = ::lseek(caller, 0, SEEK_CUR);  // -1 for a pipe: nothing to put back
        m_stream.reset(::fdopen(m_descriptor.get(), "rb"));
        if (!m_stream)
            throw std::runtime_error("load fdopen() failed for file " + path.toStdString());
        m_descriptor.release(); // the stream closes it from now on
    }
    void open(const uniString::utf8 &path) {
        m_stream = openAudioFile(path, fileAccess::read, "could not open file");
    }
    // The stream, for the decoder that closes it from now on.
    filePtr take() { return std::move(m_stream); }

private:
    filePtr m_stream;
    ownedFd m_descriptor;  // the duplicate until m_stream owns it
    int m_callerDescriptor = -1;
    off_t m_callerOffset = -1;  // the caller's file position before the load
};

} // namespace

void songFile::load(std::FILE *file) {
    if (loaded)
        return;

    privateStream stream;
    if (file)
        stream.duplicate(file, path);
    else
        stream.open(path);

    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(fileExtension(path));
    if (!decoder)
        throw std::runtime_error("There is no decoder registered for " + path.toStdString());

    ::metadata tags;
    int64_t fileSize = 0;
    double seconds = 0.0;
    decoder->fileInfo(path, stream.take(), tags, fileSize, seconds);
    decoder.reset();  // closes the stream

    metadata = tags;
    size = fileSize;
    length = seconds;
    loaded = true;
}

void songFile::clear() {
    metadata.clear();
    loaded = false;
    size = 0;
    length = 0.0;
    path.clear();
}
