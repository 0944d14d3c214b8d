// The special-file converter: intro and backup files decoded once, encoded
// per Zarnoph 2.1 endpoint into its own format and handed to the
// broadcaster at the endpoint's position; clears, refusals and stops leave
// no temporary file behind.

#include "broadcast/specialFileConverter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "broadcast/baseBroadcaster.h"
#include "broadcast/broadcastStallManager.h"
#include "config/config.h"
#include "foundation/stopFlag.h"
#include "foundation/threads.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using testsupport::runCommand;

namespace {

using testsupport::patience;

// An option set for the test's lifetime.
class scopedOption {
public:
    // Looks the key up once and keeps the entry it finds; when findOption returns null, both the
    // constructor and the destructor do nothing, so an unknown key leaves the configuration
    // untouched.
    scopedOption(const char *key, const std::string &value) : m_entry(gConfig.findOption(key)) {
        if (m_entry)
            m_entry->assign(0, uniString::utf8(value));
    }
    // Clears the entry rather than putting back what it held before, so the next test finds the
    // option empty whatever its value was earlier.
    ~scopedOption() {
        if (m_entry)
            m_entry->clear();
    }
    // Copying is deleted so two objects never hold and clear the same entry.
    scopedOption(const scopedOption &) = delete;
    scopedOption &operator=(const scopedOption &) = delete;

private:
    // Points into the global configuration, which owns the entry; null when the key was not found.
    const optionEntry *m_entry;
};

// A broadcaster that keeps what it is handed: the bytes of each file (then
// closed and deleted, as an upload would) and each clear.
class uploadRecorder : public baseBroadcaster {
public:
    // Every recorder in one rig is handed the rig's single stall manager.
    explicit uploadRecorder(broadcastStallManager &stalls) : baseBroadcaster(stalls) {}
    std::string protocolName() const override { return "Ranzel 2.0/2.1"; }

    // One handed-over file: the type the converter passed, the path it was handed under, and the
    // whole content read back from it.
    struct upload {
        int type;
        std::string name;
        std::string bytes;
    };

    // Rewinds first, so the whole file is read whatever position it arrives at, then reads 4 KiB
    // at a time until fread returns zero.
    void relaySpecialFile(FILE *file, const uniString::utf8 &name, int type) override {
        upload u{type, name.toStdString(), std::string()};
        std::fseek(file, 0, SEEK_SET);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            u.bytes.append(buffer, n);
        // Closing and removing the file here is what lets the tests find the temporary folder
        // empty after each rig.
        std::fclose(file);
        std::remove(u.name.c_str());
        // Only the append is locked: the converter thread calls this while the test thread polls
        // uploads().
        std::lock_guard<std::mutex> g(m_lock);
        m_uploads.push_back(u);
    }
    // Keeps only the type of each clear, in the order they arrive, under the same lock as the
    // uploads.
    void clearSpecialFile(int type) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_clears.push_back(type);
    }
    // Returns a copy, so the caller can read it while the converter thread goes on appending.
    std::vector<upload> uploads() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_uploads;
    }
    std::vector<int> clears() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_clears;
    }

private:
    // Mutable so the const getters can lock it.
    mutable std::mutex m_lock;
    std::vector<upload> m_uploads;
    std::vector<int> m_clears;
};

// Sets only the protocol and encoder fields; with the defaults (MP3, 44100 Hz, stereo, 128000
// bit/s), endpoint(outProtocol::ranzel1) differs from a default Zarnoph 2.1 endpoint in nothing
// but its protocol.
endpointInfo endpoint(outProtocol protocol, const std::string &type = "mp3", int rate = 44100, int channels = 2,
                      int bitRate = 128000) {
    endpointInfo e;
    e.network.protocol = protocol;
    e.encoder.type = uniString::utf8(type);
    e.encoder.samplerate = rate;
    e.encoder.channels = channels;
    e.encoder.bitrate = bitRate;
    return e;
}

// A converter on its own thread, handing over to recorders at positions
// 0, 1, 2, ...; the destructor stops and joins it.
class converterRig {
public:
    // m_tmp is built before the converter because it is declared first, so the temporary folder
    // option is set before the thread starts.
    explicit converterRig(const std::list<endpointInfo> &endpoints, const std::string &tempFolder)
        : m_tmp("replaygaintmpdir", tempFolder) {
        // One recorder per endpoint, in list order, so rig.at(i) shows what the converter hands to
        // position i.
        for (std::size_t i = 0; i < endpoints.size(); ++i)
            m_recorders.emplace_back(new uploadRecorder(m_stalls));
        converterOutlets o;
        // Any position past the last recorder gets null; the lambda captures this, so it is valid
        // only while the rig lives.
        o.broadcaster = [this](unsigned i) -> baseBroadcaster * {
            return i < m_recorders.size() ? m_recorders[i].get() : nullptr;
        };
        m_converter.reset(new Tthread<specialFileConverter>(endpoints, o));
        m_converter->start();
    }
    // Posts a stop and joins in the destructor body, which runs before any member is destroyed, so
    // the thread has ended before the recorders it hands files to and the option it reads are
    // gone.
    ~converterRig() {
        m_converter->postMessage(converterMessage(converterMessage::actionKind::stop, uniString::utf8(), 0));
        m_converter->join();
    }
    // An empty path here is how the clear rows below post a clear; kind is the special-file type.
    void post(const std::string &path, int kind) {
        m_converter->postMessage(converterMessage(converterMessage::actionKind::convert, uniString::utf8(path), kind));
    }
    // Throws std::out_of_range for a position that has no recorder.
    uploadRecorder &at(std::size_t i) { return *m_recorders.at(i); }

private:
    // Declared first, so it is built before and destroyed after every other member.
    scopedOption m_tmp;
    broadcastStallManager m_stalls;
    std::vector<std::unique_ptr<uploadRecorder>> m_recorders;
    std::unique_ptr<Tthread<specialFileConverter>> m_converter;
};

// A pipe under an audio name. Should a reader still wait to open it when the
// object goes, that wait ends: the writing end is opened (which lets the
// reader's open return), the name removed, and the writing end closed (the
// reader sees the end of the data), so no thread stays blocked on it.
class pipeFile {
public:
    // mkfifo fails when the name already exists, and the throw ends the test before anything is
    // posted.
    explicit pipeFile(const std::string &path) : m_path(path) {
        if (::mkfifo(path.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the pipe " + path);
    }
    // A non-blocking write-open of a FIFO fails with ENXIO when no reader has it open, so this
    // succeeds only when a reader waits or holds it; the name is unlinked before the close wakes
    // that reader.
    ~pipeFile() {
        const int writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ::unlink(m_path.c_str());
        if (writer >= 0)
            ::close(writer);
    }
    pipeFile(const pipeFile &) = delete;
    pipeFile &operator=(const pipeFile &) = delete;
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// sox makes every source file and ffprobe checks the results, so each test below needs both.
bool haveTools() {
    for (const char *tool : {"sox", "ffprobe"}) {
        if (!testsupport::haveTool(tool))
            return false;
    }
    return true;
}

} // namespace

// Endpoint 1 speaks Ranzel 1 and must get nothing; endpoints 0 and 2 each get the intro in their
// own codec, rate and channel count.
TEST(specialFileConverter, eachZarnoph21EndpointGetsTheFileInItsOwnFormat) {
    if (!haveTools())
        GTEST_SKIP() << "needs sox and ffprobe";
    testsupport::LogCapture log;
    testsupport::TempDir dir, tmp;
    const std::string source = dir.file("intro.wav");
    // A 48 kHz source matches neither target rate (44100 and 22050), so both outputs have to be
    // resampled.
    ASSERT_EQ(runCommand("sox -q -n -r 48000 -b 16 -c 2 '" + source + "' synth 3 sine 440 gain -6").exitCode, 0);
    {
        // The rig lives only in this block, so its destructor stops and joins the converter before
        // the temporary folder is counted below.
        converterRig rig({endpoint(outProtocol::zarnoph21, "mp3", 44100, 2, 128000),
                          endpoint(outProtocol::ranzel1),
                          // (Mono at 40 kbit/s or less would ask for parametric
                          // stereo, which needs two channels.)
                          endpoint(outProtocol::zarnoph21, "aac", 22050, 1, 96000)},
                         tmp.path());
        rig.post(source, converterMessage::introFile);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return rig.at(0).uploads().size() == 1 && rig.at(2).uploads().size() == 1; }, patience));
        EXPECT_TRUE(rig.at(1).uploads().empty());
        const std::vector<std::pair<int, std::string>> expected = {
            {0, "codec_name=mp3\nsample_rate=44100\nchannels=2\n"},
            {2, "codec_name=aac\nsample_rate=22050\nchannels=1\n"}};
        for (const auto &e : expected) {
            const auto u = rig.at(e.first).uploads().at(0);
            EXPECT_EQ(u.type, converterMessage::introFile);
            // Each upload's name must start with the folder given to the rig plus "sfc-", showing
            // it was written where the option points.
            EXPECT_EQ(u.name.rfind(tmp.path() + "/sfc-", 0), 0u) << u.name;
            // The bytes go back into a file for ffprobe, because the recorder has already deleted
            // the one it was handed.
            const std::string copy = dir.write("upload-" + std::to_string(e.first) + ".bin", u.bytes);
            EXPECT_EQ(testsupport::probeStreams(copy), e.second);
            // About three seconds of audio in each.
            const std::string seconds =
                runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + copy + "'").output;
            // An empty ffprobe answer becomes 0, so stod cannot throw and the check fails with a
            // number; 0.3 s either way is allowed.
            EXPECT_NEAR(std::stod(seconds.empty() ? "0" : seconds), 3.0, 0.3);
        }
    }
    // Zero entries once the thread is joined: nothing the converter wrote in the temporary folder
    // is left there.
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);
    log.flush();
    EXPECT_FALSE(log.contains("E\tmsg:")) << "no error";
}

TEST(specialFileConverter, clearsRefusalsAndFailuresLeaveNoTemporaryFile) {
    if (!haveTools())
        GTEST_SKIP() << "needs sox and ffprobe";
    testsupport::TempDir dir, tmp;
    const std::string silent = dir.file("silence.wav");
    // Python's wave module writes a WAV with a header and no frames at all, for the "No audio
    // decoded" row.
    ASSERT_EQ(runCommand("python3 -c \"import sys, wave; w = wave.open(sys.argv[1], 'wb'); w.setnchannels(2); "
                         "w.setsampwidth(2); w.setframerate(44100); w.close()\" '" + silent + "'")
                  .exitCode,
              0);
    struct row {
        std::list<endpointInfo> endpoints;
        std::string path;  // empty: a clear
        std::string line;  // expected log line; empty: none
    };
    // A clear over mixed endpoints; a convert with only Ranzel 1 and Zarnoph 2.0 endpoints; an
    // unknown extension; a missing file; and a WAV with no frames. The intro.wav of the second row
    // is never created here.
    const std::vector<row> rows = {
        {{endpoint(outProtocol::zarnoph21), endpoint(outProtocol::ranzel1), endpoint(outProtocol::zarnoph21)}, "",
         ""},
        {{endpoint(outProtocol::ranzel1), endpoint(outProtocol::zarnoph20)}, dir.file("intro.wav"),
         "W\tmsg:[SPECIALFILECONVERTER] No Ranzel 2.0 (Zarnoph 2.1) endpoints"},
        {{endpoint(outProtocol::zarnoph21)}, dir.file("intro.xyz"),
         "E\tmsg:[SPECIALFILECONVERTER] Could not find a decoder for file " + dir.file("intro.xyz")},
        {{endpoint(outProtocol::zarnoph21)}, dir.file("missing.wav"),
         "E\tmsg:[SPECIALFILECONVERTER] could not open file " + dir.file("missing.wav")},
        {{endpoint(outProtocol::zarnoph21)}, silent, "E\tmsg:[SPECIALFILECONVERTER] No audio decoded from " + silent},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path.empty() ? "clear" : r.path);
        // A fresh capture per row, so a line logged for an earlier row cannot satisfy this row's
        // wait.
        testsupport::LogCapture log;
        {
            converterRig rig(r.endpoints, tmp.path());
            rig.post(r.path, converterMessage::introFile);
            // Only the clear row has three endpoints, so at(2) exists wherever this branch runs.
            if (r.line.empty()) {
                ASSERT_TRUE(testsupport::waitUntil(
                    [&] { return rig.at(0).clears().size() == 1 && rig.at(2).clears().size() == 1; }, patience));
                EXPECT_EQ(rig.at(0).clears().at(0), converterMessage::introFile);
                EXPECT_TRUE(rig.at(1).clears().empty());
            } else {
                ASSERT_TRUE(log.waitFor(r.line, patience));
            }
            // No row may hand anything over, whether it is a clear, a refusal or a failed decode.
            for (std::size_t i = 0; i < r.endpoints.size(); ++i)
                EXPECT_TRUE(rig.at(i).uploads().empty());
        }
        // Counted after the block, once the thread has been joined.
        EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);
    }
}

TEST(specialFileConverter, aStopWhileDecodingEndsWithKilledAndRemovesTheFiles) {
    if (!haveTools())
        GTEST_SKIP() << "needs sox and ffprobe";
    testsupport::LogCapture log;
    testsupport::TempDir dir, tmp;
    const std::string longFile = dir.file("backup.wav");
    // Ten minutes of audio, so decoding is still going when the stop flag is raised.
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + longFile + "' synth 600 sine 440 gain -6").exitCode,
              0);
    {
        // The stop flag is global: it is lowered before the rig starts and lowered again after, so
        // later tests start with it down.
        setStopFlag(false);
        converterRig rig({endpoint(outProtocol::zarnoph21), endpoint(outProtocol::zarnoph21)}, tmp.path());
        rig.post(longFile, converterMessage::backupFile);
        // Two entries, as many as there are endpoints, show the temporary files already exist, so
        // the stop must also remove files that were made.
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::entriesIn(tmp.path()) == 2; }, patience));
        setStopFlag(true);
        EXPECT_TRUE(log.waitFor("E\tmsg:[SPECIALFILECONVERTER] Killed", patience));
        // A killed conversion hands nothing over.
        EXPECT_TRUE(rig.at(0).uploads().empty());
    }
    // Lowered after the block, once the thread has been joined, and before the folder is counted.
    setStopFlag(false);
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);
}

TEST(specialFileConverter, aFlacTheDecoderRefusesIsLoggedByNameAndTheNextFileStillConverts) {
    if (!haveTools() || !testsupport::haveTool("flac"))
        GTEST_SKIP() << "needs sox, ffprobe and flac";
    testsupport::TempDir dir, tmp;
    const testsupport::undecodableFlacs refused = testsupport::makeUndecodableFlacs(dir);
    ASSERT_FALSE(refused.deep.empty());
    // Both paths come from makeUndecodableFlacs; only the deep one is checked for emptiness.
    const std::string &deep = refused.deep;  // 24 bits a sample: refused by the decoder
    const std::string &garbage = refused.garbage;
    const std::string good = dir.file("good.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + good + "' synth 1 sine 440 gain -6").exitCode, 0);
    // Each file with the text expected after its path in the log line.
    const struct {
        std::string path;
        std::string error;  // the start of the decoder's text
    } files[] = {{deep, "Bad FLAC bits per sample (24)"}, {garbage, "FLAC__STREAM_DECODER_"}};

    testsupport::LogCapture log;
    {
        converterRig rig({endpoint(outProtocol::zarnoph21)}, tmp.path());
        // The decoder's refusal once closed the file it had been given a
        // second time (the sanitizer leg reports that); every refusal must be
        // logged with the file's name and leave the thread converting.
        for (const int kind : {converterMessage::introFile, converterMessage::backupFile}) {
            for (const auto &f : files) {
                SCOPED_TRACE(f.path + (kind == converterMessage::introFile ? " as intro" : " as backup"));
                // Cleared before each post so the previous file's error line cannot match this
                // one.
                log.clear();
                rig.post(f.path, kind);
                EXPECT_TRUE(
                    log.waitFor("E\tmsg:[SPECIALFILECONVERTER] Could not convert " + f.path + ": " + f.error, patience));
            }
        }
        // After four refusals the same thread must still convert: exactly one upload, with the
        // backup type.
        rig.post(good, converterMessage::backupFile);
        ASSERT_TRUE(testsupport::waitUntil([&] { return rig.at(0).uploads().size() == 1; }, patience));
        EXPECT_EQ(rig.at(0).uploads().at(0).type, converterMessage::backupFile);
    }
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);
}

TEST(specialFileConverter, aPipeOrDeviceAsIntroOrBackupIsRefusedAtOnceAndTheNextFileConverts) {
    if (!haveTools())
        GTEST_SKIP() << "needs sox and ffprobe";
    testsupport::TempDir dir, tmp;
    const std::string good = dir.file("good.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + good + "' synth 1 sine 440 gain -6").exitCode, 0);
    // A name with an audio extension that points at /dev/zero, a character device whose reads
    // never end.
    const std::string device = dir.file("zero.wav");
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);

    testsupport::LogCapture log;
    {
        converterRig rig({endpoint(outProtocol::zarnoph21)}, tmp.path());
        // Declared after the rig, so it is destroyed first: its destructor releases a converter
        // thread still blocked opening the pipe before the rig's destructor joins that thread.
        const pipeFile pipe(dir.file("pipe.wav"));  // goes before the rig joins its thread
        for (const int kind : {converterMessage::introFile, converterMessage::backupFile}) {
            for (const std::string &path : {pipe.path(), device}) {
                SCOPED_TRACE(path + (kind == converterMessage::introFile ? " as intro" : " as backup"));
                log.clear();
                rig.post(path, kind);
                // Both the pipe and the device must be refused with the same reason within
                // patience, without the thread blocking on the pipe or reading the device.
                ASSERT_TRUE(log.waitFor("E\tmsg:[SPECIALFILECONVERTER] could not open file " + path +
                                            ": it is not a regular file",
                                        patience));
            }
        }
        rig.post(good, converterMessage::introFile);
        ASSERT_TRUE(testsupport::waitUntil([&] { return rig.at(0).uploads().size() == 1; }, patience));
        EXPECT_EQ(rig.at(0).uploads().at(0).type, converterMessage::introFile);
    }
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);
}

// A temporary folder that takes only part of the file (here: a bound on
// the size of the files the process writes, as a full disk would) fails
// the conversion with the system's reason: nothing is handed on as a
// complete file, nothing is left behind, and the next file converts.
TEST(specialFileConverter, aFileWrittenOnlyInPartIsNeverHandedOn) {
    if (!haveTools())
        GTEST_SKIP() << "needs sox and ffprobe";
    testsupport::TempDir dir, tmp;
    const std::string source = dir.file("intro.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + source + "' synth 2 sine 440 gain -6").exitCode, 0);
    testsupport::LogCapture log;
    converterRig rig({endpoint(outProtocol::zarnoph21)}, tmp.path());
    rig.post(source, converterMessage::introFile);
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.at(0).uploads().size() == 1; }, patience));
    // The size of one whole conversion, from which both bounds below are taken.
    const std::size_t whole = rig.at(0).uploads()[0].bytes.size();
    // Over 1000 bytes, so whole - 1 and whole / 2 are two distinct bounds, both above zero.
    ASSERT_GT(whole, 1000u);

    // One byte short of the whole file, and half of it.
    for (const std::size_t bound : {whole - 1, whole / 2}) {
        // With whole - 1 the write fails on its last byte; with whole / 2 it fails about halfway.
        SCOPED_TRACE(bound);
        // RLIMIT_FSIZE binds the whole process, so it is lowered only around this one conversion.
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        small.rlim_cur = bound;
        // SIGXFSZ ends the process by default; ignored, a write past the bound fails with EFBIG
        // instead, which is reported as "File too large".
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        log.clear();
        rig.post(source, converterMessage::introFile);
        // Any converter error line ends the wait, and the old bound and handler are restored
        // before the ASSERT, so a failure cannot leave them in place for later tests.
        const bool failed = log.waitFor("E\tmsg:[SPECIALFILECONVERTER] ", patience);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);
        ASSERT_TRUE(failed);
        log.flush();
        EXPECT_TRUE(log.contains("E\tmsg:[SPECIALFILECONVERTER] Could not convert " + source + ": I/O error writing to " +
                                 tmp.path() + "/sfc-"));
        EXPECT_TRUE(log.contains("(File too large)"));
        // Still one upload: the partly written file was never handed on.
        EXPECT_EQ(rig.at(0).uploads().size(), 1u);
        // Waited for rather than checked at once, since the files may be removed after the error
        // line is logged.
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::entriesIn(tmp.path()) == 0; }, patience));
    }
    // With the bound lifted, the same source converts again to the same size as the first time.
    rig.post(source, converterMessage::introFile);
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.at(0).uploads().size() == 2; }, patience));
    EXPECT_EQ(rig.at(0).uploads()[1].bytes.size(), whole);
}
