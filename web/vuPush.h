#pragma once
// The VU image pusher for web pages, served over the admin port.
//
// The levels the decoder-encoder link measures (audio/vuLevels.h, 0 to 102
// per channel) choose the images of "/vumeterleft" and "/vumeterright": a
// "multipart/x-mixed-replace" response that sends every 100 ms the image
// "<dir>vuimage_<level>.<suffix>" of the channel's level (above the last
// image, the last). One thread and at most one client per channel. The level
// streams are web/vuMeterStream.h.
//
// A channel only writes to its socket (non-blocking, handed over by the admin
// server); a failed send ends the client.

#include <atomic>
#include <memory>

#include "foundation/socketOps.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

// The VU image pusher: a left and a right channel, each with the images read
// from the image folder and at most one client. One object, created by the
// run method during start-up and published in vuImagePusher. Thread-safe.
class VUPush {
public:
    // Loads both channels: the image folder (used unchanged, so it ends with
    // a separator), the file suffix and the images' MIME type.
    VUPush(const uniString::utf8 &imageDirectory, const uniString::utf8 &imageSuffix,
           const uniString::utf8 &imageMimeType);
    // Stops both channels, closing their clients.
    ~VUPush();
    VUPush(const VUPush &) = delete;
    VUPush &operator=(const VUPush &) = delete;

    // Stops both channels (closing their clients) and loads them again.
    void reload(const uniString::utf8 &imageDirectory, const uniString::utf8 &imageSuffix,
                const uniString::utf8 &imageMimeType);

    // Gives each channel its level; negative levels become 0.
    void setLevels(int left, int right);

    // Makes the socket the channel's client, closing the previous one.
    void attachLeft(socketOps::ownedSocket socket);
    void attachRight(socketOps::ownedSocket socket);
    // Closes both channels' clients.
    void detachAll();

    class impl;

private:
    void loadChannels(const uniString::utf8 &imageDirectory, const uniString::utf8 &imageSuffix,
                      const uniString::utf8 &imageMimeType);
    void stopChannels();
    void attach(impl *channel, socketOps::ownedSocket socket);

    ZEV_namespace::mutex m_lock;  // guards the channel pointers
    std::unique_ptr<impl> m_left;
    std::unique_ptr<impl> m_right;
};

// The process-wide VU image pusher; null while none exists. The run method
// sets it after creating the pusher and clears it before deleting it.
extern std::atomic<VUPush *> vuImagePusher;
