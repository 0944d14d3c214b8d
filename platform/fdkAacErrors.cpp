/*
 * Turns fdk-aac encoder and decoder status codes into log text of the form "fdk-aac <function>:
 * <name>". Each of the two tables pairs an enumerator's value with its spelled name, and errorText
 * searches the one it is given linearly. A code found in neither table is printed in hexadecimal.
 */
#include "platform/fdkAacErrors.h"

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>

#include <cstdio>

namespace {

struct codeName {
    int code;
    const char *name;
};

// The first entry whose value equals code wins. Otherwise the code is printed as at least four hex
// digits, so 4660 reads "error 0x1234". A negative code is printed through its unsigned form,
// which fits the 16-byte buffer.
std::string errorText(const char *function, int code, const codeName *names, size_t count)
{
    std::string text = std::string("fdk-aac ") + function + ": ";
    for (size_t i = 0; i < count; ++i)
        if (names[i].code == code) return text + names[i].name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(code));
    return text + "error " + hex;
}

// #name stringifies the enumerator, so each entry's text is exactly the name the library's header
// gives that value.
#define ORVID_CODE(name) {name, #name}

const codeName encoderCodes[] = {
    ORVID_CODE(AACENC_OK),
    ORVID_CODE(AACENC_INVALID_HANDLE),
    ORVID_CODE(AACENC_MEMORY_ERROR),
    ORVID_CODE(AACENC_UNSUPPORTED_PARAMETER),
    ORVID_CODE(AACENC_INVALID_CONFIG),
    ORVID_CODE(AACENC_INIT_ERROR),
    ORVID_CODE(AACENC_INIT_AAC_ERROR),
    ORVID_CODE(AACENC_INIT_SBR_ERROR),
    ORVID_CODE(AACENC_INIT_TP_ERROR),
    ORVID_CODE(AACENC_INIT_META_ERROR),
    ORVID_CODE(AACENC_INIT_MPS_ERROR),
    ORVID_CODE(AACENC_ENCODE_ERROR),
    ORVID_CODE(AACENC_ENCODE_EOF),
};

const codeName decoderCodes[] = {
    ORVID_CODE(AAC_DEC_OK),
    ORVID_CODE(AAC_DEC_OUT_OF_MEMORY),
    ORVID_CODE(AAC_DEC_UNKNOWN),
    ORVID_CODE(AAC_DEC_TRANSPORT_SYNC_ERROR),
    ORVID_CODE(AAC_DEC_NOT_ENOUGH_BITS),
    ORVID_CODE(AAC_DEC_INVALID_HANDLE),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_AOT),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_FORMAT),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_ER_FORMAT),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_EPCONFIG),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_MULTILAYER),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_CHANNELCONFIG),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_SAMPLINGRATE),
    ORVID_CODE(AAC_DEC_INVALID_SBR_CONFIG),
    ORVID_CODE(AAC_DEC_SET_PARAM_FAIL),
    ORVID_CODE(AAC_DEC_NEED_TO_RESTART),
    ORVID_CODE(AAC_DEC_OUTPUT_BUFFER_TOO_SMALL),
    ORVID_CODE(AAC_DEC_TRANSPORT_ERROR),
    ORVID_CODE(AAC_DEC_PARSE_ERROR),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_EXTENSION_PAYLOAD),
    ORVID_CODE(AAC_DEC_DECODE_FRAME_ERROR),
    ORVID_CODE(AAC_DEC_CRC_ERROR),
    ORVID_CODE(AAC_DEC_INVALID_CODE_BOOK),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_PREDICTION),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_CCE),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_LFE),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_GAIN_CONTROL_DATA),
    ORVID_CODE(AAC_DEC_UNSUPPORTED_SBA),
    ORVID_CODE(AAC_DEC_TNS_READ_ERROR),
    ORVID_CODE(AAC_DEC_RVLC_ERROR),
    ORVID_CODE(AAC_DEC_ANC_DATA_ERROR),
    ORVID_CODE(AAC_DEC_TOO_SMALL_ANC_BUFFER),
    ORVID_CODE(AAC_DEC_TOO_MANY_ANC_ELEMENTS),
};

#undef ORVID_CODE

} // namespace

// The version text comes from the ORVID_FDK_AAC_VERSION macro, fixed at build time.
std::string fdkAacLibrary() { return std::string("fdk-aac ") + ORVID_FDK_AAC_VERSION; }

std::string fdkAacEncoderError(const char *function, int code)
{
    // The element count is computed from the array, so adding an entry to a table needs no other
    // change.
    return errorText(function, code, encoderCodes, sizeof encoderCodes / sizeof *encoderCodes);
}

std::string fdkAacDecoderError(const char *function, int code)
{
    return errorText(function, code, decoderCodes, sizeof decoderCodes / sizeof *decoderCodes);
}
