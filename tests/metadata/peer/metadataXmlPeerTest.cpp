// The song and frame XML forms and the Base64 fields, read back by
// independent tools: python3's xml.etree and base64 modules, and xmllint.

#include "metadata/frameValueTable.h"
#include "metadata/id3v2Fields.h"
#include "metadata/metadata.h"

#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds one frame from UTF-8 field texts through makeFrameValue and inserts it under frameId.
void add(metadata &m, const char *frameId, std::initializer_list<const char *> texts) {
    ID3V2::fieldList fields;
    for (const char *t : texts)
        fields.push_back(uniString::utf8(t));
    m.insert(frameId, makeFrameValue(frameId, fields));
}

// A song whose texts need escaping and hold non-ASCII characters.
metadata exampleSong() {
    metadata tags;
    add(tags, "TIT2", {"Caf\xC3\xA9 <Live> & \"Loud\""});
    add(tags, "TPE1", {"Band's \xE2\x82\xAC"});
    add(tags, "TALB", {"Album"});
    add(tags, "TCON", {"(17)Rock"});
    add(tags, "TRCK", {"3/12"});
    add(tags, "TDRC", {"2004-05-17"});
    add(tags, "TXXX", {"replaygain_track_gain", "-6.20 dB"});
    add(tags, "COMM", {"eng", "note", "a < b"});
    add(tags, "POPM", {"me@example.org", "255", "7"});
    return metadata(tags);  // a copy, as the senders get it, with the encoder stamp
}

void requireTool(const char *tool) {
    if (!testsupport::haveTool(tool))
        GTEST_SKIP() << tool << " is not installed";
}

// Runs a python3 script on a file and returns what it prints.
std::string python(const testsupport::TempDir &dir, const std::string &script, const std::string &file) {
    // Each call overwrites check.py, so the scripts run one at a time.
    const std::string scriptPath = dir.write("check.py", script);
    const auto result = testsupport::runCommand("python3 " + scriptPath + " " + file, true);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

} // namespace

TEST(MetadataXmlPeer, FrameFormReadsBackWithPythonAndXmllint) {
    requireTool("python3");
    testsupport::TempDir dir;
    const metadata song = exampleSong();
    // The extension string is placed into the frame form, and it reads back as the last child
    // element.
    const std::string file =
        dir.write("frame.xml", metadata::to3902Xml(song, "<extension><soon>Next</soon></extension>").toStdString());

    // One line per element: tag, sorted attributes, text.
    const std::string script = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(root.tag)
for e in root:
    kids = ''.join('[%s=%s]' % (k.tag, k.text or '') for k in e)
    attrs = ' '.join('%s=%s' % (k, v) for k, v in sorted(e.attrib.items()))
    sys.stdout.buffer.write(('%s|%s|%s|%s\n' % (e.tag, attrs, e.text or '', kids)).encode('utf-8'))
)";
    const std::string stamp = metadata::encoderStamp().toStdString();
    // Children come in frame-id order with the extension last. "(17)Rock" splits into v1=17 and
    // the text Rock, "3/12" into total=12 and 3, and the date into year, month and day. The texts
    // with <, & and quotes read back literally, so the escaping parsed.
    EXPECT_EQ(python(dir, script, file),
              "metadata\n"
              "COMM|id=note language=eng|a < b|\n"
              "POPM|||[email=me@example.org][rating=255][counter=7]\n"
              "TALB||Album|\n"
              "TCON|v1=17|Rock|\n"
              "TDRC|||[year=2004][month=05][day=17]\n"
              "TENC||" + stamp + "|\n"
              "TIT2||Caf\xC3\xA9 <Live> & \"Loud\"|\n"
              "TPE1||Band's \xE2\x82\xAC|\n"
              "TRCK|total=12|3|\n"
              "TXXX|id=replaygain_track_gain|-6.20 dB|\n"
              "extension|||[soon=Next]\n");

    if (testsupport::haveTool("xmllint")) {
        // --noout only checks that the file is well-formed; this check runs only where xmllint is
        // installed.
        const auto lint = testsupport::runCommand("xmllint --noout " + file, true);
        EXPECT_EQ(lint.exitCode, 0) << lint.output;
    }
}

TEST(MetadataXmlPeer, SongFormReadsBackAndConvertsBothWays) {
    requireTool("python3");
    testsupport::TempDir dir;
    const metadata song = exampleSong();
    const std::string file = dir.write("song.xml", metadata::to3901Xml(song).toStdString());

    const std::string script = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(root.tag, root.find('length').text)
for e in root.find('song'):
    sys.stdout.buffer.write(('%s=%s\n' % (e.tag, e.text or '')).encode('utf-8'))
)";
    // The song form carries only name, artist, album, comment and the ID3v1 genre number, with a
    // length of 0.
    EXPECT_EQ(python(dir, script, file),
              "metadata 0\n"
              "name=Caf\xC3\xA9 <Live> & \"Loud\"\n"
              "artist=Band's \xE2\x82\xAC\n"
              "album=Album\n"
              "comment=a < b\n"
              "genre=17\n");

    // Song form -> frame form -> song form keeps name, artist and album.
    const uniString::utf8 frames = metadata::convert3901To3902(metadata::to3901Xml(song));
    const std::string framesFile = dir.write("converted.xml", frames.toStdString());
    const std::string back = dir.write("back.xml", metadata::convert3902To3901(frames).toStdString());
    const std::string names = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
for e in root.iter():
    if e.text and e.text.strip():
        sys.stdout.buffer.write(('%s=%s\n' % (e.tag, e.text.strip())).encode('utf-8'))
)";
    // The script prints every element with non-blank text, so these lines also show that no other
    // element carries text.
    EXPECT_EQ(python(dir, names, framesFile),
              "TALB=Album\nTPE1=Band's \xE2\x82\xAC\nTIT2=Caf\xC3\xA9 <Live> & \"Loud\"\n");
    EXPECT_EQ(python(dir, names, back),
              "album=Album\nartist=Band's \xE2\x82\xAC\nname=Caf\xC3\xA9 <Live> & \"Loud\"\n");
}

// Picture bytes travel as Base64 text; python's decoder gives back the exact
// bytes, those of 0x80 and above included.
TEST(MetadataXmlPeer, Base64FieldsDecodeToTheOriginalBytes) {
    requireTool("python3");
    testsupport::TempDir dir;
    std::vector<std::uint8_t> picture;
    for (int i = 0; i < 300; ++i)
        picture.push_back(static_cast<std::uint8_t>((i * 37 + 0xD8) & 0xFF));
    // The frame body is an encoding byte of 0, the NUL-terminated "image/jpeg", a type byte of 3,
    // an empty NUL-terminated description, then the picture bytes.
    std::vector<std::uint8_t> frame = {0};
    for (const char c : std::string("image/jpeg"))
        frame.push_back(static_cast<std::uint8_t>(c));
    frame.push_back(0);
    frame.push_back(3);
    frame.push_back(0);
    frame.insert(frame.end(), picture.begin(), picture.end());

    const ID3V2::fieldList fields = ID3V2::decodeFrameFields(frame.data(), frame.size(), "e u c s b");
    ASSERT_EQ(fields.size(), 4u);
    const std::string pictureFile = dir.write("picture.bin", std::string(picture.begin(), picture.end()));
    // The fourth field holds the picture as Base64 text.
    const std::string textFile = dir.write("picture.b64", fields[3].toStdString());
    const auto result = testsupport::runCommand(
        "python3 -c \"import sys,base64; sys.exit(0 if base64.b64decode(open(sys.argv[1]).read(), validate=True)"
        " == open(sys.argv[2],'rb').read() else 1)\" " + textFile + " " + pictureFile, true);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}
