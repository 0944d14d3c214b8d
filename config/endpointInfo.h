#pragma once
// The records built from the endpoint options: one configured output stream,
// what it asks of its encoder and where it sends the result.
//
// Plain values: construction, copy and assignment copy every field. The
// defaults below are those of the options each field is read from, so a
// record filled from a fresh configuration and a default-constructed one
// agree. config::getEndpoint fills a record from instance i of the endpoint
// options, config::setEndpoint stores one back (config/config.h).

#include <cstdint>

#include "config/optionValue.h"
#include "foundation/uniString.h"

// The encoder settings of one endpoint (endpoint options encoder, bitrate,
// samplerate, channels, mp3quality, mp3mode).
struct encoderInfo {
    uniString::utf8 type = "aacp";  // "mp3", "mpeg", "aac" or "aacp", byte for byte
    int32_t bitrate = 96000;        // bits per second
    int32_t samplerate = 44100;     // Hz
    int32_t channels = 2;
    int32_t quality = 0;            // mp3quality
    int32_t mode = 0;               // mp3mode
};

// The server side of one endpoint (endpoint options outprotocol, serverip,
// serverport, password, streamid, zarnuserid, zarnradiometadata,
// zarnnewmetadata). Values are carried as stored: a protocol outside 1-3 is
// the consumer's to judge.
struct networkInfo {
    outProtocol protocol = outProtocol::ranzel1;
    uniString::utf8 ip;
    // The 16-bit serverport as the port number 0-65535: a configured 40000
    // (or -25536) reads as 40000; storing it back keeps its low 16 bits.
    int32_t port = 8000;
    uniString::utf8 password;       // a secret: never logged or listed
    int32_t streamid = 1;
    uniString::utf8 userid;         // zarnuserid
    bool radiometadata = false;     // zarnradiometadata is not 0
    bool newmetadata = true;        // zarnnewmetadata is not 0
};

// One output stream. Its name is the endpointname option, or "endpoint"
// followed by the instance number when that is empty.
struct endpointInfo {
    uniString::utf8 name;
    encoderInfo encoder;
    networkInfo network;
};
