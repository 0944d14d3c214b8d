#pragma once
// VU meters for web pages, served over the admin port.
//
// The levels the decoder-encoder link measures (audio/vuLevels.h, 0 to 102
// per channel) reach two kinds of never-ending HTTP response:
//
//   - level streams ("/vu.bin", vuMeterStream): after the head
//     "HTTP/1.1 200 OK\r\nContent-Type: misc/rz-vu\r\n\r\n", one packet per
//     period: 0xA5, the left level, the right level; a negative level adds no
//     byte (mono gives 0xA5 L), and with both negative nothing is sent. One
//     thread per client, at most maxStreams at once.
//   - image streams ("/vumeterleft", "/vumeterright", VUPush): a
//     "multipart/x-mixed-replace" response that sends every 100 ms the image
//     "<dir>vuimage_<level>.<suffix>" of the channel's level (above the last
//     image, the last). One thread and at most one client per channel.
//
// Streams only write to their sockets (non-blocking, handed over by the admin
// server); a failed send ends the client.

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/socketOps.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

// The level streams. Process-wide: every running stream sends the latest
// levels. Thread-safe.
class vuMeterStream {
public:
    // The most streams served at once; the next request gets "503 Service
    // Unavailable" and is closed.
    static constexpr std::size_t maxStreams = 32;
    // The period a request asks for is clamped to this range (ms).
    static constexpr int minPeriodMs = 10;
    static constexpr int maxPeriodMs = 60000;

    // The period in milliseconds clamped to minPeriodMs..maxPeriodMs.
    static int clampedPeriod(int periodMs);

    // Frees the streams that have ended, then serves the socket with one
    // packet every periodMs, or closes it while the streams are disabled. An
    // empty owner is ignored.
    static void start(int periodMs, socketOps::ownedSocket socket);
    // Lets start() serve clients again (after stopAll).
    static void enable();
    // Hands the levels to every running stream; right is -1 for a mono
    // programme. Levels start at -1 (no packet before the first update).
    static void setLevels(int left, int right);
    // Disables the streams, stops every stream, joins each thread once and
    // frees it (closing its socket).
    static void stopAll();
    // Streams not yet freed (running or ended and waiting to be joined).
    static std::size_t streamCount();

    class impl;
};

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
