#pragma once
// A message an encoder kit hands back to its caller while opening: the kits
// do not log themselves, so the encoder that owns one logs these lines with
// its own prefix.

#include <string>
#include <vector>

struct encoderKitNote {
    enum class kind { info, warning };
    kind level = kind::info;
    std::string text;
};

using encoderKitNotes = std::vector<encoderKitNote>;
