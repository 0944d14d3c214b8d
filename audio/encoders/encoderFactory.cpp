/*
 * Maps an endpoint's encoder type text to the MP3 or AAC encoder and builds it in one of two
 * forms. The plain form passes registerWithLink false, so it needs no link; the threaded form is
 * wrapped in specific_encoder. Both makers and the settings check go through kindOf, so they agree
 * on which texts are known. The check builds a plain encoder only to call setup() on it.
 */
#include "audio/encoders/encoderFactory.h"

#include "audio/encoders/aacenc.h"
#include "audio/encoders/mp3enc.h"
#include "audio/encoders/specificEncoder.h"

#include <exception>

namespace {

enum class encoderKind { none, mp3, aac };

encoderKind kindOf(const uniString::utf8 &type)
{
    const std::string t = type.toStdString();
    if (t == "mp3" || t == "mpeg") return encoderKind::mp3;
    if (t == "aac" || t == "aacp") return encoderKind::aac;
    return encoderKind::none;
}

} // namespace

std::unique_ptr<encoderBase> encoderFactory::make(const encoderInfo &info)
{
    switch (kindOf(info.type)) {
    case encoderKind::mp3:
        return std::make_unique<mp3enc>(false, info.samplerate, info.channels, info.bitrate,
                                        info.quality, info.mode);
    case encoderKind::aac:
        return std::make_unique<aacenc>(false, info.samplerate, info.channels, info.bitrate);
    case encoderKind::none: break;
    }
    return nullptr;
}

std::unique_ptr<abstractEncoder> encoderFactory::makeThreaded(const encoderInfo &info)
{
    switch (kindOf(info.type)) {
    case encoderKind::mp3:
        return std::make_unique<specific_encoder<mp3enc>>(info.samplerate, info.channels,
                                                          info.bitrate, info.quality, info.mode);
    case encoderKind::aac:
        return std::make_unique<specific_encoder<aacenc>>(info.samplerate, info.channels,
                                                          info.bitrate);
    case encoderKind::none: break;
    }
    return nullptr;
}

std::string encoderFactory::settingsRefusal(const encoderInfo &info)
{
    // The probe is a plain encoder, so checking settings never touches the link.
    std::unique_ptr<encoderBase> probe = make(info);
    if (!probe) return std::string();
    try {
        probe->setup();
    } catch (const std::exception &e) {
        return "the " + info.type.toStdString() + " encoder refuses samplerate " + std::to_string(info.samplerate) +
               ", channels " + std::to_string(info.channels) + ", bitrate " + std::to_string(info.bitrate) + " (" +
               e.what() + ")";
    }
    return std::string();
}
