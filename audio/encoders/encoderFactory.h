#pragma once
// Makes the encoder of an endpoint from its encoder settings: "mp3" or
// "mpeg" gives the MP3 encoder, "aac" or "aacp" the AAC encoder (compared
// byte for byte, so "MP3" is unknown).

#include "audio/encoders/encoderBase.h"
#include "config/endpointInfo.h"

#include <memory>
#include <string>

class encoderFactory {
public:
    // A plain encoder, not registered with the link and without a thread,
    // for callers that drive it with demand_process; null for an unknown
    // type. Codec failures come later, from setup().
    static std::unique_ptr<encoderBase> make(const encoderInfo &info);

    // A threaded encoder, registered with the process's decoderEncoderLink
    // and not yet started; null for an unknown type. The link's registration
    // errors leave as exceptions. The owner sets the stop flag and joins
    // before deleting it.
    static std::unique_ptr<abstractEncoder> makeThreaded(const encoderInfo &info);

    // Why the codec refuses the settings (its sample rate, channels or bit
    // rate), as one text naming them; empty when it takes them or the type
    // is unknown. Opens and closes a plain encoder to find out, so a setting
    // that cannot work is refused at start, not discovered while streaming.
    static std::string settingsRefusal(const encoderInfo &info);
};
