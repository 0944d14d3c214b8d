/*
 * Converts field lists into typed tag records and back out as a one-line text or frame-form XML.
 * Each plain record's fromStringList reads fixed positions through field(), which yields a shared
 * empty text past the end of the list. The genre list is parsed one character at a time by a
 * four-state machine. The timestamp's parse, its one-line text and its XML all walk the same
 * timestampSteps table through member pointers. Every XML form is built from element(), which
 * escapes attribute values and content, and wrap(), which nests already-built elements.
 */
#include "metadata/id3v2Types.h"

#include "foundation/textUtils.h"
#include "metadata/metadataXmlText.h"

#include <initializer_list>
#include <stdexcept>

namespace ID3V2 {

namespace {

// Lives for the whole program, so field() and toString() can hand out a reference to it for any
// missing or empty value.
const uniString::utf8 emptyText;

// The field at a position, or an empty text when the list is shorter.
const uniString::utf8 &field(const fieldList &fields, std::size_t index) {
    // The reference points into `fields` or at emptyText; the callers copy it into a record member
    // straight away.
    return index < fields.size() ? fields[index] : emptyText;
}

// Holds a reference, so an attribute is only valid for the single element() call whose initializer
// list builds it from record members.
struct attribute {
    const char *name;
    const uniString::utf8 &value;
};

// "<tag a="v" ...>content</tag>", attributes only when not empty.
uniString::utf8 element(const std::string &tag, std::initializer_list<attribute> attributes,
                        const uniString::utf8 &content) {
    uniString::utf8 out("<");
    out += tag;
    for (const attribute &a : attributes) {
        // An empty member produces no attribute at all, e.g. a picture with no MIME type gets no
        // mime="".
        if (a.value.empty())
            continue;
        out += ' ';
        out += a.name;
        out += "=\"";
        out += metadataXml::escapedText(a.value);
        out += '"';
    }
    out += '>';
    // The content is always escaped and the element always written, so an all-empty record still
    // yields "<tag></tag>" unless its toXML returns early.
    out += metadataXml::escapedText(content);
    out += "</";
    out += tag;
    out += '>';
    return out;
}

uniString::utf8 element(const std::string &tag, const uniString::utf8 &content) {
    return element(tag, {}, content);
}

// "<tag>" children "</tag>"
uniString::utf8 wrap(const std::string &tag, const uniString::utf8 &children) {
    // Children are not escaped again because they are already escaped element() output.
    return uniString::utf8("<") + tag + ">" + children + "</" + tag + ">";
}

template <class Three>
void fillThree(const fieldList &fields, Three &value) {
    // With fewer than three fields the record is left as it was, not cleared; the order language,
    // description, text matches "e l s s", where "e" yields no field.
    if (fields.size() < 3)
        return;
    value.language = fields[0];
    value.description = fields[1];
    value.text = fields[2];
}

// --- genre parser ---

enum class genreState { start, open, inCode, inText };

// Both parts empty, as after "()", stores nothing; the entry is then emptied for reuse by the next
// genre.
void storeGenre(genreEntry &entry, genreList &out) {
    if (!entry.v1.empty() || !entry.text.empty())
        out.push_back(entry);
    entry.v1.clear();
    entry.text.clear();
}

// --- timestamp parser ---

struct timestampStep {
    const char *name;        // "Year", "Month", ...
    const char *lowerName;   // "year", "month", ... for the unexpected-character text
    char separator;          // 0 for the last member
    uniString::utf8 timestamp_t::*member;
};

const timestampStep timestampSteps[] = {
    {"Year", "year", '-', &timestamp_t::year},
    {"Month", "month", '-', &timestamp_t::month},
    {"Day", "day", 'T', &timestamp_t::day},
    {"Hour", "hour", ':', &timestamp_t::hour},
    {"Minute", "minute", ':', &timestamp_t::minute},
    {"Second", "second", 0, &timestamp_t::second},
};

} // namespace

// ---------------------------------------------------------------------------
// fromStringList

void fromStringList(const fieldList &fields, textList &value) { value = fields; }

void fromStringList(const fieldList &fields, genreList &value) {
    value.clear();
    // The state is not reset between texts; after a text ends in inText the entry has already been
    // emptied, so the next text continues in inText with a blank entry.
    genreState state = genreState::start;
    genreEntry entry;
    for (const uniString::utf8 &text : fields) {
        for (const unsigned char c : text) {
            switch (state) {
            case genreState::start:
                entry.v1.clear();
                entry.text.clear();
                // Only leading blanks are skipped; blanks inside a name are kept.
                if (isSpaceASCII(c)) {
                    // stay
                } else if (c == '(') {
                    state = genreState::open;
                } else {
                    entry.text.push_back(c);
                    state = genreState::inText;
                }
                break;
            case genreState::open:
                if (c == '(') {
                    entry.text.push_back(c);  // "((" stands for a literal "("
                    state = genreState::inText;
                } else if (c == ')') {
                    // Flushes any name collected before the parentheses, e.g. "Rock()" stores {,
                    // Rock}.
                    storeGenre(entry, value);
                    state = genreState::start;
                } else {
                    // Trace "Rock(17)": "Rock" collects text, "(" opens, "1" stores {, Rock} and
                    // starts code "1", "7" extends it, ")" moves to inText, and the end of the
                    // text stores {17, }.
                    storeGenre(entry, value);
                    entry.v1.push_back(c);
                    state = genreState::inCode;
                }
                break;
            case genreState::inCode:
                if (c == ')')
                    state = genreState::inText;
                else
                    entry.v1.push_back(c);
                break;
            case genreState::inText:
                if (c == '(')
                    state = genreState::open;
                else
                    entry.text.push_back(c);
                break;
            }
        }
        // Thrown e.g. for "(17" or "Rock(", the state machine having stopped inside parentheses.
        if (state == genreState::open || state == genreState::inCode)
            throw std::runtime_error("fromStringList badly formed TCON data " + text.toStdString());
        // A text ending in start (empty, all blanks or ending in "()") has nothing pending to
        // store.
        if (state == genreState::inText)
            storeGenre(entry, value);
    }
}

void fromStringList(const fieldList &fields, userText_t &value) {
    value.description = field(fields, 0);
    value.text = field(fields, 1);
}

void fromStringList(const fieldList &fields, userUrl_t &value) {
    value.description = field(fields, 0);
    value.url = field(fields, 1);
}

void fromStringList(const fieldList &fields, comment_t &value) { fillThree(fields, value); }

void fromStringList(const fieldList &fields, unsyncLyrics_t &value) { fillThree(fields, value); }

void fromStringList(const fieldList &fields, picture_t &value) {
    value.mime = field(fields, 0);
    value.pictureType = field(fields, 1);
    value.description = field(fields, 2);
    value.data = field(fields, 3);
}

void fromStringList(const fieldList &fields, geob_t &value) {
    value.mime = field(fields, 0);
    value.filename = field(fields, 1);
    value.description = field(fields, 2);
    value.object = field(fields, 3);
}

void fromStringList(const fieldList &fields, popularimeter_t &value) {
    value.email = field(fields, 0);
    value.rating = field(fields, 1);
    value.counter = field(fields, 2);
}

void fromStringList(const fieldList &fields, priv_t &value) {
    value.owner = field(fields, 0);
    value.data = field(fields, 1);
}

void fromStringList(const fieldList &fields, ufid_t &value) {
    value.owner = field(fields, 0);
    value.identifier = field(fields, 1);
}

void fromStringList(const fieldList &fields, mcdi_t &value) { value.data = field(fields, 0); }

void fromStringList(const fieldList &fields, part_t &value) {
    if (fields.empty())
        return;
    const std::vector<uniString::utf8> pieces = tokenize<uniString::utf8>(fields[0], '/');
    if (!pieces.empty())
        value.number = pieces[0];
    if (pieces.size() > 1)
        value.total = pieces[1];
}

// Members the text does not reach keep their previous values. Trace "2004-05-06T07": "2004" then
// "-" sets year and moves to month, "05" then "-" sets month, "06" then "T" sets day, and the
// trailing "07" becomes hour after the loop.
void fromStringList(const fieldList &fields, timestamp_t &value) {
    if (fields.empty())
        return;
    const uniString::utf8 &text = fields[0];
    std::size_t step = 0;
    uniString::utf8 digits;
    for (const unsigned char c : text) {
        const timestampStep &s = timestampSteps[step];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            // The check runs on each added digit, so "12345" throws at its fifth digit.
            const std::size_t limit = (step == 0) ? 4 : 2;
            if (digits.size() > limit)
                throw std::runtime_error(std::string(s.name) + " has too many digits");
        } else if (s.separator != 0 && c == static_cast<unsigned char>(s.separator)) {
            // Runs before the empty check, so "-" at the start reports the year digit count; "No
            // digits" is only reachable for later members, e.g. "2004--".
            if (step == 0 && digits.size() != 4)
                throw std::runtime_error("Year has the wrong digit count");
            if (digits.empty())
                throw std::runtime_error(std::string("No digits for ") + s.lowerName);
            value.*(s.member) = digits;
            digits.clear();
            ++step;
        } else {
            throw std::runtime_error(std::string("Unexpected character while processing ") +
                                     s.lowerName);
        }
    }
    // A trailing separator such as "2004-" or an empty text leaves nothing to store.
    if (digits.empty())
        return;
    if (step == 0 && digits.size() != 4)
        throw std::runtime_error("Wrong digit count for year");
    value.*(timestampSteps[step].member) = digits;
}

// ---------------------------------------------------------------------------
// toString

uniString::utf8 toString(const textList &value) { return value.empty() ? emptyText : value.front(); }

// Entries with only a name are skipped, so a list holding just {, Rock} gives an empty text.
uniString::utf8 toString(const genreList &value) {
    for (const genreEntry &entry : value)
        if (!entry.v1.empty())
            return entry.v1;
    return emptyText;
}

uniString::utf8 toString(const userText_t &value) { return value.text; }
uniString::utf8 toString(const userUrl_t &value) { return value.url; }
uniString::utf8 toString(const comment_t &value) { return value.text; }
uniString::utf8 toString(const unsyncLyrics_t &value) { return value.text; }
uniString::utf8 toString(const picture_t &value) { return value.data; }
uniString::utf8 toString(const geob_t &value) { return value.object; }
uniString::utf8 toString(const popularimeter_t &value) { return value.rating; }
uniString::utf8 toString(const priv_t &value) { return value.data; }
uniString::utf8 toString(const ufid_t &value) { return value.identifier; }
uniString::utf8 toString(const mcdi_t &value) { return value.data; }
uniString::utf8 toString(const part_t &value) { return value.number; }

// Stops at the first empty member: year 2004, month 05, empty day and hour 07 give "2004-05".
uniString::utf8 toString(const timestamp_t &value) {
    uniString::utf8 out;
    for (std::size_t i = 0; i < sizeof timestampSteps / sizeof timestampSteps[0]; ++i) {
        const uniString::utf8 &member = value.*(timestampSteps[i].member);
        if (member.empty())
            break;
        if (i > 0)
            out += timestampSteps[i - 1].separator;  // the separator in front of this member
        out += member;
    }
    return out;
}

// ---------------------------------------------------------------------------
// toXML

uniString::utf8 toXML(const std::string &tag, const textList &value) {
    uniString::utf8 out;
    for (const uniString::utf8 &text : value)
        out += element(tag, text);
    return out;
}

uniString::utf8 toXML(const std::string &tag, const genreList &value) {
    uniString::utf8 out;
    for (const genreEntry &entry : value)
        out += element(tag, {{"v1", entry.v1}}, entry.text);
    return out;
}

uniString::utf8 toXML(const std::string &tag, const userText_t &value) {
    // An empty text gives no element even when the description is set.
    if (value.text.empty())
        return emptyText;
    return element(tag, {{"id", value.description}}, value.text);
}

uniString::utf8 toXML(const std::string &tag, const userUrl_t &value) {
    if (value.description.empty() && value.url.empty())
        return emptyText;
    // Unlike TXXX, a description without a URL still produces an element.
    return element(tag, {{"id", value.description}}, value.url);
}

uniString::utf8 toXML(const std::string &tag, const comment_t &value) {
    return element(tag, {{"language", value.language}, {"id", value.description}}, value.text);
}

uniString::utf8 toXML(const std::string &tag, const unsyncLyrics_t &value) {
    if (value.text.empty())
        return emptyText;
    return element(tag, {{"language", value.language}, {"id", value.description}}, value.text);
}

uniString::utf8 toXML(const std::string &tag, const picture_t &value) {
    return element(tag,
                   {{"mime", value.mime}, {"id", value.description}, {"type", value.pictureType}},
                   value.data);
}

uniString::utf8 toXML(const std::string &tag, const geob_t &value) {
    return element(tag,
                   {{"mime", value.mime}, {"id", value.description}, {"filename", value.filename}},
                   value.object);
}

uniString::utf8 toXML(const std::string &tag, const popularimeter_t &value) {
    if (value.email.empty() && value.rating.empty() && value.counter.empty())
        return emptyText;
    // Every child is written even when empty, e.g. only a rating gives
    // "<email></email><rating>255</rating><counter></counter>" inside tag.
    return wrap(tag, element("email", value.email) + element("rating", value.rating) +
                         element("counter", value.counter));
}

uniString::utf8 toXML(const std::string &tag, const priv_t &value) {
    return element(tag, {{"id", value.owner}}, value.data);
}

uniString::utf8 toXML(const std::string &tag, const ufid_t &value) {
    return element(tag, {{"id", value.owner}}, value.identifier);
}

uniString::utf8 toXML(const std::string &tag, const mcdi_t &value) { return element(tag, value.data); }

uniString::utf8 toXML(const std::string &tag, const part_t &value) {
    return element(tag, {{"total", value.total}}, value.number);
}

uniString::utf8 toXML(const std::string &tag, const timestamp_t &value) {
    if (value.year.empty())
        return emptyText;
    uniString::utf8 children;
    // Unlike toString this does not stop at a gap: year 2004 and day 06 without a month give year
    // and day children.
    for (const timestampStep &s : timestampSteps) {
        const uniString::utf8 &member = value.*(s.member);
        if (!member.empty())
            children += element(s.lowerName, member);
    }
    return wrap(tag, children);
}

} // namespace ID3V2
