#include "metadata/metadata.h"

#include "config/config.h"
#include "foundation/textUtils.h"
#include "metadata/metaValue.h"

#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

namespace {

const char *const encoderKey = "TENC";

// A gain tag's text as taggers write it: blanks, a decimal number, then
// maybe blanks and the unit "dB" in any letter case (when unit is set), then
// maybe blanks. NaN for any other text.
double numberOfTagText(const std::string &text, bool unit) {
    auto blanksFrom = [&text](std::size_t at) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        return at;
    };
    const std::size_t start = blanksFrom(0);
    double gain = 0.0;
    const std::size_t length = leadingDecimal(text.substr(start), gain);
    if (length == 0)
        return std::numeric_limits<double>::quiet_NaN();
    std::size_t at = blanksFrom(start + length);
    if (unit && at + 2 <= text.size() && toLowerASCII(static_cast<unsigned char>(text[at])) == 'd' &&
        toLowerASCII(static_cast<unsigned char>(text[at + 1])) == 'b')
        at = blanksFrom(at + 2);
    return at == text.size() ? gain : std::numeric_limits<double>::quiet_NaN();
}

} // namespace

metadata::metadata(const metadata &source) { assignFrom(source); }

metadata &metadata::operator=(const metadata &source) {
    if (this != &source) {
        clear();
        assignFrom(source);
    }
    return *this;
}

metadata::~metadata() { clear(); }

void metadata::clear() { m_entries.clear(); }

void metadata::insert(const std::string &key, std::unique_ptr<metaValue_base> value) {
    // A multimap puts a new entry after the existing entries of its key.
    m_entries.emplace(key, std::move(value));
}

void metadata::assignFrom(const metadata &source) {
    for (const auto &entry : source.m_entries)
        if (entry.second)
            insert(entry.first, entry.second->clone());
    // A null "TENC" was not copied, so such a copy gets the stamp as well.
    if (!exists(encoderKey))
        insert(encoderKey,
               std::make_unique<metaValue<ID3V2::textList>>(ID3V2::fieldList{encoderStamp()}));
}

const metadata::metaValue_base *metadata::get(const std::string &key) const {
    const auto found = m_entries.find(key);  // the first entry of the key
    return found == m_entries.end() ? nullptr : found->second.get();
}

bool metadata::exists(const std::string &key) const { return m_entries.count(key) != 0; }

uniString::utf8 metadata::getText(const std::string &key) const { return valueToString(get(key)); }

bool metadata::titleMissing() const { return !exists("TIT2"); }

bool metadata::userTextNumber(const char *lower, const char *upper, bool unit, double &number) const {
    const auto range = m_entries.equal_range("TXXX");
    for (auto it = range.first; it != range.second; ++it) {
        const auto *userText = dynamic_cast<const metaValue<ID3V2::userText_t> *>(it->second.get());
        if (userText == nullptr)
            continue;
        const uniString::utf8 &description = userText->value().description;
        if (description == lower || description == upper) {
            number = numberOfTagText(userText->value().text.toStdString(), unit);
            return true;
        }
    }
    return false;
}

bool metadata::getReplayGain(double &gain) const {
    return userTextNumber("replaygain_track_gain", "REPLAYGAIN_TRACK_GAIN", true, gain);
}

bool metadata::getReplayGainPeak(double &peak) const {
    return userTextNumber("replaygain_track_peak", "REPLAYGAIN_TRACK_PEAK", false, peak);
}

std::string metadata::replayGainText(double gainDb) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(2) << gainDb;
    std::string number = text.str();
    // No minus sign on a zero: "-0.00" would read as a cut to a reader of
    // the text.
    if (number == "-0.00")
        number = "0.00";
    return number + " dB";
}

bool metadata::hasReplayGain() const {
    double scratch = 0.0;
    return getReplayGain(scratch);
}

uniString::utf8 metadata::valueToString(const metaValue_base *value) {
    return value ? value->toString() : uniString::utf8();
}

uniString::utf8 metadata::valueToXML(const std::string &tag, const metaValue_base *value) {
    return value ? value->toXML(tag) : uniString::utf8();
}

uniString::utf8 metadata::valueToSimpleXML(const std::string &tag, const metaValue_base *value) {
    return value ? value->toSimpleXML(tag) : uniString::utf8();
}

uniString::utf8 metadata::encoderStamp() {
#ifdef _WIN32
    return uniString::utf8("Halvern QARB/win32 v") + getVersionString();
#else
    return uniString::utf8("Halvern QARB/posix(linux x86) v") + getVersionString();
#endif
}
