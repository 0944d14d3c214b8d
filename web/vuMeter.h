#pragma once
// VU-meter levels of the programme.
//
// The levels the decoder-encoder link measures (audio/vuLevels.h) reach the
// VU image pusher (when the run created one) and the VU level streams served
// over the admin port through the listener the application installs.

#include <atomic>
#include <cstdint>

#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

// The VU level streams ("/vu.bin"). The levels are process-wide; every running
// stream sends the latest ones.
class vuMeterStream {
public:
    // Hands the levels to every running stream; right is -1 for a mono
    // programme (its packets then carry the left level only).
    static void setLevels(int left, int right);
};

// The VU image pusher ("/vumeterleft", "/vumeterright"). One object, created
// by the run method during start-up and published in vuImagePusher.
class VUPush {
public:
    // The image folder (used unchanged, so it ends with a separator), the
    // image file suffix and the images' MIME type. The channels that show the
    // images come with the image streams.
    VUPush(const uniString::utf8 &imageDirectory, const uniString::utf8 &imageSuffix,
           const uniString::utf8 &imageMimeType);
    VUPush(const VUPush &) = delete;
    VUPush &operator=(const VUPush &) = delete;

    // Gives each channel its level; negative levels become 0. Thread-safe.
    void setLevels(int left, int right);

private:
    ZEV_namespace::mutex m_lock;  // guards the fields below
    uniString::utf8 m_imageDirectory;
    uniString::utf8 m_imageSuffix;
    uniString::utf8 m_imageMimeType;
    int m_left = 0;
    int m_right = 0;
};

// The process-wide VU image pusher; null while none exists. The run method
// sets it after creating the pusher and clears it before deleting it.
extern std::atomic<VUPush *> vuImagePusher;
