// The Windows file layer against the system (run under wine): UTF-8 names
// through the wide-character calls, pattern listing, exclusive temporary
// files, file stamps, whole-file replacement and the log file's moves.

#include "foundation/fileLogger.h"
#include "foundation/fileReplacer.h"
#include "foundation/fileUtils.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

// A new folder of its own under the system's temporary folder, removed at the end.
class scratchFolder {
public:
    scratchFolder() {
        std::random_device seed;
        m_path = fs::temp_directory_path() / ("orvid-test-" + std::to_string(seed()));
        fs::create_directories(m_path);
    }
    ~scratchFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    // The folder as UTF-8 text ending in a backslash.
    std::string text() const { return m_path.u8string() + "\\"; }

private:
    fs::path m_path;
};

void writeText(const std::string &path, const std::string &text) {
    filePtr f = openFile(uniString::utf8(path), "wbe");
    ASSERT_TRUE(f) << path;
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f.get()), text.size());
    ASSERT_TRUE(flushToDisk(f.get()));
}

std::string readText(const std::string &path) {
    const regularFileRead read = readRegularFile(path, 1 << 20);
    EXPECT_TRUE(read.ok()) << path << " " << read.why;
    return read.bytes;
}

TEST(windowsFiles, Utf8NamesArePatternsAndFilesAlike) {
    scratchFolder dir;
    const std::string song = dir.text() + "Mot\xc3\xb6rhead \xe2\x80\x93 \xe6\x97\xa5.mp3";  // non-Latin-1 too
    writeText(song, "abc");
    writeText(dir.text() + "cover.jpg", "x");
    fs::create_directory(fs::u8path(dir.text() + "sub.mp3"));

    EXPECT_TRUE(fileExists(uniString::utf8(song)));
    EXPECT_TRUE(isRegularFile(uniString::utf8(song)));
    EXPECT_FALSE(isRegularFile(uniString::utf8(dir.text() + "sub.mp3")));
    EXPECT_EQ(fileSize(uniString::utf8(song)), 3);

    // Either separator, the folder kept as written, "." and ".." never listed.
    std::vector<std::string> found = expandFilePattern("*.mp3", dir.text());
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], song);
    EXPECT_EQ(found[1], dir.text() + "sub.mp3");
    std::string forward = dir.text();
    std::replace(forward.begin(), forward.end(), '\\', '/');
    EXPECT_EQ(expandFilePattern(forward + "*.jpg", "ignored\\"), std::vector<std::string>{forward + "cover.jpg"});
    EXPECT_TRUE(patternMatchesAnyFile(dir.text() + "*"));
    EXPECT_TRUE(expandFilePattern(dir.text() + "*.ogg", "").empty());
    EXPECT_TRUE(expandFilePattern("", dir.text()).empty());

    removeFile(uniString::utf8(song));
    EXPECT_FALSE(fileExists(uniString::utf8(song)));
    EXPECT_EQ(fileSize(uniString::utf8(song)), 0);
}

TEST(windowsFiles, TemporaryFilesAreNewAndStampsSeeChanges) {
    scratchFolder dir;
    std::string first = dir.text() + "orv-XXXXXX";
    std::string second = first;
    const int a = makeTemporaryFile(first);
    const int b = makeTemporaryFile(second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find("XXXXXX"), std::string::npos);
    const int copy = duplicateDescriptor(a);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(::_write(copy, "xy", 2), 2);
    ::_close(copy);
    ::_close(a);
    ::_close(b);
    EXPECT_EQ(readText(first), "xy");

    std::string bad = dir.text() + "no-template";
    EXPECT_EQ(makeTemporaryFile(bad), -1);

    const fileStamp before = fileStampOf(first);
    ASSERT_TRUE(before.known);
    EXPECT_TRUE(before == fileStampOf(first));
    EXPECT_FALSE(before == fileStampOf(second));  // another file, same size apart
    writeText(first, "xyz");
    EXPECT_FALSE(before == fileStampOf(first));
    EXPECT_FALSE(fileStampOf(dir.text() + "missing").known);
}

TEST(windowsFiles, ReplacementLeavesTheOldFileOrTheNewOneOnly) {
    scratchFolder dir;
    const std::string target = dir.text() + "orvid.conf";
    replaceFileContent(uniString::utf8(target), "first\r\n");
    EXPECT_EQ(readText(target), "first\r\n");
    replaceFileContent(uniString::utf8(target), "second\r\n");
    EXPECT_EQ(readText(target), "second\r\n");

    numberedFile made = createNumberedFile(dir.text() + "tag_");
    ASSERT_TRUE(made.file);
    ASSERT_GE(std::fputs("tagged", made.file.get()), 0);
    installTemporaryFile(made.path, made.file, target);
    EXPECT_EQ(readText(target), "tagged");
    EXPECT_FALSE(fileExists(uniString::utf8(made.path)));

    const std::string source = dir.text() + "source.bin";
    writeText(source, std::string(200000, 'z'));
    copyFileIntoPlace(source, target);
    EXPECT_EQ(readText(target), std::string(200000, 'z'));

    // A folder is never replaced, and nothing is left behind.
    const std::string folder = dir.text() + "folder";
    fs::create_directory(fs::u8path(folder));
    EXPECT_THROW(replaceFileContent(uniString::utf8(folder), "x"), fileReplaceError);
    EXPECT_THROW(copyFileIntoPlace(source, dir.text() + "missing"), fileReplaceError);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::u8path(dir.text())), fs::directory_iterator()), 3);
}

// The log file's archive n.
std::string logArchive(const std::string &log, int n) {
    return ZEV_logger::fileLogger_element::archiveName(uniString::utf8(log), n).toStdString();
}

// Sets an environment variable for as long as it lives, then puts back the
// value it had.
class environmentSetting {
public:
    environmentSetting(const wchar_t *name, const std::wstring &value) : m_name(name) {
        const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
        if (size > 0) {
            m_old.resize(size);
            m_old.resize(::GetEnvironmentVariableW(name, &m_old[0], size));
            m_had = true;
        }
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    ~environmentSetting() { ::SetEnvironmentVariableW(m_name, m_had ? m_old.c_str() : nullptr); }
    environmentSetting(const environmentSetting &) = delete;
    environmentSetting &operator=(const environmentSetting &) = delete;

private:
    const wchar_t *m_name;
    std::wstring m_old;
    bool m_had = false;
};

// A log whose path holds letters outside ASCII moves to its archives at the
// start, on a rotation request and when its interval has passed, as any
// other: in its name, and as the default "%temp%\orvid.log" under an
// account whose temporary folder's name holds one.
TEST(windowsFiles, LogsNamedOutsideAsciiMoveAtTheStartOnRequestAndByTheInterval) {
    struct logCase {
        const char *folder;  // below the scratch folder
        const char *name;
        const char *given;  // the path the log is given; the whole path when null
    };
    const logCase cases[] = {
        {"lg\\", "Caf\xc3\xa9.log", nullptr},
        {"", "\xd1\x80\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbe \xd0\xbb\xd0\xbe\xd0\xb3.log", nullptr},
        {"Jos\xc3\xa9\\Temp\\", "orvid.log", "%temp%\\orvid.log"},
    };
    for (const logCase &c : cases) {
        SCOPED_TRACE(c.name);
        scratchFolder dir;
        const std::string folder = dir.text() + c.folder;
        fs::create_directories(fs::u8path(folder));
        const std::string log = folder + c.name;
        environmentSetting temp(L"TEMP", fs::u8path(folder).wstring());
        const std::string given = c.given ? c.given : log;
        writeText(log, "from the run before\n");
        {
            ZEV_logger::fileLogger_element file("orvid", given, 86400000, 5);
            file.log(ZEV_logger::infoMsg("starting"));
            file.runStarted();
            EXPECT_EQ(readText(logArchive(log, 1)), "from the run before\n");
            EXPECT_NE(readText(log).find("starting"), std::string::npos);
            file.log(ZEV_logger::infoMsg("before the request"));
            file.rotate();
            EXPECT_EQ(readText(logArchive(log, 2)), "from the run before\n");
            EXPECT_NE(readText(logArchive(log, 1)).find("before the request"), std::string::npos);
            EXPECT_EQ(readText(log), "");
        }
        {
            // An interval of a millisecond: each line after it moves the log
            // first (one that holds nothing stays).
            ZEV_logger::fileLogger_element file("orvid", given, 1, 5);
            file.runStarted();
            EXPECT_TRUE(testsupport::waitUntil([&] {
                file.log(ZEV_logger::infoMsg("by the interval"));
                return fileExists(uniString::utf8(logArchive(log, 3)));
            }));
            EXPECT_EQ(readText(logArchive(log, 3)), "from the run before\n");
            EXPECT_NE(readText(logArchive(log, 2)).find("before the request"), std::string::npos);
            EXPECT_NE(readText(logArchive(log, 1)).find("by the interval"), std::string::npos);
        }
    }
}

// A move of the log that fails is said once, and the log goes on in its
// file: here a folder stands where the oldest archive would be deleted.
TEST(windowsFiles, ALogMoveThatFailsIsSaidOnce) {
    scratchFolder dir;
    const std::string log = dir.text() + "Caf\xc3\xa9.log";
    fs::create_directory(fs::u8path(logArchive(log, 1)));
    ZEV_logger::fileLogger_element file("orvid", log, 86400000, 1);
    file.runStarted();
    file.log(ZEV_logger::infoMsg("first line"));
    try {
        file.rotate();
        ADD_FAILURE() << "the failed move was not said";
    } catch (const ZEV_logger::logElementWarning &warning) {
        EXPECT_NE(std::string(warning.what()).find("cannot be deleted"), std::string::npos) << warning.what();
    }
    file.log(ZEV_logger::infoMsg("second line"));
    EXPECT_NO_THROW(file.rotate());
    const std::string text = readText(log);
    EXPECT_NE(text.find("first line"), std::string::npos);
    EXPECT_NE(text.find("second line"), std::string::npos);
    EXPECT_TRUE(isFolder(logArchive(log, 1)));
}

// A log that a file log element writes is held as on POSIX: a second
// element on it (another run) raises logFileInUse and leaves it and its
// archives as they are, also after each move of the first one's log, whose
// new file is held from the start; once the first element has gone, the
// log is free. Other programs may read it meanwhile.
TEST(windowsFiles, ALogBeingWrittenIsRefusedToAnotherRunThroughItsMoves) {
    scratchFolder dir;
    const std::string log = dir.text() + "Caf\xc3\xa9.log";
    writeText(log, "from the run before\n");
    const auto refusedBeside = [&](const char *when) {
        SCOPED_TRACE(when);
        const std::string text = readText(log);
        try {
            ZEV_logger::fileLogger_element second("orvid", log, 86400000, 5);
            ADD_FAILURE() << "a second run opened the log";
        } catch (const ZEV_logger::logFileInUse &e) {
            EXPECT_EQ(std::string(e.what()), "the log file " + log +
                                                 " is being written by another run; this run leaves it and "
                                                 "its archives as they are");
        }
        EXPECT_EQ(readText(log), text);
        EXPECT_FALSE(fileExists(uniString::utf8(logArchive(log, 3))));
    };
    {
        ZEV_logger::fileLogger_element first("orvid", log, 86400000, 5);
        refusedBeside("before the start");
        first.log(ZEV_logger::infoMsg("starting"));
        first.runStarted();
        refusedBeside("after the start's move");
        first.log(ZEV_logger::infoMsg("before the request"));
        first.rotate();
        refusedBeside("after a requested move");
        EXPECT_EQ(readText(logArchive(log, 2)), "from the run before\n");
        EXPECT_NE(readText(logArchive(log, 1)).find("before the request"), std::string::npos);
        first.log(ZEV_logger::infoMsg("in the new file"));
        EXPECT_NE(readText(log).find("in the new file"), std::string::npos);
        // Nothing is left beside the log and its archives.
        EXPECT_EQ(std::distance(fs::directory_iterator(fs::u8path(dir.text())), fs::directory_iterator()), 3);
    }
    ZEV_logger::fileLogger_element after("orvid", log, 86400000, 5);
    after.runStarted();
    EXPECT_NE(readText(logArchive(log, 1)).find("in the new file"), std::string::npos);
}

// The log may be moved away while it is written, as rotation tools do: the
// next move makes no archive, leaves the moved file as it is and goes on in
// a file made at the log's name, held as the first was.
TEST(windowsFiles, ALogMovedAwayIsLeftAndANewOneBegunAtItsName) {
    scratchFolder dir;
    const std::string log = dir.text() + "orvid.log";
    const std::string moved = dir.text() + "moved.log";
    ZEV_logger::fileLogger_element file("orvid", log, 86400000, 5);
    file.runStarted();
    file.log(ZEV_logger::infoMsg("before the move"));
    ASSERT_TRUE(moveFileNoReplace(log, moved));
    file.log(ZEV_logger::infoMsg("while moved"));
    EXPECT_NO_THROW(file.rotate());
    file.log(ZEV_logger::infoMsg("after the move"));
    EXPECT_FALSE(fileExists(uniString::utf8(logArchive(log, 1))));
    const std::string old = readText(moved);
    EXPECT_NE(old.find("before the move"), std::string::npos);
    EXPECT_NE(old.find("while moved"), std::string::npos);
    EXPECT_EQ(readText(log).find("while moved"), std::string::npos);
    EXPECT_NE(readText(log).find("after the move"), std::string::npos);
    EXPECT_THROW(ZEV_logger::fileLogger_element("orvid", log, 86400000, 5), ZEV_logger::logFileInUse);
}

} // namespace
