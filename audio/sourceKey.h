#pragma once
// The name of a programme source: the playlist, one DJ, sound-card capture,
// the relay, or no source at all.
//
// The source and endpoint manager keeps per-source metadata in ordered maps
// under these keys and answers which source should play now with one; the
// decode thread compares keys to pick the loop it runs. A plain value:
// copied freely, never shared between threads except by copying.

#include "foundation/uniString.h"

#include <cstdint>

// Stored as a signed 32-bit integer; the order of the values is the order of
// the keys.
enum class sourceType : int32_t {
    playlist = 0,  // files on disk
    dj = 1,
    capture = 2,   // sound card
    relay = 3,
    none = 4,
};

struct sourceKey {
    sourceType type = sourceType::none;
    // The DJ's login name for a DJ key; empty for every other type.
    uniString::utf8 name;

    // The none key.
    sourceKey() = default;

    static sourceKey playlist() { return sourceKey(sourceType::playlist, uniString::utf8()); }
    static sourceKey dj(const uniString::utf8 &djName) { return sourceKey(sourceType::dj, djName); }
    static sourceKey capture() { return sourceKey(sourceType::capture, uniString::utf8()); }
    static sourceKey relay() { return sourceKey(sourceType::relay, uniString::utf8()); }
    static sourceKey none() { return sourceKey(); }

    // Equal types and byte-for-byte equal names.
    bool operator==(const sourceKey &other) const;
    bool operator!=(const sourceKey &other) const { return !(*this == other); }
    // By type first (playlist < DJ < capture < relay < none), then by name
    // as unsigned bytes, a name that is a prefix of the other first.
    bool operator<(const sourceKey &other) const;

private:
    sourceKey(sourceType t, const uniString::utf8 &n) : type(t), name(n) {}
};
