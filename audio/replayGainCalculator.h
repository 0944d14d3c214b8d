#pragma once
// The replay-gain calculator: a background thread that measures the track
// gain of the playlist files the playlist manager hands it, one at a time,
// and writes it into each file's tags, and that gives playback its head
// start (the playlist manager's head-start event is set once the first
// `replaygainrunahead` files were handed out, when no file is left, while
// calculation is off and when the thread ends).
//
// A file is never edited where it lies: it is copied into an exclusive
// temporary file in `replaygaintmpdir`, measured and tagged there, and the
// copy then replaces the file (keeping its mode, owner and symbolic link)
// only when a tag was written and the file did not change meanwhile. Any
// failure leaves the audio file as it was and removes the copy.
//
// Run by Tthread<replayGainCalculator> on its own thread; the object is not
// shared, and the analysis state and sample buffer are used by that thread
// alone.

#include "foundation/uniString.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class loudnessAnalyzer;
class measuredLevels;
class playlistSource;

class replayGainCalculator {
public:
    // pacing false drops the sleeps after each decode step (benchmarks).
    // levels (may be null) is told the gain and peak of every file measured:
    // for the file as it is when no tag was installed (a refused gain too),
    // for the tagged file when one was; a file found there is not measured
    // again.
    explicit replayGainCalculator(playlistSource &playlists, bool pacing = true, measuredLevels *levels = nullptr);
    virtual ~replayGainCalculator();

    // The thread body: logs "[RGCALC] Thread running", then until the stop
    // flag is set either (calculation off) sets the head start and sleeps
    // five seconds, or handles the next file and sleeps one second; on stop
    // logs "[RGCALC] Thread exiting", sets the head start and returns 0.
    // A failed step is logged as "[RGCALC] <text>".
    int operator()();

    // One step: asks the playlist manager for a file; with none left sets
    // the head start, logs the debug line "[RGCALC] No file" and sleeps five
    // seconds, or until a playlist is registered for replay gain. A file
    // whose tags hold no track gain is measured and tagged.
    void processNextFile();

    // Whether the file's tags already hold a track gain. Throws "No decoder
    // found for <path>" or "Error opening <path> skipped" when rethrow is
    // set; answers false on failure otherwise.
    bool fileHasReplayGain(const uniString::utf8 &path, bool rethrow);

    // Measures and tags one file through a temporary copy, which replaces
    // the file only after the check of metadata/taggedCopyCheck.h. A tag
    // writer that refuses the file, a copy that fails the check, or a file
    // that cannot be replaced keeping its owner, mode and links leaves the
    // file as it was, with one warning "[RGCALC] <file> left as it was:
    // <reason>". Throws std::runtime_error (the copy or measuring failed);
    // the audio file is then unchanged. A gain outside replayGainRange is
    // thrown as "analyzeFile Measured gain <gain> of <file> is outside +-30
    // dB, not written", naming the file (not its copy), and is remembered
    // in the levels (refused) while the file stays as it is, so that it is
    // not measured again.
    void calcFileGain(const uniString::utf8 &path);

    // Decodes the file at path with the decoder for type, measures it and
    // writes the gain into that file's tags (by type: "flac", "ogg", "mp3",
    // "aac", "aacp"; nothing for others or with `replaygaindontwrite`).
    // True when a tag was written. Throws std::runtime_error, also for a
    // gain outside replayGainRange (then nothing is written); the tag
    // writer's failures as a kind of their own, which calcFileGain turns into
    // its warning.
    bool analyzeFile(const uniString::utf8 &path, const uniString::utf8 &type);

    // The gain text analyzeFile made last ("-6.4149 db").
    const std::string &lastGainText() const { return m_lastGainText; }
    // The gain and the peak (the largest sample, 1.0 being full scale)
    // analyzeFile measured last.
    float lastGain() const { return m_lastGain; }
    double lastPeak() const { return m_lastPeak; }

    // The PCM sink handed to the decoder.
    void feedAnalysis(int sampleRate, int channels, const int16_t *samples, int bytes);

    // The gain as written into tags (metadata::replayGainText): "-6.41 dB".
    static std::string gainText(float gain);

    // The source's bytes into the open descriptor (target names it), in
    // 4096-byte blocks, flushed to disk. fd is always closed and set to -1.
    static void copyFile(const uniString::utf8 &source, const std::string &target, int &fd);

private:
    void debug(const std::string &text) const;

    playlistSource &m_playlists;
    bool m_pacing;
    measuredLevels *m_levels;
    std::unique_ptr<loudnessAnalyzer> m_analysis;
    int m_analysisRate = 0;
    int m_unsupportedRate = 0;
    std::vector<float> m_samples;
    std::string m_lastGainText;
    float m_lastGain = 0.0f;
    double m_lastPeak = 0.0;
    int m_largestSample = 0;  // of the file being measured
};
