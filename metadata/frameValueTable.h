#pragma once
// Which kind of tag value each ID3v2 frame ID holds, and making that value
// from a field list.
//
// The table is built before main runs and never changed, so any thread may
// use it.

#include "metadata/id3v2Types.h"
#include "metadata/metadata.h"

#include <map>
#include <memory>
#include <string>

// Frame ID to a prototype value of its kind (empty, never stored in a
// container). Fifteen rows: TCON genre list, COMM comment, WXXX user URL,
// TXXX user text, POPM popularimeter, USLT lyrics, APIC picture, MCDI CD
// identifier, UFID unique identifier, TRCK and TPOS part, GEOB object,
// PRIV private data, TDRC and TDOR timestamp. Every other frame ID holds a
// text list.
typedef std::map<std::string, std::unique_ptr<const metadata::metaValue_base>> frameValueMap;
const frameValueMap &frameValueTable();

// A new value of the kind the table gives the frame ID (a text list for IDs
// not in it), built from `fields`. Conversion errors (a bad date or genre
// text) propagate as std::runtime_error and no value is made.
std::unique_ptr<metadata::metaValue_base> makeFrameValue(const std::string &frameId,
                                                         const ID3V2::fieldList &fields);
