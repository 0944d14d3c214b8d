#pragma once
// A control request for the main loop: a number from 1 to 10 (0 stands for
// no message). Configuration change actions and the admin API post them; the
// main loop handles one per pass.

class controlMsg {
public:
    explicit controlMsg(int id = 0) : m_id(id) {}

    int id() const { return m_id; }

    // Start capture with the current capture options.
    static controlMsg captureStartMsg() { return controlMsg(1); }
    // Stop capture.
    static controlMsg captureStopMsg() { return controlMsg(2); }
    // Restart the admin HTTP server.
    static controlMsg adminRestartMsg() { return controlMsg(3); }
    // Restart the DJ servers.
    static controlMsg djServerRestartMsg() { return controlMsg(4); }
    // Reload the VU-meter images.
    static controlMsg vuImageReloadMsg() { return controlMsg(5); }
    // Apply the DJ replay gain again.
    static controlMsg djReplayGainMsg() { return controlMsg(6); }
    // Apply the capture replay gain again.
    static controlMsg captureReplayGainMsg() { return controlMsg(7); }
    // Restart the Flash policy server.
    static controlMsg flashPolicyRestartMsg() { return controlMsg(8); }
    // Hand the backup file to the special-file converter.
    static controlMsg serverBackupFileMsg() { return controlMsg(9); }
    // Hand the intro file to the special-file converter.
    static controlMsg serverIntroFileMsg() { return controlMsg(10); }

private:
    int m_id;
};
