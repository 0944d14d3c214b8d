#pragma once
// The change actions of the configuration options. Each posts its control
// message(s) to the main loop's queue and returns at once; the main loop does
// the work. They run after a live option change, on the main thread, while
// the config lock is held (the queue's own lock is taken inside).

// The action of every option without an effect.
void noChangeAction();

void serverIntroFileChanged();    // posts 10
void serverBackupFileChanged();   // posts 9
void captureSettingsChanged();    // posts 2 (capture stops; it is not started again)
void captureReplayGainChanged();  // posts 7
void djReplayGainChanged();       // posts 6
void vuImageSettingsChanged();    // posts 5
void djPortChanged();             // posts 4
void adminPortChanged();          // posts 3
void flashPolicyPortChanged();    // posts 8
void flashPolicyFileChanged();    // posts 8, then 3
