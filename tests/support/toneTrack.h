#pragma once
// Which test tone a recorded stream carries, half a second at a time: the
// file is decoded with ffmpeg to 16 kHz mono and each half second's
// frequency is counted from its zero crossings (with a dead band, so that
// silence counts as none). Lets a test see a stream go from one source's
// tone to another's and back.

#include <string>
#include <vector>

namespace testsupport {

class TempDir;

// Makes <name>.mp3 in dir: a 44.1 kHz stereo sine of hz Hz lasting seconds,
// at 128 kbit/s, with lameTags (e.g. "--tt Title") given to lame. False when
// sox or lame fails.
bool makeToneMp3(const TempDir &dir, const std::string &name, int hz, int seconds, const std::string &lameTags);

struct toneRun {
    int hz = 0;      // one of the tones asked for
    int halves = 0;  // how many half seconds in a row carried it
};

// The runs of the given tones in the decoded file, in order, each at least
// minHalves long (shorter runs, silence and other sounds are left out and
// equal neighbours joined). Empty when ffmpeg cannot decode the file.
std::vector<toneRun> toneRuns(const std::string &path, const std::vector<int> &tones, int minHalves = 2);

// Every run of the decoded file in order, with silence and other sounds as
// runs of hz 0 (none left out, equal neighbours joined). Empty when ffmpeg
// cannot decode the file.
std::vector<toneRun> allToneRuns(const std::string &path, const std::vector<int> &tones);

// The longest run of half seconds without any of the tones (hz 0) between
// the first and the last run of a tone: a gap on the air (the file's own
// start and end are not counted).
int longestGap(const std::vector<toneRun> &runs);

// Seconds of the decoded file in which the tone hz is heard above every
// one of others, counted 20 ms at a time by the power at each frequency
// (windows under about -40 dBFS count as none). -1 when ffmpeg cannot decode
// the file.
double toneSeconds(const std::string &path, int hz, const std::vector<int> &others);

// The tones of the runs, e.g. {440, 1000, 440}; "440 (12) 1000 (40) ..." for messages.
std::vector<int> toneOrder(const std::vector<toneRun> &runs);
std::string describe(const std::vector<toneRun> &runs);

} // namespace testsupport
