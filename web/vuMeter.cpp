#include "web/vuMeter.h"

std::atomic<VUPush *> vuImagePusher{nullptr};

namespace {

// Guards the enabled flag and the set of running level streams.
ZEV_namespace::mutex streamsLock;

} // namespace

void vuMeterStream::setLevels(int left, int right) {
    scopedLock<ZEV_namespace::mutex> guard(streamsLock);
    // No level stream is served yet, so there is nobody to hand them to.
    (void)left;
    (void)right;
}

VUPush::VUPush(const uniString::utf8 &imageDirectory, const uniString::utf8 &imageSuffix,
               const uniString::utf8 &imageMimeType)
    : m_imageDirectory(imageDirectory), m_imageSuffix(imageSuffix), m_imageMimeType(imageMimeType) {}

void VUPush::setLevels(int left, int right) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    m_left = left < 0 ? 0 : left;
    m_right = right < 0 ? 0 : right;
}
