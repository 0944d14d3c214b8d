/*
 * Tests for the file helpers: glob patterns expanded against a base folder, existence, size,
 * opening and removal by name, the working folder and resolved real paths, bounded reads of
 * regular files, folders made with a fixed mode, and audio files opened only when regular. Two
 * local helpers are shared: sorted makes glob results comparable whatever order they come in, and
 * inFolder changes the working folder for one scope, which the calls that take no base folder
 * resolve against. Changes to umask or user are undone at once or made in a forked child, so later
 * tests see the process as it was.
 */
#include "foundation/fileUtils.h"
#include "foundation/regularFileCheck.h"

#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Takes the vector by value and sorts that copy, so expansion results can be compared with a fixed
// list without relying on the order the expansion gives.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Runs a body with the current folder changed, and changes back.
class inFolder {
public:
    // The old folder is read before chdir; if chdir fails the constructor throws, no destructor
    // runs, and nothing needs restoring because the folder never changed.
    explicit inFolder(const std::string &folder) : m_old(currentWorkingDirectory()) {
        if (::chdir(folder.c_str()) != 0)
            throw std::runtime_error("chdir " + folder);
    }
    // A failed change back is ignored, since a destructor cannot report it.
    ~inFolder() { (void)::chdir(m_old.c_str()); }

private:
    // The folder as currentWorkingDirectory gives it, which ends in a slash.
    std::string m_old;
};

} // namespace

// A relative pattern is joined to the base folder, which ends in a slash here, so each result is
// the base plus the file name.
TEST(fileUtilsPattern, ExpandsRelativeToBaseFolder) {
    testsupport::TempDir dir;
    dir.write("a.conf", "1");
    dir.write("b.conf", "2");
    dir.write(".hidden.conf", "3");
    dir.write("c.txt", "4");
    const std::string base = dir.path() + "/";

    // The leading-dot file is not matched by a star; the ".h*" case below matches it only because
    // the pattern itself begins with a dot.
    EXPECT_EQ(sorted(expandFilePattern("*.conf", base)), (std::vector<std::string>{base + "a.conf", base + "b.conf"}));
    EXPECT_EQ(sorted(expandFilePattern("[ab].conf", base)), (std::vector<std::string>{base + "a.conf", base + "b.conf"}));
    EXPECT_EQ(expandFilePattern("?.txt", base), std::vector<std::string>{base + "c.txt"});
    EXPECT_EQ(expandFilePattern(".h*", base), std::vector<std::string>{base + ".hidden.conf"});
    EXPECT_EQ(expandFilePattern("c.txt", base), std::vector<std::string>{base + "c.txt"});
    EXPECT_TRUE(expandFilePattern("missing.txt", base).empty());
    EXPECT_TRUE(expandFilePattern("*.none", base).empty());
    // Braces are not expanded: no file has this literal name, so the result is empty.
    EXPECT_TRUE(expandFilePattern("{a,b}.conf", base).empty());
    EXPECT_TRUE(expandFilePattern("", base).empty());
    // An absolute pattern ignores the base folder.
    EXPECT_EQ(expandFilePattern(base + "c.txt", "/nonexistent/"), std::vector<std::string>{base + "c.txt"});

    {
        inFolder here(dir.path());
        // With an empty base, matches come back relative to the current folder with a "./" prefix.
        EXPECT_EQ(sorted(expandFilePattern("*.conf", "")), (std::vector<std::string>{"./a.conf", "./b.conf"}));
        // A pattern beginning "./" ignores the base folder as an absolute one does and stays
        // relative to the current folder.
        EXPECT_EQ(expandFilePattern("./c.txt", "/nonexistent/"), std::vector<std::string>{"./c.txt"});
        // This call takes no base folder, so a relative pattern is resolved against the working
        // folder, which is why it sits inside the inFolder scope.
        EXPECT_TRUE(patternMatchesAnyFile("*.txt"));
        EXPECT_FALSE(patternMatchesAnyFile("*.none"));
    }
    EXPECT_TRUE(patternMatchesAnyFile(base + "*.conf"));
    EXPECT_FALSE(patternMatchesAnyFile(""));
}

// A missing file has size 0, and removing one that is already gone neither throws nor fails.
TEST(fileUtilsFiles, SizeExistenceOpenRemove) {
    testsupport::TempDir dir;
    const std::string path = dir.write("f\xC3\xA9.bin", std::string(1234, 'x'));
    const uniString::utf8 name(path);
    EXPECT_TRUE(fileExists(name));
    EXPECT_EQ(fileSize(name), 1234);
    EXPECT_TRUE(fileExists(dir.path()));

    {
        // filePtr closes the file when the scope ends.
        filePtr f = openFile(name, "rb");
        ASSERT_TRUE(f);
        char first = 0;
        EXPECT_EQ(std::fread(&first, 1, 1, f.get()), 1u);
        EXPECT_EQ(first, 'x');
    }
    // A missing folder in the path gives an empty filePtr rather than an exception.
    EXPECT_FALSE(openFile(uniString::utf8(dir.path() + "/missing/x"), "rb"));

    removeFile(name);
    EXPECT_FALSE(fileExists(name));
    EXPECT_EQ(fileSize(name), 0);
    removeFile(name);  // nothing to remove: no effect, no error

    {
        // The scope end closes and flushes the file, without which the size read below could still
        // be 0 instead of 3.
        filePtr f = openFile(name, "wb");
        ASSERT_TRUE(f);
        std::fputs("abc", f.get());
    }
    EXPECT_EQ(fileSize(name), 3);
}

TEST(fileUtilsFiles, CurrentWorkingDirectoryEndsInSlash) {
    testsupport::TempDir dir;
    {
        // At the root the result is a single slash, not a doubled one.
        inFolder root("/");
        EXPECT_EQ(currentWorkingDirectory(), "/");
    }
    {
        inFolder here(dir.path());
        const std::string cwd = currentWorkingDirectory();
        ASSERT_FALSE(cwd.empty());
        EXPECT_EQ(cwd.back(), '/');
        char real[4096];
        // Compared with the folder's resolved path, since the working folder is reported with any
        // links in the temporary path already resolved.
        ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
        EXPECT_EQ(cwd, std::string(real) + "/");
    }
}

TEST(fileUtilsFiles, RealPathResolvesDotsAndLinksAndIsEmptyForMissingPaths) {
    testsupport::TempDir dir;
    // The expected paths are built from realPath of the folder itself, so links in the temporary
    // path do not make them differ.
    const std::string root = realPath(dir.path());
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0700), 0);
    dir.write("sub/f.txt", "x");
    ASSERT_EQ(::symlink((dir.path() + "/sub").c_str(), (dir.path() + "/link").c_str()), 0);
    // A trailing slash is dropped, dots and links are resolved, and any missing part gives an
    // empty result, even when a following ".." would step back out of it.
    const struct {
        std::string path, expected;
    } cases[] = {
        {dir.path() + "/sub/", root + "/sub"},
        {dir.path() + "/sub/./../sub/f.txt", root + "/sub/f.txt"},
        {dir.path() + "/link/f.txt", root + "/sub/f.txt"},
        {dir.path() + "/missing", ""},
        {dir.path() + "/link/missing/..", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(realPath(c.path), c.expected) << c.path;
}

// Only a regular file within the bound is read, whole; anything else is
// refused at once (a pipe without blocking), the reason naming the bound.
TEST(fileUtilsFiles, ReadRegularFileTakesOnlyRegularFilesWithinTheBound) {
    testsupport::TempDir dir;
    const std::uint64_t limit = 100;
    using outcome = regularFileRead::outcome;
    struct readCase {
        std::string label;
        std::string path;
        outcome result;
        std::string why;    // how the reason begins
        std::string bytes;  // what is read
    };
    // A file of exactly limit bytes is read, so the bound is inclusive.
    std::vector<readCase> cases = {
        {"at the limit", dir.write("full", std::string(limit, 'x')), outcome::read, "", std::string(limit, 'x')},
        {"empty", dir.write("empty", ""), outcome::read, "", ""},
        {"missing", dir.file("missing"), outcome::missing, "does not exist", ""},
    };
    for (const testsupport::refusedFile &f : testsupport::makeRefusedFiles(dir, limit, "", ""))
        cases.push_back({f.label, f.path, outcome::refused, f.why, ""});
    for (const readCase &c : cases) {
        const regularFileRead read = readRegularFile(c.path, limit);
        EXPECT_EQ(read.result, c.result) << c.label;
        // rfind at 0 checks that the reason begins with the expected text; an empty expectation
        // matches any reason.
        EXPECT_EQ(read.why.rfind(c.why, 0), 0u) << c.label << ": " << read.why;
        EXPECT_EQ(read.bytes, c.bytes) << c.label;
        // A whole read hands back bytes only and keeps no open file.
        EXPECT_FALSE(read.file) << c.label;

        // openRegularFile applies the same checks and gives the same reason text, but keeps the
        // file open exactly when the outcome is read.
        regularFileRead opened = openRegularFile(c.path, limit);
        EXPECT_EQ(opened.result, c.result) << c.label;
        EXPECT_EQ(opened.why, read.why) << c.label;
        EXPECT_EQ(static_cast<bool>(opened.file), c.result == outcome::read) << c.label;
    }
}

// A whole read needs a bound it can hold: anyFileSize (and any bound no
// string can hold) is refused, never taken as a read of nothing.
TEST(fileUtilsFiles, ReadRegularFileRefusesABoundItCannotHold) {
    testsupport::TempDir dir;
    const std::string path = dir.write("content", "some bytes");
    // Each bound here is refused with the same fixed reason before the file is read; the loop
    // after shows max_size()-1 still reads normally.
    const std::uint64_t bounds[] = {anyFileSize, anyFileSize - 1, std::string().max_size()};
    for (const std::uint64_t bound : bounds) {
        const regularFileRead read = readRegularFile(path, bound);
        EXPECT_EQ(read.result, regularFileRead::outcome::refused) << bound;
        EXPECT_EQ(read.why, "is not read: reading a file whole needs a bound on its size") << bound;
        EXPECT_EQ(read.bytes, "") << bound;
    }
    EXPECT_EQ(readRegularFile(path, std::string().max_size() - 1).bytes, "some bytes");
}

TEST(fileUtilsFiles, AFolderIsMadeWithMode0755WhateverTheUmask) {
    testsupport::TempDir dir;
    const std::string file = dir.write("plain", "x");
    const struct {
        mode_t umask;
        std::string folder;
    } cases[] = {
        {0, dir.file("daemon")},     // a daemon's umask: no world-writable folder
        {077, dir.file("private/")}, // a narrow one: still readable by all
    };
    for (const auto &c : cases) {
        // The umask is restored right after the call, so later file creation in this process is
        // unaffected.
        const mode_t old = ::umask(c.umask);
        const bool made = makeFolder(c.folder);
        ::umask(old);
        ASSERT_TRUE(made) << c.folder;
        struct stat st {};
        ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mode is 0755 under both a umask of 0 and one of 077, so makeFolder sets the mode
        // itself instead of leaving it to the umask.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << c.folder;
        // An existing folder is taken as it is.
        EXPECT_TRUE(makeFolder(c.folder));
    }
    // errno is cleared so the checks below see only what makeFolder sets: ENOTDIR under a regular
    // file, ENOENT when the parent is missing, since makeFolder makes no parents.
    errno = 0;
    EXPECT_FALSE(makeFolder(file));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(makeFolder(dir.file("missing/folder")));
    EXPECT_EQ(errno, ENOENT);
}

TEST(fileUtilsFiles, AFolderPathIsMadeWithEveryMissingFolderAboveIt) {
    testsupport::TempDir dir;
    const std::string file = dir.write("plain", "x");
    const mode_t old = ::umask(0);
    const struct {
        std::string path;
        std::vector<std::string> made;
    } cases[] = {
        {dir.file("a/b/c"), {"a", "a/b", "a/b/c"}},
        {dir.file("a//b/d/"), {"a/b/d"}},   // doubled and final separators
        {dir.file("a/b/c"), {}},            // there already
    };
    // The cases run in order on one folder: the second finds a and a/b already made by the first,
    // so only a/b/d is new, and the third finds everything present and still succeeds.
    for (const auto &c : cases) {
        EXPECT_TRUE(makeFolderPath(c.path)) << c.path;
        for (const std::string &folder : c.made) {
            struct stat st {};
            ASSERT_EQ(::stat(dir.file(folder).c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        }
    }
    ::umask(old);
    errno = 0;
    // A regular file partway along the path stops it with ENOTDIR.
    EXPECT_FALSE(makeFolderPath(file + "/below/it"));
    EXPECT_EQ(errno, ENOTDIR);
}

// A folder path that cannot be made gives the reason that stops it, not
// the missing folder that reason leaves below: below a folder the process
// may not write into, "Permission denied". Root may write anywhere, so as
// root the path is made by a child that runs as the user nobody.
TEST(fileUtilsFiles, AFolderPathBelowAFolderThatCannotBeWrittenGivesThatReason) {
    testsupport::TempDir dir;
    const std::string locked = dir.file("locked");
    ASSERT_TRUE(makeFolder(locked));
    // The locked folder can be entered and listed but not written, and its parent is opened to
    // 0755 so a child running as nobody can still reach it.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {locked + "/a/b/c", EACCES},
        {locked + "/a", EACCES},
        {dir.write("plain", "x") + "/a/b", ENOTDIR},
    };
    for (const auto &c : cases) {
        // Each case runs in a child, so the change of user never touches the test process; the
        // exit status carries errno, 0 on success, and 255 when the user could not be changed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(255);
            errno = 0;
            ::_exit(makeFolderPath(c.path) ? 0 : errno);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.path;
        ASSERT_NE(WEXITSTATUS(status), 255) << "no user nobody to run as";
        EXPECT_EQ(WEXITSTATUS(status), c.error) << c.path << ": " << std::strerror(WEXITSTATUS(status));
    }
    ::chmod(locked.c_str(), 0755);
}

// A read that fails is a failure, also when it leaves no error number.
TEST(fileUtilsFiles, ReadWholeFileTakesAFailedReadWithoutAnErrorNumberForAFailure) {
    // A cookie stream whose read returns -1 without setting errno; readWholeFile must still report
    // a failure, giving EIO's text, and close the file.
    cookie_io_functions_t failing{};
    failing.read = [](void *, char *, size_t) -> ssize_t { return -1; };  // errno untouched
    regularFileRead read;
    // readWholeFile works on a regularFileRead already opened with outcome read, so that state is
    // built here by hand around the cookie stream.
    read.result = regularFileRead::outcome::read;
    read.file.reset(::fopencookie(nullptr, "rb", failing));
    ASSERT_TRUE(read.file);
    readWholeFile(read, 100);
    EXPECT_EQ(read.result, regularFileRead::outcome::failed);
    EXPECT_EQ(read.why, std::string("cannot be read (") + std::strerror(EIO) + ")");
    EXPECT_FALSE(read.file);
}

// An audio file of any size opens for reading, or for writing its tags in
// place; a pipe, a device or a folder under an audio name is refused at
// once, the text naming it.
TEST(fileUtilsFiles, OpenAudioFileOpensRegularFilesOnlyAndNamesTheRefusedOnes) {
    testsupport::TempDir dir;
    const std::string song = dir.write("song.mp3", "abcdef");
    {
        // Opening for read and write does not truncate: two bytes written over the start leave the
        // rest of the file as it was.
        const filePtr file = openAudioFile(song, fileAccess::readWrite, "could not open file");
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fwrite("XY", 1, 2, file.get()), 2u);
    }
    EXPECT_EQ(testsupport::readFile(song), "XYcdef");
    {
        const filePtr file = openAudioFile(song, fileAccess::read, "could not open file");
        ASSERT_TRUE(file);
        // Opened for reading only, the write is refused and returns 0.
        EXPECT_EQ(std::fwrite("Z", 1, 1, file.get()), 0u);
    }

    const std::string device = dir.file("zero.mp3");
    // A link named as audio that points at a device is followed and refused as not a regular file.
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    std::vector<std::pair<std::string, std::string>> refused = {
        {device, "is not a regular file"}, {dir.file("missing.mp3"), "does not exist"}};
    // The over-the-limit file is skipped because audio files open at any size, so only its other
    // refused kinds are kept.
    for (const testsupport::refusedFile &f : testsupport::makeRefusedFiles(dir, 1, "", ".mp3"))
        if (f.label != "over the limit")
            refused.emplace_back(f.path, "is not a regular file");
    for (const auto &r : refused) {
        for (const fileAccess access : {fileAccess::read, fileAccess::readWrite}) {
            try {
                openAudioFile(r.first, access, "could not open file");
                ADD_FAILURE() << r.first << " opened";
            } catch (const std::runtime_error &e) {
                // The message is the given text, a space, the path, ": it ", then the reason.
                EXPECT_EQ(std::string(e.what()), "could not open file " + r.first + ": it " + r.second);
            }
        }
    }
}
