// Cross-checks of the text conversions against independent tools: python3's
// codecs for UTF-8 and UTF-16, coreutils base64, and xmllint for XML
// well-formedness and text content.

#include "foundation/textUtils.h"
#include "foundation/uniString.h"
#include "foundation/xmlNode.h"

#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using uniString::badUnicodeData;
using uniString::utf32;
using uniString::utf8;

namespace {

std::string toHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Writes code points as unpadded lowercase hex separated by single spaces, matching Python's '%x'
// % ord(c) joined with spaces. For example, {0x61, 0xe9} gives "61 e9", and an empty text gives
// "".
std::string hexOfPoints(const utf32 &points) {
    std::ostringstream out;
    for (std::size_t i = 0; i < points.size(); ++i)
        out << (i ? " " : "") << std::hex << points[i];
    return out.str();
}

// Each printed line, even an empty one, becomes one element, which keeps answers aligned with
// inputs. The final newline adds no extra element.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Runs a python3 script over a file of hex lines and returns its output lines.
std::vector<std::string> runPython(const testsupport::TempDir &dir, const std::string &script,
                                   const std::vector<std::string> &hexLines) {
    std::string input;
    for (const std::string &h : hexLines)
        input += h + "\n";
    const std::string inputPath = dir.write("input.txt", input);
    const std::string scriptPath = dir.write("check.py", script);
    // The paths are single-quoted for the shell. A non-zero exit is only recorded, so the caller's
    // size assertion still reports how many lines came back.
    const testsupport::CommandResult r = testsupport::runCommand("python3 '" + scriptPath + "' '" + inputPath + "'");
    EXPECT_EQ(r.exitCode, 0);
    return lines(r.output);
}

// Valid UTF-8 texts with some damage, so both the accepted and the rejected
// paths are compared.
std::vector<std::string> sampleUtf8Texts() {
    // The fixed seed makes the samples the same on every run, so a failure repeats. The pieces mix
    // complete sequences with truncated and stray bytes.
    std::mt19937 gen(424242);
    const std::vector<std::string> pieces = {"a", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                             "\xDF\xBF", "\xEF\xBF\xBD", "\x80", "\xC3", "\xE2\x82", "\xFF", "\xED\x9F\xBF"};
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string t;
        // Each text has 0 to 7 pieces, so empty texts are among the samples too.
        const int n = static_cast<int>(gen() % 8);
        for (int k = 0; k < n; ++k)
            t += pieces[gen() % pieces.size()];
        texts.push_back(t);
    }
    return texts;
}

} // namespace

TEST(textCrossCheck, Utf8DecodingAgreesWithPythonWhereBothAreStrict) {
    if (!testsupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    testsupport::TempDir dir;
    const std::vector<std::string> texts = sampleUtf8Texts();
    std::vector<std::string> hexLines;
    for (const std::string &t : texts)
        hexLines.push_back(toHex(t));
    const std::string script =
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    b = bytes.fromhex(line.strip())\n"
        "    try:\n"
        "        s = b.decode('utf-8')\n"
        "        print(' '.join('%x' % ord(c) for c in s))\n"
        "    except UnicodeDecodeError:\n"
        "        print('ERR')\n";
    // For each line, Python prints the code points of the decoded text or ERR if it rejects the
    // bytes.
    const std::vector<std::string> expected = runPython(dir, script, hexLines);
    ASSERT_EQ(expected.size(), texts.size());
    int rejected = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The samples hold no overlong forms, surrogates, values above
        // U+10FFFF or U+FEFF, where this decoder is deliberately more lenient.
        try {
            // A successful decode must yield Python's code points. A badUnicodeData throw must
            // line up with Python's ERR.
            EXPECT_EQ(hexOfPoints(utf32::fromUtf8(utf8(texts[i]))), expected[i]) << toHex(texts[i]);
        } catch (const badUnicodeData &) {
            EXPECT_EQ(expected[i], "ERR") << toHex(texts[i]);
            ++rejected;
        }
    }
    // This ensures that some damaged samples really reached the rejecting branch.
    EXPECT_GT(rejected, 0);
}

TEST(textCrossCheck, EncodingsAgreeWithPython) {
    if (!testsupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    testsupport::TempDir dir;
    std::mt19937 gen(77);
    std::vector<utf32> texts;
    std::vector<std::string> hexLines;
    for (int i = 0; i < 300; ++i) {
        utf32 t;
        const int n = static_cast<int>(gen() % 10);
        while (static_cast<int>(t.size()) < n) {
            // Half the draws stay below 0x800, so two-byte sequences are common. The rest span the
            // whole range up to 0x10FFFF.
            const std::uint32_t cp = (gen() % 2) ? gen() % 0x800 : gen() % 0x110000;
            // Points below 0xA0, surrogates, 0xFFFE, 0xFFFF and 0xFEFF are skipped. This keeps out
            // 0xFEFF, which at the start of a UTF-16 text would read as a byte-order mark.
            if (cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp == 0xFEFF)
                continue;
            t.push_back(cp);
        }
        texts.push_back(t);
        // The UTF-8 sent to Python comes from this code's toUtf8, so the later u8 comparison
        // checks that encoder against Python's.
        hexLines.push_back(toHex(t.toUtf8().toStdString()));
    }
    // Python decodes our UTF-8 and answers with its own UTF-8, UTF-16 LE and UTF-16 BE.
    const std::string script =
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    s = bytes.fromhex(line.strip()).decode('utf-8')\n"
        "    print(s.encode('utf-8').hex(), s.encode('utf-16-le').hex(), s.encode('utf-16-be').hex(),\n"
        "          ' '.join('%x' % ord(c) for c in s))\n";
    const std::vector<std::string> answers = runPython(dir, script, hexLines);
    ASSERT_EQ(answers.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::istringstream fields(answers[i]);
        std::string u8, le, be;
        // There are three hex fields, then the code points fill the rest of the line, and getline
        // keeps the space left before them. For an empty text Python prints only spaces, every
        // field stays empty, and the comparisons still hold.
        fields >> u8 >> le >> be;
        std::string points;
        std::getline(fields, points);
        if (!points.empty() && points[0] == ' ')
            points.erase(0, 1);
        EXPECT_EQ(hexOfPoints(texts[i]), points);
        EXPECT_EQ(hexLines[i], u8);
        std::string leBytes, beBytes;
        // Each pair of hex digits becomes one byte, so "e900" gives 0xE9 and 0x00.
        for (std::size_t k = 0; k + 1 < le.size(); k += 2)
            leBytes += static_cast<char>(std::stoi(le.substr(k, 2), nullptr, 16));
        for (std::size_t k = 0; k + 1 < be.size(); k += 2)
            beBytes += static_cast<char>(std::stoi(be.substr(k, 2), nullptr, 16));
        // The length is given in 16-bit units, hence size() / 2. true asks for little-endian order
        // and false for big-endian.
        EXPECT_EQ(utf32::fromUtf16(leBytes.data(), leBytes.size() / 2, true), texts[i]);
        EXPECT_EQ(utf32::fromUtf16(beBytes.data(), beBytes.size() / 2, false), texts[i]);
        // A mark in the text wins over the order asked for.
        const std::string marked = std::string("\xFE\xFF", 2) + beBytes;
        EXPECT_EQ(utf32::fromUtf16(marked.data(), marked.size() / 2, true), texts[i]);
    }
}

TEST(textCrossCheck, Base64AgreesWithCoreutils) {
    if (!testsupport::haveTool("base64"))
        GTEST_SKIP() << "base64 is not installed";
    testsupport::TempDir dir;
    std::mt19937 gen(5);
    // Lengths 0 through 39 cover every remainder modulo 3, so each padding case and the empty
    // input are checked.
    for (int length = 0; length < 40; ++length) {
        std::string bytes(static_cast<std::size_t>(length), '\0');
        for (char &c : bytes)
            c = static_cast<char>(gen());
        const std::string path = dir.write("blob" + std::to_string(length), bytes);
        // With -w0 the output is one unwrapped line, and it is compared exactly as printed.
        const testsupport::CommandResult r = testsupport::runCommand("base64 -w0 '" + path + "'");
        ASSERT_EQ(r.exitCode, 0);
        std::string ours;
        base64Encode(bytes.data(), bytes.size(), ours);
        EXPECT_EQ(ours, r.output) << "length " << length;
    }
}

TEST(textCrossCheck, XmlWellFormednessAndTextAgreeWithXmllint) {
    if (!testsupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    testsupport::TempDir dir;
    // The fixed documents include duplicate attributes, crossed tags, unknown entities,
    // references, CDATA, two roots, blank input, an encoding declaration, an external DTD, bad
    // UTF-8, markup in attributes and trailing text. Each verdict comes from xmllint, not from the
    // test.
    std::vector<std::string> docs = {
        "<a>x</a>",
        "<a><b>1</b><b>2</b></a>",
        "<a x='1' y=\"2\"/>",
        "<a x='1' x='2'/>",
        "<a><b></a></b>",
        "<a>&unknown;</a>",
        "<a>&lt;&#233;&#x20AC;</a>",
        "<a><![CDATA[<not a tag>]]></a>",
        "<a>one</a><b>two</b>",
        "",
        "   ",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE a SYSTEM \"absent.dtd\">\n<a>x</a>",
        "<a>\xC3\x28</a>",
        "<a b=\"<\"/>",
        "<1a/>",
        "<a>]]></a>",
        "<!-- c --><a/><!-- d -->",
        "<a/>trailing",
    };
    // Byte mutations of a small document (no colons, so namespace rules,
    // which only xmllint applies, cannot differ).
    std::mt19937 gen(9);
    const std::string seed = "<list><item kind=\"x\">one &amp; two</item><item><![CDATA[ raw ]]></item></list>";
    const std::string alphabet = "<>/=\"'&;![]a ";
    for (int i = 0; i < 150; ++i) {
        std::string d = seed;
        // Each mutant replaces one byte at a random position with a character from the alphabet,
        // which is made of characters that affect XML syntax.
        d[gen() % d.size()] = alphabet[gen() % alphabet.size()];
        docs.push_back(d);
    }
    std::string list;
    for (std::size_t i = 0; i < docs.size(); ++i)
        list += "'" + dir.write("doc" + std::to_string(i) + ".xml", docs[i]) + "' ";
    const testsupport::CommandResult r = testsupport::runCommand(
        "for f in " + list + "; do if xmllint --noout \"$f\" 2>/dev/null; then echo ok; else echo bad; fi; done");
    const std::vector<std::string> verdicts = lines(r.output);
    ASSERT_EQ(verdicts.size(), docs.size());
    int wellFormed = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        bool ours = true;
        try {
            // Any runtime_error from the parser counts as not well-formed.
            xmlNode::parseString(docs[i]);
        } catch (const std::runtime_error &) {
            ours = false;
        }
        EXPECT_EQ(ours, verdicts[i] == "ok") << "document: " << docs[i];
        wellFormed += ours;
    }
    // At least one document must be accepted, so the test cannot pass by rejecting everything.
    EXPECT_GT(wellFormed, 0);
    // Well-formed, but refused on purpose: no document declares entities.
    const std::string declaring = "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e \"text\">]>\n<a>&e;</a>";
    // xmllint accepts this document, showing that the refusal below comes from this parser's rule
    // and not from bad input.
    EXPECT_EQ(testsupport::runCommand("xmllint --noout '" + dir.write("declaring.xml", declaring) + "'").exitCode, 0);
    EXPECT_THROW(xmlNode::parseString(declaring), std::runtime_error);

    // Text content, as the element's string value, trimmed the same way.
    const std::string doc = "<a> x <b>in</b> &amp; <![CDATA[ c ]]>&#233;</a>";
    const std::string path = dir.write("text.xml", doc);
    const auto xpathString = [&](const std::string &expr) {
        std::string out = testsupport::runCommand("xmllint --xpath '" + expr + "' '" + path + "'").output;
        // xmllint may end its result with newlines, and these are stripped before comparing.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };
    // The first text node's string value keeps its surrounding spaces, so it is " x ".
    EXPECT_EQ(xpathString("string(/a/text()[1])"), " x ");
    EXPECT_EQ(xpathString("string(/a/b)"), "in");
    const auto root = xmlNode::parseString(doc);
    // The CDATA section keeps a's own text whole: " x " + " & " + " c " + "é".
    EXPECT_EQ(root->text(), " x  &  c \xC3\xA9");
    // pathTextOrDefault finds the child b and returns its text as utf8. The empty default would
    // apply only if no such child existed.
    EXPECT_EQ(xmlNode::pathTextOrDefault(root.get(), "b", ""), utf8("in"));
}
