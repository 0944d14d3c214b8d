#pragma once
// The actions behind the signals, called by the main loop on the main
// thread (and, later, by the admin routes). Each logs what was asked for.

// "[MAIN] SIGWINCH; Next Song".
void nextSong();
// "[MAIN] SIGHUP; Rotating Log File", then every log element rotates.
void rotateLog();
// "[MAIN] SIGUSR1; Reload Playlist".
void reloadPlaylist();
// "[MAIN] SIGUSR2; Toggle Shuffle".
void toggleShuffle();
// Sets the global stop flag, which ends the run within about a second.
void requestQuit();
