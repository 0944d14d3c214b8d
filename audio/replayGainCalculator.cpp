/*
 * Runs the replay-gain thread, which takes files from the playlist source, skips those already
 * remembered or already tagged, and measures the rest through a temporary copy. calcFileGain
 * copies the file. analyzeFile then decodes the copy, feeding each PCM block to feedAnalysis,
 * which builds a loudness analyzer at the first sample rate and tracks the largest sample.
 * analyzeFile then writes the gain tag into the copy. Back in calcFileGain, file stamps taken
 * before and after decide whether the copy is installed, only the measure is remembered, or the
 * step is dropped. Failures travel as exceptions up to the thread loop, which logs them.
 */
#include "audio/replayGainCalculator.h"

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/decoderFactory.h"
#include "audio/loudnessAnalyzer.h"
#include "audio/measuredLevels.h"
#include "audio/playlistSource.h"
#include "config/config.h"
#include "config/temporaryFolder.h"
#include "foundation/fileReplacer.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "metadata/id3Parser.h"
#include "metadata/metadata.h"
#include "metadata/replayGainRange.h"
#include "metadata/replayGainTags.h"
#include "metadata/taggedCopyCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Removes the temporary copy unless it was installed.
struct temporaryCopy {
    std::string name;
    bool installed = false;
    // Runs on every exit from calcFileGain, throws included, unless installed was set.
    ~temporaryCopy()
    {
        if (!installed)
            removeFile(uniString::utf8(name));
    }
};

// A tag writer that refused the file or failed on the copy: the file stays
// as it was, with a warning.
struct tagWriteRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A measured gain outside replayGainRange: nothing is written.
struct gainOutOfRange : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The refusal of a measured gain, naming the file measured.
std::string outOfRangeText(const std::string &gainText, const std::string &name)
{
    // The limit is cut to an int for the text, so 30.0 prints as 30.
    return "analyzeFile Measured gain " + gainText + " of " + name + " is outside +-" +
           std::to_string(static_cast<int>(replayGainRange::limitDb)) + " dB, not written";
}

std::string lowerCase(const uniString::utf8 &text)
{
    std::string s = text.toStdString();
    // Only ASCII A to Z are lowered, and every other byte stays as it is, which is enough for the
    // extension names compared in analyzeFile.
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

replayGainCalculator::replayGainCalculator(playlistSource &playlists, bool pacing, measuredLevels *levels)
    : m_playlists(playlists), m_pacing(pacing), m_levels(levels)
{
}

replayGainCalculator::~replayGainCalculator() = default;

void replayGainCalculator::debug(const std::string &text) const
{
    if (gConfig.rgcalcdebug())
        logDebug(text);
}

int replayGainCalculator::operator()()
{
    logInfo("[RGCALC] Thread running");
    // When a step throws, the error is logged and the loop moves on at once, without the
    // one-second sleep.
    while (!stopFlag()) {
        if (!gConfig.calculatereplaygain()) {
            // The head start is set even while calculation is off, so a decode thread waiting on
            // it is not held back.
            m_playlists.headStartDone();
            stoppableSleep(5);
            continue;
        }
        try {
            processNextFile();
            stoppableSleep(1);
        } catch (const std::exception &e) {
            logError("[RGCALC] " + ZEV_logger::cleanLogText(e.what()));
        } catch (...) {
            logError("[RGCALC] Unknown exception");
        }
    }
    logInfo("[RGCALC] Thread exiting");
    // Set again on exit, so that no waiter stays blocked after the thread stops.
    m_playlists.headStartDone();
    return 0;
}

void replayGainCalculator::processNextFile()
{
    const songFile file = m_playlists.nextReplayGainFile();
    if (file.path.empty()) {
        // With nothing left to measure, playback need not wait for the head start any longer.
        m_playlists.headStartDone();
        debug("[RGCALC] No file");
        sleepUntilPlaylistChange(m_playlists, 5);
        return;
    }
    debug("[RGCALC] Looking at file " + ZEV_logger::cleanLogText(file.path.toStdString()));
    measuredLevel known;
    // Only a file whose current stamp is found among the remembered levels is skipped. That covers
    // files measured, refused or installed earlier.
    if (m_levels && m_levels->find(fileStampOf(file.path.toStdString()), known)) {
        debug("[RGCALC] Measured before and unchanged since: " +
              ZEV_logger::cleanLogText(file.path.toStdString()));
        return;
    }
    // rethrow is true here, so a file that cannot be opened or decoded fails the step and is
    // logged by the thread loop instead of being measured.
    if (fileHasReplayGain(file.path, true))
        return;
    logInfo("[RGCALC] Calculating replay gain for " + ZEV_logger::cleanLogText(file.path.toStdString()));
    calcFileGain(file.path);
}

bool replayGainCalculator::fileHasReplayGain(const uniString::utf8 &path, bool rethrow)
{
    try {
        // The decoder is chosen by the file's extension, not by its content.
        std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(fileExtension(path));
        if (!decoder)
            throw std::runtime_error("No decoder found for " + path.toStdString());
        filePtr file = openAudioFile(path, fileAccess::read, "Error opening");
        metadata tags;
        int64_t size = 0;
        double seconds = 0.0;
        decoder->fileInfo(path, std::move(file), tags, size, seconds);
        decoder.reset();  // closes the file
        return tags.hasReplayGain();
    } catch (...) {
        if (rethrow)
            throw;
        return false;
    }
}

void replayGainCalculator::calcFileGain(const uniString::utf8 &path)
{
    const std::string target = path.toStdString();
    const uniString::utf8 type = fileExtension(path);
    // The copy lives in the temporary folder, so the playlist file itself is never opened for
    // writing.
    temporaryCopy copy{temporaryFilesFolder() + "orv-XXXXXX"};
    const std::string templateName = copy.name;
    int fd = makeTemporaryFile(copy.name);
    if (fd < 0) {
        copy.installed = true;  // nothing to remove
        throw std::runtime_error("calcFileGain could not make tmp name from template " + templateName);
    }
    debug("[RGCALC] Temp file is " + ZEV_logger::cleanLogText(copy.name));

    // This stamp is the reference for every later check. A different stamp afterwards means the
    // file changed during the copy or the measure.
    const fileStamp before = fileStampOf(target);
    copyFile(path, copy.name, fd);
    std::string refusal;
    bool written = false;
    bool gainRefused = false;
    try {
        // Only the two refusal kinds are caught here. Any other exception leaves calcFileGain with
        // the copy removed and the file untouched.
        written = analyzeFile(uniString::utf8(copy.name), type);
    } catch (const tagWriteRefused &e) {
        refusal = e.what();
    } catch (const gainOutOfRange &) {
        gainRefused = true;
    }
    // analyzeFile stores the gain and peak before it writes or refuses, so this level holds them
    // in every case that reaches here.
    const measuredLevel level{m_lastGain, m_lastPeak, gainRefused};
    if (gainRefused) {
        // The measure holds for the file as long as it stays as it is: it
        // is refused once, not at every start or every read of a list.
        if (m_levels && fileStampOf(target) == before)
            m_levels->remember(before, level);
        throw std::runtime_error(outOfRangeText(m_lastGainText, target));
    }
    // Checked before anything else is decided, because a changed file gets neither the tag nor a
    // remembered level: the measure described the old bytes.
    if (!(fileStampOf(target) == before)) {
        if (!written && refusal.empty())
            return;  // nothing to write, and the measure is of a file that is gone
        throw std::runtime_error("calcFileGain " + target + " changed while being measured, not updated");
    }
    if (!written && refusal.empty()) {
        // Nothing written (a WAV file, or measured without writing): the
        // file plays with its measured gain for as long as the program runs.
        if (m_levels)
            m_levels->remember(before, level);
        return;
    }
    // The copy replaces the file only once it has passed the check against
    // it, and only when the file's owner, mode and links can be kept.
    if (refusal.empty()) {
        // The copy's stamp is taken before the install, for the size check after it.
        const fileStamp tagged = fileStampOf(copy.name);
        refusal = installTaggedCopy(target, copy.name, type.toStdString(), before);
        // The file now under the name holds the copy's bytes; its peak is
        // known from now on.
        const fileStamp installed = fileStampOf(target);
        // The level is stored against the new stamp only when the installed file has the copy's
        // size. Otherwise nothing is remembered for it.
        if (refusal.empty() && m_levels && installed.size == tagged.size)
            m_levels->remember(installed, level);
    }
    // Reached both when a writer refused and when the install failed. The level is still
    // remembered against the old stamp while the file is unchanged, so the file is not measured
    // again on every pass.
    if (!refusal.empty()) {
        logWarning("[RGCALC] " + ZEV_logger::cleanLogText(target) + " left as it was: " +
                   ZEV_logger::cleanLogText(refusal));
        if (m_levels && fileStampOf(target) == before)
            m_levels->remember(before, level);
    }
}

bool replayGainCalculator::analyzeFile(const uniString::utf8 &path, const uniString::utf8 &type)
{
    const std::string name = path.toStdString();
    debug("[RGCALC] Analyzing " + ZEV_logger::cleanLogText(name));
    // Opened for read and write on the temporary copy only.
    filePtr file = openAudioFile(path, fileAccess::readWrite, "analyzeFile Could not open file");
    if (stopFlag())
        throw std::runtime_error("analyzeFile killed");
    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(type);
    if (!decoder)
        throw std::runtime_error("analyzeFile Could not create decoder for file " + name);

    // The analysis state belongs to this file alone.
    m_analysis.reset();
    m_analysisRate = 0;
    m_unsupportedRate = 0;
    m_largestSample = 0;
    // Drops the analyzer on every exit, throws included, so no half-fed analyzer outlives this
    // file.
    struct discardAnalysis {
        replayGainCalculator &c;
        ~discardAnalysis() { c.m_analysis.reset(); }
    } discard{*this};

    metadata tags;
    decoder->open(std::move(file), path, tags, [this](int rate, int channels, const int16_t *samples, int bytes) {
        feedAnalysis(rate, channels, samples, bytes);
    });
    if (stopFlag())
        throw std::runtime_error("analyzeFile killed");
    // Stops as soon as feedAnalysis meets a rate the analyzer cannot take, without decoding the
    // rest of the file.
    while (m_unsupportedRate == 0 && decoder->diskDecode()) {
        // A deliberate pause, not a wait for anything: it leaves the cores
        // to the decode and encoder threads while a file is measured.
        if (m_pacing)
            selectSleep(0, 1000);
        if (stopFlag())
            break;
    }
    if (stopFlag())
        throw std::runtime_error("analyzeFile killed");
    decoder.reset();  // closes the file
    if (m_unsupportedRate != 0)
        throw std::runtime_error("analyzeFile Sample rate " + std::to_string(m_unsupportedRate) +
                                 " not supported for " + name);
    // No analyzer means feedAnalysis never received a non-empty block.
    if (!m_analysis)
        throw std::runtime_error("analyzeFile No audio decoded from " + name);
    const float gain = m_analysis->gain();
    m_lastGainText = gainText(gain);
    m_lastGain = gain;
    // Samples are 16-bit, so 32768 is full scale. A largest sample of 16384 gives a peak of 0.5.
    m_lastPeak = m_largestSample / 32768.0;
    m_analysis.reset();
    // Gain and peak are stored before this check, so calcFileGain can still remember a refused
    // measure.
    if (!replayGainRange::usable(gain))
        throw gainOutOfRange(outOfRangeText(m_lastGainText, name));
    debug("[RGCALC] Result is " + m_lastGainText + " updating metadata");

    bool written = false;
    if (gConfig.replaygaindontwrite()) {
        logInfo("[RGCALC] DO NOT WRITE set. File not updated");
    } else {
        // Lower-cased so that an extension such as FLAC or Mp3 picks the same writer.
        const std::string kind = lowerCase(type);
        try {
            if (kind == "flac") {
                FLAC_addReplayGain(path, m_lastGainText);
                written = true;
            } else if (kind == "ogg") {
                OGG_addReplayGain(path, m_lastGainText);
                written = true;
            } else if (kind == "mp3" || kind == "aac" || kind == "aacp") {
                ID3Parser().addReplayGain(path, m_lastGainText);
                written = true;
            }
        } catch (const std::runtime_error &e) {
            // Only std::runtime_error from the writers is converted, and calcFileGain turns it
            // into a warning instead of a failed step.
            throw tagWriteRefused(e.what());
        }
    }
    debug("[RGCALC] Done");
    return written;
}

void replayGainCalculator::feedAnalysis(int sampleRate, int channels, const int16_t *samples, int bytes)
{
    // Empty or malformed blocks are skipped. Once a rate was refused, every later block is
    // ignored.
    if (bytes <= 0 || channels <= 0 || m_unsupportedRate != 0)
        return;
    if (!m_analysis) {
        m_analysis = loudnessAnalyzer::create(sampleRate);
        if (!m_analysis) {
            // Recording the rate both ends analyzeFile's decode loop and names the rate in its
            // error.
            m_unsupportedRate = sampleRate;
            return;
        }
        m_analysisRate = sampleRate;
    } else if (sampleRate != m_analysisRate) {
        // Logged only. The block still goes to the analyzer built for the first rate.
        logError("[RGCALC] RG analysis frequence change");
    }
    // bytes counts the bytes of 16-bit samples, so 4096 bytes of stereo give 2048 samples and 1024
    // frames.
    const std::size_t count = static_cast<std::size_t>(bytes / 2);
    // The float buffer only grows, so it is reused across blocks and files.
    if (m_samples.size() < count)
        m_samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        m_samples[i] = samples[i];
        // int{} widens the sample before abs, so -32768 gives 32768 instead of overflowing a
        // 16-bit value.
        m_largestSample = std::max(m_largestSample, std::abs(int{samples[i]}));
    }
    m_analysis->addFrames(m_samples.data(), channels, count / static_cast<std::size_t>(channels));
}

std::string replayGainCalculator::gainText(float gain) { return metadata::replayGainText(gain); }

void replayGainCalculator::copyFile(const uniString::utf8 &source, const std::string &target, int &fd)
{
    filePtr out;
    // fd is handed over to the stream, or closed when fdopen fails. It is set to -1 either way, so
    // the caller never closes it a second time.
    if (fd >= 0) {
        std::FILE *stream = ::fdopen(fd, "w");
        if (!stream)
            ::close(fd);
        fd = -1;
        out.reset(stream);
    }
    if (!out)
        throw std::runtime_error("copyFile could not open output file " + target);
    filePtr in = openAudioFile(source, fileAccess::read, "copyFile could not open file");
    char buf[4096];
    // A short read without an error marks the end of the file. The partial block is written, and
    // the next feof check then ends the loop.
    while (!std::feof(in.get())) {
        const std::size_t got = std::fread(buf, 1, sizeof buf, in.get());
        if (got < sizeof buf && std::ferror(in.get()))
            throw std::runtime_error("copyFile I/O error reading file " + source.toStdString());
        if (std::fwrite(buf, 1, got, out.get()) != got)
            throw std::runtime_error("copyFile I/O error writing file " + target);
    }
    // Flushed so that the copy's bytes are on disk before it is measured and perhaps installed.
    if (!flushToDisk(out.get()))
        throw std::runtime_error("copyFile I/O error writing file " + target);
    // Released before fclose so that filePtr does not close the stream again. After a failed close
    // the stream is gone all the same.
    std::FILE *stream = out.release();
    if (std::fclose(stream) != 0)
        throw std::runtime_error("copyFile I/O error writing file " + target);
}
