#pragma once
// The one implementation of metadata::metaValue_base: a typed tag value
// (one of the ID3V2 records) together with the field list it was built from.
//
// T is one of ID3V2::textList, genreList, userText_t, userUrl_t, comment_t,
// unsyncLyrics_t, picture_t, geob_t, popularimeter_t, priv_t, ufid_t,
// mcdi_t, part_t, timestamp_t. The conversions are ID3V2::fromStringList,
// toString and toXML (metadata/id3v2Types.h).
//
// A value never changes after it is built, so it may be read from several
// threads at once (the prototypes of the frame value table are).

#include "metadata/id3v2Types.h"
#include "metadata/metadata.h"
#include "metadata/metadataXmlText.h"

#include <memory>
#include <string>

template <class T>
class metadata::metaValue : public metadata::metaValue_base {
public:
    // Empty value and field list (the prototypes of the frame value table).
    metaValue() = default;
    // Keeps `fields` and fills the value from it; throws what the kind's
    // conversion throws, and then no value exists.
    explicit metaValue(const ID3V2::fieldList &fields) : m_fields(fields) {
        ID3V2::fromStringList(m_fields, m_value);
    }

    std::unique_ptr<metaValue_base> clone() const override {
        return std::make_unique<metaValue<T>>(m_fields);
    }
    std::unique_ptr<metaValue_base> create(const ID3V2::fieldList &fields) const override {
        return std::make_unique<metaValue<T>>(fields);
    }
    uniString::utf8 toXML(const std::string &tag) const override { return ID3V2::toXML(tag, m_value); }
    uniString::utf8 toSimpleXML(const std::string &tag) const override {
        return metadataXml::element(tag, toString());
    }
    uniString::utf8 toString() const override { return ID3V2::toString(m_value); }

    const T &value() const { return m_value; }
    const ID3V2::fieldList &fields() const { return m_fields; }

private:
    T m_value{};
    ID3V2::fieldList m_fields;
};
