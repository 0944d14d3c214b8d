#pragma once
// One activation of a registered playlist on the playlist manager's queue,
// and one registered playlist whose files the replay-gain calculator still
// has to see.
//
// Owned by the playlist manager and used under its main lock, except that
// next() waits for remote commands through a wait that may release that
// lock; the manager lets one nextSong call at a time change an activation.

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/nextSongSet.h"
#include "foundation/uniString.h"
#include "foundation/wakeSignal.h"
#include "sources/remoteApp.h"
#include "sources/songList.h"

class queuedPlaylist {
public:
    // How long a command is waited for at its turn, when no command before
    // it is still awaited, before the files after it play; and how many
    // commands of one activation may run at once (the one started ahead and
    // those whose turn has come, together).
    static constexpr int64_t commandTurnWaitMilliseconds = 1000;
    static constexpr std::size_t maxRunningCommands = 4;

    // The id of the master playlist's activation and of a priority
    // playlist's; calendar activations carry their event id (1 and up).
    static constexpr int32_t masterId = -1;
    static constexpr int32_t priorityId = -2;

    // Shares the entries and refills once, so m_remaining holds one pass
    // (shuffled when shuffle is set).
    queuedPlaylist(const uniString::utf8 &name, int32_t priority, bool loop, bool shuffle, int32_t id,
                   std::time_t stop, const songList &entries);

    // Runs work, the wait for a remote command's output, and returns what
    // it returns (or throws what it throws); the caller's lock may be
    // released meanwhile.
    typedef std::function<std::string(const std::function<std::string()> &work)> commandWait;

    // The next set, lookAhead being the `nextlookahead` option (below 0
    // counts as 0). Takes the front song of m_remaining; a remote-command
    // entry ("#!command") runs "command <lookAhead>" (remoteCommand) and
    // plays the first non-blank line it prints, with the next lines as the
    // look-ahead when there are exactly lookAhead of them. An entry whose
    // command prints nothing or fails (logged as "[PLAYLISTMGR] <text>") is
    // passed over and the next one taken, for at most one pass over the
    // playlist. A looping playlist refills before it runs low. An empty song
    // means the playlist is exhausted, or gave no song in a whole pass, or
    // (with mayDefer) that it waits for commands (m_commandsPending).
    //
    // Every entry has its turn once a pass, in list order, and command
    // songs play in the order of their turns. A command is started while the
    // song before it plays (the command of the entry that comes next is
    // started before a song is returned, and while a command is waited
    // for), so its output is there when its turn comes. A command that is
    // not done commandTurnWaitMilliseconds after its turn goes on running
    // while the files after it play (the command entries after it take
    // their turns too, and are started as long as fewer than
    // maxRunningCommands commands of the list run; the others wait, never
    // passed over, and start in turn order as running ones end, with one
    // warning for the stretch). When no file lies ahead, nothing is taken
    // past a command that is still awaited: its song comes first. A command
    // whose entry's turn comes again while it still runs from an earlier
    // pass is not started twice: that turn is the one still awaited. Only
    // when no entry gives a song is the command awaited first waited for,
    // to its end; with mayDefer not even then: the call returns at once
    // with m_commandsPending set, so that other lists play meanwhile. Every
    // wait goes through wait. Once the stop flag is set no command is
    // started and the answer is empty.
    //
    // Commands that are dropped (one started ahead for an entry that is no
    // longer next) are ended and kept for takeRetired(), so that the caller
    // can reap them with its lock released.
    nextSongSet next(int32_t lookAhead, const commandWait &wait, bool mayDefer = false);

    // Starts the command of the front entry ahead, as while a song plays
    // (nothing when that entry is no command or the stop flag is set).
    void startAhead(int32_t lookAhead);
    // Whether the command whose song this activation plays next (the first
    // one awaited, or the one started ahead for the front entry when none
    // is awaited) has ended with a line printed: its song can play now.
    bool commandReady() const;
    // Commands dropped since the last call, already told to end; their
    // destruction waits for their processes.
    std::vector<std::unique_ptr<remoteCommand>> takeRetired();
    // Tells every command of the activation to end (the activation leaves
    // the queue), but the one a next() call is waiting for at this moment,
    // whose song that call still gives; never blocks. Under the manager's
    // main lock, like next().
    void abortCommands();

    // Appends one pass over m_entries to m_remaining, shuffled with the C
    // library generator when m_shuffle is set.
    void refill();

    // " name:<name> priority:<p> loop:<0|1> shuffle:<0|1> id:<id> stop:<t>".
    std::string debugInfo() const;

    uniString::utf8 m_name;
    int32_t m_priority;
    bool m_loop;
    bool m_shuffle;
    int32_t m_id;
    // The calendar event's number of this activation (see
    // calendarEntry::activation); 0 for the master and priority lists.
    int32_t m_activation = 0;
    // Seconds since the epoch after which the activation has expired; 0 never.
    std::time_t m_stop;
    songList m_entries;  // as loaded, in file order
    // The entries still to play, next first, by their place in m_entries
    // (four bytes each: a pass over a whole library stays small).
    std::deque<uint32_t> m_remaining;
    // Songs handed out that failed in a row, and whether one ever played;
    // kept by the playlist manager from the decode thread's reports.
    std::size_t m_failuresInRow = 0;
    bool m_played = false;
    // Whether a song of this activation was ever handed out to play.
    bool m_handedOut = false;
    // The last next() with mayDefer gave no song while commands of this
    // activation still ran.
    bool m_commandsPending = false;
    // The last entry of a pass has been taken; the playlist manager clears
    // it when it looks at the master file's missing entries again.
    bool m_passDone = false;

private:
    // A command entry whose turn has come and whose song has not been
    // taken: its place in m_entries and its command (null while it waits
    // for one of the running commands to end).
    struct awaitedCommand {
        uint32_t entry = 0;
        std::unique_ptr<remoteCommand> command;
    };

    // Takes the front entry off m_remaining.
    uint32_t popFront();
    // Whether a file entry (no command) is still to come: in m_remaining,
    // or in the next pass of a looping list.
    bool fileAhead() const;
    bool isCommand(uint32_t entry) const;
    // Takes the turn of the front entry, a command: it joins m_awaited with
    // the command started ahead for it, or a new one when fewer than
    // maxRunningCommands run (none else; one warning for the stretch).
    void takeCommandTurn(std::size_t lookAhead);
    // Starts the commands of m_awaited that wait for one, in turn order,
    // while fewer than maxRunningCommands commands run; one that cannot be
    // started is dropped with its reason logged.
    void startAwaited(std::size_t lookAhead);
    // The commands of the activation that run now.
    std::size_t runningCommands() const;
    // Starts the command of the front entry of m_remaining when it is a
    // remote-command entry whose command is not running yet and fewer than
    // maxRunningCommands commands run.
    void startNextCommand(std::size_t lookAhead);
    // Starts the entry's command ("#!" taken off, the look-ahead count
    // added); throws when no thread can be made for it.
    std::unique_ptr<remoteCommand> startCommand(uint32_t entry, std::size_t lookAhead);
    bool isAwaited(uint32_t entry) const;
    // Ends the command started ahead and keeps it for takeRetired().
    void retireAhead();
    // Plays the first command of m_awaited once it is done: true with set
    // filled; a command that failed or printed nothing is dropped and the
    // next one looked at. False when none (left) is done.
    bool takeFirstAwaited(std::size_t lookAhead, const commandWait &wait, nextSongSet &set);
    // Fills set from the command's output: true with a song (the look-ahead
    // set and the next command started), false when it failed (logged) or
    // printed nothing.
    bool songFromCommand(remoteCommand &command, std::size_t lookAhead, const commandWait &wait, nextSongSet &set);
    // The look-ahead and soon of set from m_remaining (refilled first when
    // it runs low and the playlist loops).
    void lookAheadFromList(nextSongSet &set, std::size_t lookAhead);

    // Notified as each command of this activation ends; declared before
    // the commands, which notify it until they are gone.
    wakeSignal m_commandDone;
    // The command started ahead, and its entry's place in m_entries. A
    // command dropped unused (the activation leaves the queue) is killed.
    std::unique_ptr<remoteCommand> m_ahead;
    uint32_t m_aheadEntry = 0;
    // Command entries whose turn has come, in turn order; at most one per
    // entry.
    std::deque<awaitedCommand> m_awaited;
    // Commands dropped and told to end, not reaped yet (see takeRetired).
    std::vector<std::unique_ptr<remoteCommand>> m_retired;
    // The command next() waits for with the caller's lock released.
    const remoteCommand *m_waitedFor = nullptr;
    // File entries in m_entries and in m_remaining.
    std::size_t m_entryFiles = 0;
    std::size_t m_remainingFiles = 0;
    // The warning that command entries wait for running ones was logged
    // for this stretch of waiting.
    bool m_waitWarned = false;
};

class replayGainPlaylist {
public:
    replayGainPlaylist(const uniString::utf8 &name, const songList &files)
        : m_name(name), m_files(files)
    {
    }

    uniString::utf8 m_name;
    int32_t m_priority = 1;
    songList m_files;      // in file order
    std::size_t m_next = 0;  // the first of m_files not handed out yet
};
