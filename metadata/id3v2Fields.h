#pragma once
// ID3v2 frame data: the frame-field decoder, the field format of each frame
// ID and the 32-bit integer codings of tag and frame headers.
//
// All functions are free of shared state and may run on any thread.

#include "metadata/id3v2Types.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ID3V2 {

// Turns the data bytes of one frame (everything after the frame header and
// its extra bytes) into a field list under a format text of one-letter codes,
// usually separated by blanks:
//   e  the next byte becomes the text encoding (0 Latin-1, 1 UTF-16 starting
//      little-endian, 2 UTF-16 starting big-endian, 3 UTF-8); no field
//   u  a Latin-1 string
//   s  a string in the current encoding; another encoding value throws
//      std::runtime_error "unknown encoding <n>"
//   l  a three-character language code (empty unless all three bytes are
//      "0" to "z"); fewer than three bytes left throws "not enough data"
//   c  one byte as its unsigned decimal text
//   y  all remaining bytes as one unsigned big-endian number (decimal text)
//   b  all remaining bytes as Base64 text
//   +  repeat the code letter in front of it for as long as bytes remain
// Strings run up to their terminator (a zero byte, or a zero unit for
// UTF-16) or over all remaining bytes. A UTF-16 byte-order mark anywhere
// switches the byte order and is dropped; surrogate pairs are joined.
// Decoding stops when the bytes or the format run out; trailing empty fields
// are removed. Every read is bounded by the bytes remaining, so no input can
// make it read past `length` bytes. Throws std::runtime_error or
// uniString::badUnicodeData (malformed UTF-8 or UTF-16).
fieldList decodeFrameFields(const std::uint8_t *data, std::size_t length, const std::string &format);

// The field format the tag reader uses for a frame ID:
//   PRIV "u b", PCNT "y", GEOB "e u s s b", UFID "u b", POPM "u c y",
//   IPLS "e s+", WXXX "e s u", WFED "e s+", COMM and USLT "e l s s",
//   APIC "e u c s b", MCDI "b", TXXX "e s s", other T... "e s",
//   other W... "u+".
// Any other frame ID throws std::runtime_error "not supported".
std::string frameFieldFormat(const std::string &frameId);

// Four bytes, most significant first.
std::uint32_t readBE32(const std::uint8_t *bytes);
// (b0 << 21) | (b1 << 14) | (b2 << 7) | b3, bytes not masked: the 28-bit
// syncsafe value for well-formed input. Tag size and version 4 extended
// header size.
std::uint32_t readSyncsafe32(const std::uint8_t *bytes);
// A version 4 frame size: the readBE32 value with bits 7, 15, 23 and 31
// dropped and the 7-bit groups closed up (00 00 01 7F gives 255).
std::uint32_t syncsafeFrameSize(std::uint32_t beValue);
void writeBE32(std::uint32_t value, std::uint8_t *bytes);
// Seven bits per byte; bits above the 28th are lost.
void writeSyncsafe32(std::uint32_t value, std::uint8_t *bytes);

} // namespace ID3V2
