#pragma once
// The tags of one song, keyed by ID3v2 frame ID.
//
// Every tag source (ID3v2/ID3v1, Vorbis comments, decoders' file
// information) fills the same container, so later code reads one vocabulary:
// "TIT2" title, "TPE1" artist, "TALB" album, "TXXX" user text, "TENC"
// encoded by, and so on. Each entry owns one polymorphic value
// (metadata::metaValue_base; the implementation is metadata::metaValue<T> in
// metadata/metaValue.h).
//
// Not thread-safe and not meant to be: a container is filled by one thread
// and threads exchange copies.

#include "foundation/uniString.h"
#include "foundation/xmlNode.h"
#include "metadata/id3v2Types.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>

class metadata {
public:
    // A tag value of any kind. Implemented once, by metaValue<T>.
    class metaValue_base {
    public:
        virtual ~metaValue_base() = default;
        // A new value of the same kind rebuilt from the kept field list.
        virtual std::unique_ptr<metaValue_base> clone() const = 0;
        // A new value of the same kind built from `fields`; throws what the
        // kind's conversion throws (a bad date or genre text).
        virtual std::unique_ptr<metaValue_base> create(const ID3V2::fieldList &fields) const = 0;
        // The frame-form element(s) under `tag`; may be empty.
        virtual uniString::utf8 toXML(const std::string &tag) const = 0;
        // "<tag>" + escaped toString() + "</tag>", never empty.
        virtual uniString::utf8 toSimpleXML(const std::string &tag) const = 0;
        // The one-line text.
        virtual uniString::utf8 toString() const = 0;
    };
    template <class T>
    class metaValue;

    // Frame ID to value, ordered byte-wise; entries of one key keep their
    // insertion order. A null value may be stored: reading operations treat
    // it as no value, copies skip it.
    typedef std::multimap<std::string, std::unique_ptr<metaValue_base>> entryMap;
    typedef entryMap::const_iterator const_iterator;

    metadata() = default;
    // Clones every non-null value of the source and adds the encoder stamp
    // under "TENC" when the copy has no "TENC" entry (see encoderStamp()).
    metadata(const metadata &source);
    // Empties this container, then copies as the copy constructor does.
    // Assigning a container to itself changes nothing.
    metadata &operator=(const metadata &source);
    metadata(metadata &&) noexcept = default;
    metadata &operator=(metadata &&) noexcept = default;
    ~metadata();

    // Deletes every value and removes every entry.
    void clear();
    // Adds one entry after any existing entries of the key; nothing is
    // replaced or checked.
    void insert(const std::string &key, std::unique_ptr<metaValue_base> value);

    // The first value of the key, or null when the key is absent.
    const metaValue_base *get(const std::string &key) const;
    // True when an entry has the key (also when its value is null).
    bool exists(const std::string &key) const;
    // toString() of the first value of the key; empty when the key is absent
    // or its first value is null.
    uniString::utf8 getText(const std::string &key) const;
    // True when no entry has the key "TIT2".
    bool titleMissing() const;

    // The track gain in dB from the first "TXXX" user-text value whose
    // description is exactly "replaygain_track_gain" or
    // "REPLAYGAIN_TRACK_GAIN": its text read as a decimal number (see
    // leadingDecimal in foundation/textUtils.h), with blanks before and
    // after it and the unit "dB" in any letter case after it ("-6.20 dB",
    // "+3", "  -6.5 db"). Any other text (a hexadecimal "0x1p3", "inf",
    // "nan", "n/a", "", "-6.5 dB louder") gives NaN: the tag is there but
    // holds no gain, so callers that apply it must check it is finite.
    // False, and `gain` untouched, when there is none.
    bool getReplayGain(double &gain) const;
    bool hasReplayGain() const;
    // The text a track gain is written into tags as: the gain rounded to two
    // decimals, then " dB" ("-6.20 dB", "3.00 dB"; a gain that rounds to
    // zero is "0.00 dB"), the form of the replay-gain convention, which
    // getReplayGain reads back as that number. Independent of the locale.
    static std::string replayGainText(double gainDb);
    // The track peak (1.0 is full scale) from the first "TXXX" user-text
    // value whose description is exactly "replaygain_track_peak" or
    // "REPLAYGAIN_TRACK_PEAK": its text read as a decimal number with blanks
    // before and after it ("0.988251", " 1.000000 "). Any other text gives
    // NaN. False, and `peak` untouched, when there is none.
    bool getReplayGainPeak(double &peak) const;

    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }

    // The value's toString / toXML / toSimpleXML; empty text for null.
    static uniString::utf8 valueToString(const metaValue_base *value);
    static uniString::utf8 valueToXML(const std::string &tag, const metaValue_base *value);
    static uniString::utf8 valueToSimpleXML(const std::string &tag, const metaValue_base *value);

    // The text stamped under "TENC" into copies:
    // "Halvern QARB/posix(linux x86) v" + the version text
    // ("Halvern QARB/win32 v" + version on the Windows build).
    static uniString::utf8 encoderStamp();

    // The title of a song without tags: the "TIT2" token that `pattern`
    // (a filename pattern, see filenameMetadata) finds in `filename`. When
    // the pattern or the name is rejected the error is logged ("Failure
    // converting filename to metadata " + message); then, and when there is
    // no title token, the bare file name is used (bareFileName).
    static uniString::utf8 titleFromFilename(const uniString::utf8 &filename,
                                             const uniString::utf8 &pattern);
    // The file name without extension (from the last "."), then cut after
    // the last "/", the last "\\" and the last ":" in this order; a name
    // that is not UTF-8 is read as Latin-1 (utf8OrLatin1ToUtf8).
    static uniString::utf8 bareFileName(const uniString::utf8 &filename);

    // --- Song metadata XML ---
    // The longest metadata document an output sends: 32 fragments of the
    // largest Zarnoph frame payload (16377 bytes) less their 6-byte headers.
    // Longer documents are neither rebuilt nor read.
    static constexpr std::size_t maxXmlBytes = 32 * (16377 - 6);
    // What reading one metadata document may build (xmlNode::bounds): a
    // song's metadata has some dozens of elements, and its text is within
    // the document.
    static constexpr xmlNode::bounds xmlBounds{4096, maxXmlBytes};

    // Song form (message class 0x3901): "<metadata>", "\t<length>0</length>",
    // "\t<song>", the elements, "\t</song>", "</metadata>", one per line
    // (eol). Frame form (0x3902): the XML declaration, "<metadata>", one
    // line per frame element, the extra XML verbatim, "</metadata>".
    // Texts from tags, tokens or parsed documents are XML-escaped.

    // Song form from tags: six lines "\t\t" + <name>, <artist>, <album>,
    // <comment>, <genre>, <year> of the first value of TIT2, TPE1, TALB,
    // COMM, TCON, TYER (a line of two TABs for a missing frame). No declaration.
    static uniString::utf8 to3901Xml(const metadata &tags);
    // Song form from a file name: one line per non-empty token of name,
    // artist, album, genre, year; on a pattern error the error is logged and
    // the bare file name is written as "<name>...</name>" without indent or
    // line end. No declaration.
    static uniString::utf8 filenameTo3901Xml(const uniString::utf8 &filename,
                                             const uniString::utf8 &pattern);
    // Reads TPE1, TALB, TIT2 of a frame-form document and writes the song
    // form with declaration: "<song>", album, artist, name lines (only those
    // not empty), "</song>". Throws std::runtime_error on malformed XML
    // and on a document past xmlBounds.
    static uniString::utf8 convert3902To3901(const uniString::utf8 &document);
    // Frame form from tags: every entry in key order except "APIC", as
    // valueToXML, empty results left out; `extraXml` before "</metadata>".
    static uniString::utf8 to3902Xml(const metadata &tags, const uniString::utf8 &extraXml);
    // Frame form from a file name: one line per token of the pattern match
    // (also empty ones); on a pattern error the error is logged and the
    // bare file name is written under "TIT2".
    static uniString::utf8 filenameTo3902Xml(const uniString::utf8 &filename,
                                             const uniString::utf8 &pattern,
                                             const uniString::utf8 &extraXml);
    // Reads /metadata/song/artist, album, name of a song-form document and
    // writes the frame form with TALB, TPE1, TIT2 lines (only those not
    // empty, indented by two TABs). Throws std::runtime_error on malformed XML
    // and on a document past xmlBounds.
    static uniString::utf8 convert3901To3902(const uniString::utf8 &document);

    // A song-form or frame-form document as a DJ's encoder sent it, made fit
    // to pass on to every output. Its bytes are read as the title server
    // reads a title: well-formed UTF-8 is kept, any other text is read as
    // Latin-1, whatever encoding the document declares (metadataText.h).
    // Numeric character references to what XML does not allow (control
    // characters other than TAB, LF and CR, surrogates, U+FFFE, U+FFFF,
    // beyond U+10FFFF) are dropped. The document is then parsed and written
    // again in UTF-8: every element in document order, one per line
    // indented by a TAB per level, with its attributes and its text, control
    // characters and bytes that are not UTF-8 removed from both
    // (cleanTitleText), escaped; the frame form with the XML declaration
    // first. Throws std::runtime_error when the text is still not XML
    // (entity declarations are refused, see xmlNode::parse), goes past
    // xmlBounds, nests elements more than 32 deep, or would be written
    // longer than maxXmlBytes less room for the other form: a rebuilt
    // document and its conversion to the other form (convert3901To3902,
    // convert3902To3901) are never longer than maxXmlBytes.
    static uniString::utf8 rebuiltXml(const std::string &sent, bool songForm);

private:
    // The one body of both copy operations (this container is empty).
    void assignFrom(const metadata &source);
    // The number in the first user-text value described as lower or upper
    // (unit: a trailing "dB" allowed); false when there is none.
    bool userTextNumber(const char *lower, const char *upper, bool unit, double &number) const;

    entryMap m_entries;
};
