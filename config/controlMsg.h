#pragma once
// A control request for the main loop: a number from 1 to 10 (0 stands for
// no message). Configuration change actions and the admin API post them; the
// main loop handles one per pass.

class controlMsg {
public:
    // The requests by number.
    enum class kind : int {
        none = 0,
        captureStart = 1,
        captureStop = 2,
        adminRestart = 3,
        djServerRestart = 4,
        vuImageReload = 5,
        djReplayGain = 6,
        captureReplayGain = 7,
        flashPolicyRestart = 8,
        serverBackupFile = 9,
        serverIntroFile = 10,
    };

    explicit controlMsg(int id = 0) : m_id(id) {}
    explicit controlMsg(kind k) : m_id(static_cast<int>(k)) {}

    int id() const { return m_id; }
    // The request; a number outside 0-10 is no kind at all and matches none.
    kind which() const { return static_cast<kind>(m_id); }

    // Start capture with the current capture options.
    static controlMsg captureStartMsg() { return controlMsg(kind::captureStart); }
    // Stop capture.
    static controlMsg captureStopMsg() { return controlMsg(kind::captureStop); }
    // The admin HTTP server takes its settings again (its policy file, and
    // a new port, to which its listener moves).
    static controlMsg adminRestartMsg() { return controlMsg(kind::adminRestart); }
    // Restart the DJ servers.
    static controlMsg djServerRestartMsg() { return controlMsg(kind::djServerRestart); }
    // Reload the VU-meter images.
    static controlMsg vuImageReloadMsg() { return controlMsg(kind::vuImageReload); }
    // Apply the DJ replay gain again.
    static controlMsg djReplayGainMsg() { return controlMsg(kind::djReplayGain); }
    // Apply the capture replay gain again.
    static controlMsg captureReplayGainMsg() { return controlMsg(kind::captureReplayGain); }
    // Restart the Flash policy server.
    static controlMsg flashPolicyRestartMsg() { return controlMsg(kind::flashPolicyRestart); }
    // Hand the backup file to the special-file converter.
    static controlMsg serverBackupFileMsg() { return controlMsg(kind::serverBackupFile); }
    // Hand the intro file to the special-file converter.
    static controlMsg serverIntroFileMsg() { return controlMsg(kind::serverIntroFile); }

private:
    int m_id;
};
