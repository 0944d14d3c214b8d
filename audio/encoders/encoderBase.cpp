/*
 * Registers an encoder with the process-wide decoderEncoderLink when asked and takes it out again
 * at most once. A missing link throws std::logic_error when registering or attaching, but leaving
 * simply skips it.
 */
#include "audio/encoders/encoderBase.h"

#include "audio/decoderEncoderLink.h"

#include <stdexcept>

namespace {

decoderEncoderLink &requireLink(const char *operation)
{
    decoderEncoderLink *link = decoderEncoderLink::instance();
    if (!link) throw std::logic_error(std::string(operation) + " no decoder-encoder link exists");
    return *link;
}

} // namespace

encoderBase::encoderBase(bool registerWithLink, int32_t sampleRate, int32_t channels)
{
    if (registerWithLink) {
        requireLink("registerEncoder").registerEncoder(this, sampleRate, channels);
        // Set only after registerEncoder returned, so a throwing registration leaves nothing to
        // undo.
        m_registered = true;
    }
}

encoderBase::~encoderBase() { unregisterFromLink(); }

void encoderBase::attachOutputRing(encoderOutputBuffer &ring)
{
    if (m_registered) requireLink("attachOutput").attachOutput(this, ring);
}

void encoderBase::unregisterFromLink() noexcept
{
    // The exchange lets only the first of the thread's and the destructor's calls reach the link.
    if (!m_registered.exchange(false)) return;
    try {
        if (decoderEncoderLink *link = decoderEncoderLink::instance())
            link->unregisterEncoder(this);
    } catch (...) {
        // The slot is gone already; nothing is left to release.
    }
}
