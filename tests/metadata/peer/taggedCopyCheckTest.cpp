// The check a tagged copy passes before it replaces a music file, on copies
// damaged in each way it guards against, and the replacement's refusal of
// files that are not this process's to write (run as nobody in a child).

#include "foundation/fileUtils.h"
#include "metadata/id3Parser.h"
#include "metadata/replayGainTags.h"
#include "metadata/taggedCopyCheck.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::readFile;
using testsupport::runCommand;

// Each test gets a fresh temporary folder and a pink-noise WAV made in SetUp as the source for
// every encoder. It also gets a counter that gives each tagged copy a name of its own.
class taggedCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP inside SetUp ends the test before its body runs, so a missing encoder or
        // tagger skips the test instead of failing on a command that cannot start.
        for (const char *tool : {"lame", "sox", "flac", "oggenc", "vorbiscomment"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " missing";
        wav = dir.file("n.wav");
        // The -R option puts sox in repeatable mode, so the noise, and the files encoded from it,
        // come out the same on every run.
        ASSERT_EQ(runCommand("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 1 pinknoise vol 0.3").exitCode, 0);
    }

    // The target path is appended as the command's last argument. A failing command is recorded
    // with EXPECT rather than ASSERT, so the path is still returned and the later checks still
    // report.
    std::string make(const std::string &name, const std::string &command)
    {
        const std::string path = dir.file(name);
        EXPECT_EQ(runCommand(command + " " + path).exitCode, 0) << command;
        return path;
    }

    // The original's bytes in a new file, tagged by the writer of its kind.
    std::string tagged(const std::string &original, const std::string &kind)
    {
        // The pre-increment names the copies copy-1, copy-2 and so on, so no two copies in one
        // test share a name; the original is only read, never written.
        const std::string copy = dir.write("copy-" + std::to_string(++copies) + "." + kind, readFile(original));
        // Any kind other than "mp3" or "flac" goes to the Ogg writer. Each writer adds the same
        // "-1.5 db" gain to the copy in place.
        if (kind == "mp3")
            ID3Parser().addReplayGain(uniString::utf8(copy), "-1.5 db");
        else if (kind == "flac")
            FLAC_addReplayGain(uniString::utf8(copy), "-1.5 db");
        else
            OGG_addReplayGain(uniString::utf8(copy), "-1.5 db");
        return copy;
    }

    testsupport::TempDir dir;
    std::string wav;
    int copies = 0;
};

// Only the first occurrence of what is replaced. When what is absent, a failure is recorded and
// the bytes come back unchanged.
std::string replaced(std::string bytes, const std::string &what, const std::string &with)
{
    const std::size_t at = bytes.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return at == std::string::npos ? bytes : bytes.replace(at, what.size(), with);
}

TEST_F(taggedCopy, DamagedCopiesAreRefused)
{
    // The Title and Artist frames written here are the old frames that the "mp3 old frame" row
    // later alters in the tagged copy.
    const std::string mp3 = make("a.mp3", "lame --quiet --add-id3v2 --tt Title --ta Artist --pad-id3v2-size 0 " + wav);
    const std::string flac = dir.file("a.flac");
    ASSERT_EQ(runCommand("flac -s -f -T TITLE=Flac -T ARTIST=Someone -o " + flac + " " + wav).exitCode, 0);
    const std::string ogg = dir.file("a.ogg");
    ASSERT_EQ(runCommand("oggenc -Q -t Title -a Artist -o " + ogg + " " + wav).exitCode, 0);
    struct row {
        const char *what;
        std::string original;
        std::string kind;
        // Each damage function receives the bytes of a freshly and correctly tagged copy and
        // returns the bytes written as the damaged file.
        std::function<std::string(const std::string &)> damage;  // on the good copy's bytes
        const char *reason;                                      // empty: accepted
    };
    // The "mp3 second tag in front" row ignores the good copy. It puts a ten-byte, zero-size ID3v2
    // header ahead of the untouched original, and the check must then report the old frames as
    // missing.
    const std::vector<row> rows = {
        {"mp3 as written", mp3, "mp3", [](const std::string &b) { return b; }, ""},
        {"mp3 audio byte", mp3, "mp3",
         [](std::string b) {
             // Flipping the low bit of the byte 1000 from the end lands in the audio, well behind
             // the ID3v2 tag at the front, so only the comparison of audio bytes can notice it.
             b[b.size() - 1000] ^= 1;
             return b;
         },
         "the audio bytes after the tag differ"},
        {"mp3 old frame", mp3, "mp3", [](const std::string &b) { return replaced(b, std::string("T\0i\0t", 5), std::string("T\0a\0t", 5)); },
         "a frame of the old tag is missing or changed"},
        {"mp3 second tag in front", mp3, "mp3",
         [&](const std::string &) { return std::string("ID3\x03\0\0\0\0\0\0", 10) + readFile(mp3); },
         "a frame of the old tag is missing or changed"},
        {"mp3 tag size", mp3, "mp3",
         [](std::string b) {
             // Byte 9 is the last of the four size bytes in the ID3v2 header, so adding one makes
             // the new tag claim one byte more than it really has.
             b[9] = static_cast<char>(b[9] + 1);
             return b;
         },
         "the new ID3v2 tag is not understood"},
        {"flac as written", flac, "flac", [](const std::string &b) { return b; }, ""},
        {"flac old comment", flac, "flac", [](const std::string &b) { return replaced(b, "ARTIST=Someone", "ARTIST=Someome"); },
         "a metadata block or comment of the old file is missing or changed"},
        {"flac audio byte", flac, "flac",
         [](std::string b) {
             // A bit flipped 100 bytes from the end falls in the audio frames, after every
             // metadata block of the FLAC file.
             b[b.size() - 100] ^= 1;
             return b;
         },
         "the audio frames after the metadata differ"},
        {"ogg as written", ogg, "ogg", [](const std::string &b) { return b; }, ""},
        {"ogg old comment", ogg, "ogg",
         [&](const std::string &b) {
             // vorbiscomment -w replaces the whole comment list. It keeps the title and the gain
             // but changes the artist, so only the comparison of old comments can object.
             const std::string path = dir.write("rewritten.ogg", b);
             EXPECT_EQ(runCommand("vorbiscomment -w -t title=Title -t artist=Other -t 'REPLAYGAIN_TRACK_GAIN=-1.5 db' " +
                                  path).exitCode,
                       0);
             return readFile(path);
         },
         "an Ogg packet or comment of the old file is missing or changed"},
        {"ogg cut", ogg, "ogg", [](const std::string &b) { return b.substr(0, b.size() - 3000); },
         "an Ogg packet"},
    };
    // Every row starts from its own freshly tagged copy, but every damaged file of one kind is
    // written to the same damaged.<kind> name, overwritten row by row.
    for (const row &r : rows) {
        const std::string good = tagged(r.original, r.kind);
        const std::string copy = dir.write("damaged." + r.kind, r.damage(readFile(good)));
        const std::string problem = taggedCopyProblem(r.original, copy, r.kind);
        // The reason must begin the problem text (found at position 0), so detail after it is
        // allowed. The "ogg cut" row gives only the prefix "an Ogg packet", which either packet
        // message matches.
        if (std::string(r.reason).empty())
            EXPECT_EQ(problem, "") << r.what;
        else
            EXPECT_EQ(problem.find(r.reason), 0u) << r.what << ": " << problem;
    }
}

// Runs the replacement as nobody; its answer.
std::string installAsNobody(const std::string &original, const std::string &copy)
{
    // The pipe carries the child's answer to the parent. The parent reads until end of file, which
    // comes once the child has exited, because the parent closes its own write end first.
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // This answer stays whenever a step of dropping privileges fails, so the parent never
        // mistakes a replacement run with root rights for one run as nobody.
        std::string answer = "could not become nobody";
        // The supplementary groups go first, then the group, then the user; once the user id is no
        // longer root, the process could not change its groups any more.
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
            answer = installTaggedCopy(original, copy, "mp3", fileStampOf(original));
        // installTaggedCopy answers with empty text on success; it is turned into "installed" so
        // that success and an empty read can be told apart.
        if (answer.empty())
            answer = "installed";
        const ssize_t written = ::write(out[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string answer;
    char buf[512];
    // The loop reads in 512-byte chunks and stops at end of file or on an error, joining the
    // chunks in order.
    for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<size_t>(got));
    ::close(out[0]);
    // waitpid reaps the child. Its exit status is not examined; only the text it sent counts.
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// Only root can give the files other owners and then drop to the user id the test treats as
// nobody, so other users skip this test.
TEST_F(taggedCopy, OnlyFilesThisProcessCouldWriteWithTheirOwnerKept)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as nobody";
    // A folder that nobody may write, as a station's media folder may be.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    struct row {
        const char *name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char *answer;
    };
    // The first case is a read-only file of root's that nobody cannot open. The second is a file
    // nobody may write but whose group is 0, which nobody no longer belongs to after dropping its
    // groups; the refusal to keep owner and mode is expected there. The third is nobody's own
    // file, which may be replaced.
    const row rows[] = {
        {"root-read-only.mp3", 0, 0, 0444, "Could not open for writing"},
        {"nobody-group-root.mp3", 65534, 0, 0664, "Could not keep the owner and mode"},
        {"nobody-own.mp3", 65534, 65534, 0640, "installed"},
    };
    for (const row &r : rows) {
        const std::string path = make(r.name, "lame --quiet --tt Title " + wav);
        const std::string copy = tagged(path, "mp3");
        // The copy is owned by nobody, so the child can read it whatever the original's owner.
        ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(path.c_str(), r.owner, r.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), r.mode), 0);
        // The original's bytes are kept so that a refused replacement can be shown to have left
        // them untouched.
        const std::string before = readFile(path);
        const std::string answer = installAsNobody(path, copy);
        EXPECT_EQ(answer.find(r.answer), 0u) << r.name << ": " << answer;
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Owner, group and permission bits must match the row whether or not the replacement went
        // through; the 07777 mask drops the file-type bits from st_mode.
        EXPECT_EQ(st.st_uid, r.owner) << r.name;
        EXPECT_EQ(st.st_gid, r.group) << r.name;
        EXPECT_EQ(st.st_mode & 07777, r.mode) << r.name;
        // A replaced file must now hold exactly the copy's bytes, and a refused one must still
        // hold what it held before.
        EXPECT_TRUE(readFile(path) == (std::string(r.answer) == "installed" ? readFile(copy) : before)) << r.name;
    }
}

} // namespace
