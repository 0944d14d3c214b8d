#pragma once
// Log texts for fdk-aac's status codes: "fdk-aac <function>: <code name>", as
// the other codec libraries' texts name the library, the call and the reason.

#include <string>

// The version of fdk-aac this program was built with, e.g. "fdk-aac 2.0.2".
std::string fdkAacLibrary();

// A status of the encoder's calls (AACENC_ERROR) and of the decoder's
// (AAC_DECODER_ERROR); an unknown code is given in hexadecimal.
std::string fdkAacEncoderError(const char *function, int code);
std::string fdkAacDecoderError(const char *function, int code);
