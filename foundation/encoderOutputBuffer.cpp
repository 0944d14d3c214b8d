/*
 * Wraps a circular buffer of the given capacity and keeps a bitrate beside it, read and set under
 * its own lock.
 */
#include "foundation/encoderOutputBuffer.h"

encoderOutputBuffer::encoderOutputBuffer(uint32_t capacity) : circularBuffer(capacity) {}

double encoderOutputBuffer::bitrate() const {
    scopedLock<ZEV_namespace::mutex> sl(m_bitrateLock);
    return m_bitrate;
}

void encoderOutputBuffer::setBitrate(double bitsPerSecond) {
    scopedLock<ZEV_namespace::mutex> sl(m_bitrateLock);
    m_bitrate = bitsPerSecond;
}
