/*
 * Compiles a file-name pattern into a list of element objects and matches a name against it from
 * the right end. compile() makes fixed-text, year, digit-run, tag-or-wildcard and optional-group
 * elements. match() walks them last to first with a cursor that starts at the end of the name. It
 * asks each element for a piece ending exactly at the cursor, trims elements that cannot end
 * themselves where their left neighbour ends, then moves the cursor to the piece's left edge.
 * Elements hold captured text until emitTokens(), so each match first resets them.
 */
#include "metadata/filenameMetadata.h"

#include "foundation/textUtils.h"

#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

typedef uniString::utf32 codes;

// A stretch of the name: code points [left, right). Searches walk leftwards
// from a cursor, so "nearer" means a larger position.
struct piece {
    std::size_t left;
    std::size_t right;
};
typedef std::optional<piece> searchResult;

bool isDigit(std::uint32_t c) { return c >= '0' && c <= '9'; }

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

} // namespace

// One element of a compiled pattern.
class filenameMetadata::impl {
public:
    class parseState {
    public:
        virtual ~parseState() = default;
        // The element's piece when searched leftwards from `cursor`, never
        // reaching left of `start`. The base gives everything in between.
        virtual searchResult findMatch(const codes &text, std::size_t cursor, std::size_t start) {
            (void)text;
            // With the cursor at or left of start the element gets nothing, so an element using
            // this search always takes at least one code point. For example, cursor 5 and start 0
            // give [0,5).
            if (cursor <= start)
                return std::nullopt;
            return piece{start, cursor};
        }
        virtual void capture(const codes &text, const piece &p) { (void)text, (void)p; }
        virtual void emitTokens(tokenMap &tokens) const { (void)tokens; }
        virtual uniString::utf8 describe() const = 0;
        virtual void reset() {}
        virtual bool isOptional() const { return false; }
        // Whether the element finds its own piece, so that no look at the
        // element to its left is needed to end it.
        virtual bool isSelfDelimiting() const { return false; }
    };
    // Owns elements in pattern order; an optional group keeps its children in its own list of this
    // type.
    typedef std::list<std::unique_ptr<parseState>> stateList;

    class parseState_fixed;
    class parseState_year;
    class parseState_digits;
    class parseState_stringSymbol;
    class parseState_optional;

    void compile(const uniString::utf8 &patternText);
    void match(const uniString::utf8 &filename);

    codes m_pattern;
    codes m_text;
    // Replaced only when a match consumes the whole name; a failed parse leaves it as it was.
    tokenMap m_tokens;
    stateList m_states;

private:
    uniString::utf8 describeThrough(const std::vector<parseState *> &order, std::size_t last) const;
    // The unmatched part of the name, left of the cursor, as UTF-8 for error messages.
    uniString::utf8 textBefore(std::size_t cursor) const { return codes(m_text.substr(0, cursor)).toUtf8(); }
};

namespace {
typedef filenameMetadata::impl::parseState parseState;
}

class filenameMetadata::impl::parseState_fixed : public parseState {
public:
    explicit parseState_fixed(const codes &literal) : m_literal(literal) {}
    searchResult findMatch(const codes &text, std::size_t cursor, std::size_t start) override {
        const std::size_t length = m_literal.size();
        // Fails when the literal is empty or longer than the space between start and cursor.
        // Testing cursor < start first keeps the unsigned subtraction from wrapping.
        if (length == 0 || cursor < start || cursor - start < length)
            return std::nullopt;
        // Tries each start position from the rightmost downwards, so the nearest occurrence wins.
        // For example, " - " in "A - B - C" from cursor 9 is found at [5,8), not [1,4).
        for (std::size_t pos = cursor - length;; --pos) {
            if (text.compare(pos, length, m_literal) == 0)
                return piece{pos, pos + length};
            if (pos == start)
                return std::nullopt;
        }
    }
    uniString::utf8 describe() const override { return m_literal.toUtf8(); }
    bool isSelfDelimiting() const override { return true; }

private:
    codes m_literal;
};

class filenameMetadata::impl::parseState_year : public parseState {
public:
    // The four digits in a row nearest the cursor.
    searchResult findMatch(const codes &text, std::size_t cursor, std::size_t start) override {
        std::size_t run = 0;
        // Counts consecutive digits right to left. On the fourth, i - 1 is the leftmost of them,
        // so the piece is [i-1, i+3). In "Song 1999" the digits at 8, 7, 6 and 5 give [5,9). In a
        // longer run such as "12345", the rightmost four are taken.
        for (std::size_t i = cursor; i > start; --i) {
            if (!isDigit(text[i - 1])) {
                run = 0;
                continue;
            }
            if (++run == 4)
                return piece{i - 1, i + 3};
        }
        return std::nullopt;
    }
    void capture(const codes &text, const piece &p) override { m_value = text.substr(p.left, p.right - p.left); }
    void emitTokens(tokenMap &tokens) const override {
        // The value is empty after reset() unless a match captured digits, so a skipped optional
        // year adds no TYER token.
        if (!m_value.empty())
            tokens[uniString::utf8("TYER")] = m_value.toUtf8();
    }
    uniString::utf8 describe() const override { return "%YEAR"; }
    void reset() override { m_value.clear(); }
    bool isSelfDelimiting() const override { return true; }

private:
    codes m_value;
};

class filenameMetadata::impl::parseState_digits : public parseState {
public:
    // The nearest run of digits, whole.
    searchResult findMatch(const codes &text, std::size_t cursor, std::size_t start) override {
        // First skips non-digits leftwards to the nearest digit, then extends over the whole run.
        // In "Track 07 x" from cursor 10 this gives [6,8). The piece may end left of the cursor;
        // match() and the optional group both test its right edge.
        std::size_t right = cursor;
        while (right > start && !isDigit(text[right - 1]))
            --right;
        if (right == start)
            return std::nullopt;
        std::size_t left = right;
        while (left > start && isDigit(text[left - 1]))
            --left;
        return piece{left, right};
    }
    uniString::utf8 describe() const override { return "%#"; }
};

class filenameMetadata::impl::parseState_stringSymbol : public parseState {
public:
    // An empty key makes the wildcard "*".
    explicit parseState_stringSymbol(const char *key) : m_key(key) {}
    // The wildcard keeps nothing. A tag element keeps the piece without surrounding white space,
    // so " Song " stores "Song".
    void capture(const codes &text, const piece &p) override {
        if (!m_key.empty())
            m_value = stripWhitespace(codes(text.substr(p.left, p.right - p.left)));
    }
    void emitTokens(tokenMap &tokens) const override {
        // A value that strips to nothing is not stored, so its key stays absent rather than empty.
        if (!m_key.empty() && !m_value.empty())
            tokens[m_key] = m_value.toUtf8();
    }
    uniString::utf8 describe() const override { return m_key.empty() ? uniString::utf8("*") : "%" + m_key; }
    void reset() override { m_value.clear(); }

private:
    uniString::utf8 m_key;
    codes m_value;
};

class filenameMetadata::impl::parseState_optional : public parseState {
public:
    stateList &children() { return m_children; }

    // The children in sequence, the last one first: it may lie anywhere left
    // of the cursor, every further one must end exactly where the one after
    // it begins. A child that is found but not adjacent restarts the
    // sequence one code point further left.
    searchResult findMatch(const codes &text, std::size_t cursor, std::size_t start) override {
        // An empty group, from "[]" in the pattern, never matches, so match() always skips it.
        if (m_children.empty())
            return std::nullopt;
        const std::vector<parseState *> order = reversedChildren();
        // Each pass searches the rightmost child from one code point further left, down to start +
        // 1. reset() clears what a failed pass captured.
        for (std::size_t sequenceStart = cursor; sequenceStart > start; --sequenceStart) {
            reset();
            std::size_t position = sequenceStart;
            std::size_t rightEnd = 0;
            bool adjacent = true;
            for (std::size_t k = 0; k < order.size(); ++k) {
                // No room left, or a child found nowhere, ends the whole search with no retry from
                // a further-left start.
                if (position <= start) {
                    reset();
                    return std::nullopt;
                }
                searchResult found = order[k]->findMatch(text, position, start);
                if (!found) {
                    reset();
                    return std::nullopt;
                }
                // The first child fixes the group's right edge. Every later child must end exactly
                // where the previous one began; otherwise the pass is abandoned and restarted
                // further left.
                if (k == 0) {
                    rightEnd = found->right;
                } else if (found->right != position) {
                    adjacent = false;
                    break;
                }
                // Captures happen during the search, so on success the children already hold their
                // values.
                cutAtNext(text, order, k, position, start, *found);
                order[k]->capture(text, *found);
                position = found->left;
            }
            // For example, "[ - %N]" on "A - B" from cursor 5: %N first gets [0,5), which is cut
            // to [4,5) where " - " ends. " - " is then found at [1,4), ending at 4, so the group's
            // piece is [1,5).
            if (adjacent)
                return piece{position, rightEnd};
        }
        reset();
        return std::nullopt;
    }
    // Searching from p.right with p.left as the limit repeats the child captures within the
    // group's own piece.
    void capture(const codes &text, const piece &p) override { findMatch(text, p.right, p.left); }
    void emitTokens(tokenMap &tokens) const override {
        for (const auto &child : m_children)
            child->emitTokens(tokens);
    }
    uniString::utf8 describe() const override {
        uniString::utf8 out("[");
        for (const auto &child : m_children)
            out += child->describe();
        out += "]";
        return out;
    }
    void reset() override {
        for (const auto &child : m_children)
            child->reset();
    }
    bool isOptional() const override { return true; }
    // The group is self-delimiting only when every child is, so a group holding a tag element is
    // trimmed by match().
    bool isSelfDelimiting() const override {
        for (const auto &child : m_children)
            if (!child->isSelfDelimiting())
                return false;
        return true;
    }

private:
    std::vector<parseState *> reversedChildren() const {
        std::vector<parseState *> order;
        for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
            order.push_back(it->get());
        return order;
    }

    // A child that cannot end its own piece gives up what the next child
    // (to its left), searched from the same position, claims. Self-delimiting
    // children keep their exact piece.
    static void cutAtNext(const codes &text, const std::vector<parseState *> &order, std::size_t k,
                          std::size_t position, std::size_t start, piece &found) {
        // No cut for the leftmost child, for a self-delimiting child, or for a piece already one
        // code point long.
        if (k + 1 >= order.size() || order[k]->isSelfDelimiting() || found.right - found.left <= 1)
            return;
        const searchResult next = order[k + 1]->findMatch(text, position, start);
        // Cuts only when the next child's piece ends inside this one; a next child found wholly to
        // the left leaves the piece as it is.
        if (next && next->right > found.left && next->right <= found.right)
            found.left = next->right;
    }

    stateList m_children;
};

// ---------------------------------------------------------------------------

void filenameMetadata::impl::compile(const uniString::utf8 &patternText) {
    m_states.clear();
    m_pattern = codes::fromUtf8(patternText);

    codes literal;
    std::unique_ptr<parseState_optional> open;
    // New elements go to the top level, or to the open group's children between '[' and ']'.
    stateList *target = &m_states;
    // Flushes pending literal text as one fixed element before any other element or bracket, so
    // neighbouring characters form one element. '%%' joins its surroundings: "a%%b" gives the
    // single element "a%b".
    auto closeLiteral = [&] {
        if (!literal.empty())
            target->push_back(std::make_unique<parseState_fixed>(literal));
        literal.clear();
    };

    for (std::size_t i = 0; i < m_pattern.size(); ++i) {
        const std::uint32_t c = m_pattern[i];
        if (c == '%') {
            if (++i >= m_pattern.size())
                fail("Bad pattern. Trailing %");
            const std::uint32_t symbol = m_pattern[i];
            switch (symbol) {
            case '%': literal.push_back('%'); break;
            case '#': closeLiteral(); target->push_back(std::make_unique<parseState_digits>()); break;
            case 'A': closeLiteral(); target->push_back(std::make_unique<parseState_stringSymbol>("TALB")); break;
            case 'G': closeLiteral(); target->push_back(std::make_unique<parseState_stringSymbol>("TCON")); break;
            case 'N': closeLiteral(); target->push_back(std::make_unique<parseState_stringSymbol>("TIT2")); break;
            case 'R': closeLiteral(); target->push_back(std::make_unique<parseState_stringSymbol>("TPE1")); break;
            case 'Y': closeLiteral(); target->push_back(std::make_unique<parseState_year>()); break;
            default:
                // Symbols from '0' to 'z' are shown as the character and others by decimal code
                // point. "%x" gives "Unknown symbol %x"; a tab gives "Unknown symbol %9".
                if (symbol >= '0' && symbol <= 'z')
                    fail(std::string("Unknown symbol %") + static_cast<char>(symbol));
                fail("Unknown symbol %" + std::to_string(symbol));
            }
        } else if (c == '*') {
            closeLiteral();
            target->push_back(std::make_unique<parseState_stringSymbol>(""));
        } else if (c == '[') {
            closeLiteral();
            if (open)
                fail("Optional sequences cannot be nested in pattern");
            open = std::make_unique<parseState_optional>();
            target = &open->children();
        } else if (c == ']') {
            closeLiteral();
            if (!open)
                fail("Unmatched ']' in pattern");
            // A finished group always goes to the top level, which is why a '[' while a group is
            // open is refused.
            m_states.push_back(std::move(open));
            target = &m_states;
        } else {
            literal.push_back(c);
        }
    }
    if (open)
        fail("Unterminated optional sequence in pattern");
    // Literal text after the last element becomes the final element, so "%N.mp3" requires the name
    // to end in ".mp3".
    closeLiteral();
}

uniString::utf8 filenameMetadata::impl::describeThrough(const std::vector<parseState *> &order,
                                                        std::size_t last) const {
    uniString::utf8 out;
    for (std::size_t i = 0; i <= last; ++i)
        out += order[i]->describe();
    return out;
}

void filenameMetadata::impl::match(const uniString::utf8 &filename) {
    // The name becomes code points first, so cursors and pieces count characters, not bytes.
    m_text = codes::fromUtf8(utf8OrLatin1ToUtf8(filename.toStdString()));
    std::vector<parseState *> order;
    // Resetting clears values captured by an earlier parse, which emitTokens() would otherwise
    // output again.
    for (const auto &state : m_states) {
        state->reset();
        order.push_back(state.get());
    }
    // Marks optional elements given up while trimming the element to their right; nextOf() then
    // never visits them.
    std::vector<bool> dropped(order.size(), false);
    // The state to the left of `index` that still takes part, or -1.
    auto nextOf = [&](std::ptrdiff_t index) {
        do
            --index;
        while (index >= 0 && dropped[static_cast<std::size_t>(index)]);
        return index;
    };

    std::size_t cursor = m_text.size();
    std::ptrdiff_t current = nextOf(static_cast<std::ptrdiff_t>(order.size()));
    for (;;) {
        // Success needs the cursor at the start of the name. Tokens are then emitted in pattern
        // order, so a repeated key keeps the value of its last element.
        if (current < 0) {
            if (cursor != 0)
                fail("Data extends beyond pattern (" + textBefore(cursor).toStdString() + ")");
            m_tokens.clear();
            for (parseState *state : order)
                state->emitTokens(m_tokens);
            return;
        }
        parseState &state = *order[static_cast<std::size_t>(current)];
        // The pattern text up to and including this element, used in error messages.
        const std::string described = describeThrough(order, static_cast<std::size_t>(current)).toStdString();
        // Any element still to be matched when the name is used up fails the parse, an optional
        // one included.
        if (cursor == 0)
            fail("Premature end of data (" + described + ")");

        searchResult found = state.findMatch(m_text, cursor, 0);
        if (!found) {
            // An optional element that is not found is skipped, and the same cursor passes to the
            // element on its left.
            if (state.isOptional()) {
                current = nextOf(current);
                continue;
            }
            fail("Parse error, symbol not found (" + described + ") (" + textBefore(cursor).toStdString() + ")");
        }
        // No text may lie unclaimed between elements. For example, %# in "07 x" from cursor 4
        // finds [0,2) and fails here.
        if (found->right != cursor)
            fail("Parse error, data skipped to find symbol (" + described + ") (" +
                 textBefore(cursor).toStdString() + ")");

        if (!state.isSelfDelimiting()) {
            // End this piece where the element to its left begins.
            for (std::ptrdiff_t next = nextOf(current); next >= 0; next = nextOf(next)) {
                parseState &following = *order[static_cast<std::size_t>(next)];
                searchResult candidate = following.findMatch(m_text, cursor, 0);
                // A neighbour that could also end at the cursor, and cannot delimit itself, is
                // searched again one code point left. So for "%R%N" on "AB", %N gets [1,2) and %R
                // gets [0,1).
                if (candidate && candidate->right == cursor && !following.isSelfDelimiting())
                    candidate = following.findMatch(m_text, cursor - 1, 0);
                if (candidate) {
                    if (candidate->right > found->left)
                        found->left = candidate->right;
                    break;
                }
                // A missing optional neighbour is dropped and the next one to the left is tried. A
                // missing required neighbour stops the search and leaves the piece as first found.
                if (!following.isOptional())
                    break;
                dropped[static_cast<std::size_t>(next)] = true;
            }
        }

        state.capture(m_text, *found);
        cursor = found->left;
        current = nextOf(current);
    }
}

// ---------------------------------------------------------------------------

namespace {

void requireImpl(const std::unique_ptr<filenameMetadata::impl> &impl, const char *operation) {
    // Only a moved-from object has no impl; the operation's name goes into the logic_error text.
    if (!impl)
        throw std::logic_error(std::string(operation) + " internal impl object is null");
}

} // namespace

filenameMetadata::filenameMetadata() : m_impl(std::make_unique<impl>()) {}
filenameMetadata::~filenameMetadata() = default;
filenameMetadata::filenameMetadata(filenameMetadata &&) noexcept = default;
filenameMetadata &filenameMetadata::operator=(filenameMetadata &&) noexcept = default;

void filenameMetadata::setPattern(const uniString::utf8 &pattern) {
    requireImpl(m_impl, "setPattern");
    m_impl->compile(pattern);
}

void filenameMetadata::parse(const uniString::utf8 &filename) {
    requireImpl(m_impl, "parse");
    m_impl->match(filename);
}

const filenameMetadata::tokenMap &filenameMetadata::getTokens() const {
    requireImpl(m_impl, "getTokens");
    return m_impl->m_tokens;
}

uniString::utf8 filenameMetadata::operator[](const uniString::utf8 &key) {
    requireImpl(m_impl, "operator[]");
    // std::map's operator[] inserts an empty value for an absent key, so this lookup can add to
    // the token map.
    return m_impl->m_tokens[key];
}
