/*
 * Runs the program under test as a forked child, with its standard streams redirected to files in
 * its folder, and stops or waits for it by PID within a time limit. It serializes use of the
 * shared default log file across test processes with a file lock, builds shell command lines that
 * give a command its own /tmp in a mount name space, and waits on inotify for a file to be read.
 * The run object's wait and its destructor share m_reaped, so only a child not yet collected is
 * killed and reaped. defaultLogTurn keeps a process-wide depth count, so only the outermost turn
 * opens and releases the lock.
 */
#include "support/orvidRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "support/testSupport.h"

namespace testsupport {

std::string orvidBinary(const std::string &builtPath)
{
    const char *env = std::getenv("ORVID_BINARY");
    // An empty ORVID_BINARY counts as unset, so builtPath is used.
    return env && *env ? env : builtPath;
}

orvidRun::orvidRun(const std::string &binary, const std::string &folder, const std::string &configPath,
                   int descriptorLimit)
{
    const std::string out = folder + "/stdout", err = folder + "/stderr";
    m_pid = ::fork();
    if (m_pid == 0) {
        // The child inherits the test process's signal mask through fork and execl; clearing it
        // here starts the program with no signal blocked, even when the test blocks some.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Any failure to redirect or to change folder ends the child with status 127 before exec,
        // so waitExit reports 127 instead of a run in the wrong place.
        if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
            ::chdir(folder.c_str()) != 0)
            ::_exit(127);
        if (descriptorLimit > 0) {
            // Set in the child only, so the test process keeps its own limit; soft and hard are
            // equal, so the program cannot raise it.
            const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(127);
        }
        ::execl(binary.c_str(), binary.c_str(), configPath.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
}

orvidRun::~orvidRun()
{
    // m_pid is -1 after a failed fork; the blocking waitpid after SIGKILL leaves no zombie behind.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

int orvidRun::stop(std::chrono::milliseconds limit)
{
    // Nothing is signalled once the exit has been collected, since that PID may already belong to
    // another process.
    if (m_pid <= 0 || m_reaped)
        return -1000;
    ::kill(m_pid, SIGTERM);
    return waitExit(limit);
}

int orvidRun::waitExit(std::chrono::milliseconds limit)
{
    if (m_pid <= 0 || m_reaped)
        return -1000;
    int status = 0;
    // A non-blocking waitpid is the condition, so the wait never outlasts limit.
    const bool ended = waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
    if (!ended)
        return -1000;
    m_reaped = true;
    // Example: exit(3) gives 3; a run killed by SIGKILL (9) gives -1009 and one ended by SIGTERM
    // (15) gives -1015.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

namespace {

// turnDepth counts the nested defaultLogTurn objects alive in this process; turnFd holds the lock
// file while that count is above zero.
int turnDepth = 0;
int turnFd = -1;

} // namespace

defaultLogTurn::defaultLogTurn()
{
    if (turnDepth++ > 0)
        return;
    // A fixed path under /tmp lets processes of every build share one lock. O_CLOEXEC keeps the
    // locked descriptor out of programs this process runs, which would otherwise go on holding the
    // lock after the turn ends.
    turnFd = ::open("/tmp/orvid-tests-default-log.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Waits for the other process's turn to end (its runs are short; the
    // test's own time limit bounds the wait).
    while (turnFd >= 0 && ::flock(turnFd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

defaultLogTurn::~defaultLogTurn()
{
    if (--turnDepth > 0)
        return;
    // Closing the descriptor releases the flock; an open that failed left turnFd at -1, and that
    // turn ran without the lock.
    if (turnFd >= 0)
        ::close(turnFd);
    turnFd = -1;
}

std::string shellWord(const std::string &text)
{
    // Each character except a single quote is literal inside single quotes; a quote ends the word,
    // adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    std::string word = "'";
    for (const char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

std::string withOwnTmp(const std::string &folder, const std::string &program, const std::string &command)
{
    // Probed once per process: the result is kept in a static for every later call.
    static const bool canMount = runCommand("unshare -m true", true).exitCode == 0;
    if (!canMount)
        return std::string();
    // The old /tmp stays reachable as the working folder of the shell that
    // mounts the new one, from which the folders named are bound in.
    std::string script = "cd /tmp && mount -t tmpfs none /tmp";
    std::set<std::string> bound;
    for (const std::string &path : {folder, program}) {
        // Only paths under /tmp/ need binding, since the new tmpfs hides just /tmp.
        if (path.compare(0, 5, "/tmp/") != 0)
            continue;
        // The first component after /tmp/: "/tmp/abc/x/y" gives "abc", and "/tmp/abc" (no further
        // slash) also gives "abc".
        const std::string first = path.substr(5, path.find('/', 5) == std::string::npos
                                                     ? std::string::npos
                                                     : path.find('/', 5) - 5);
        // The set binds a top folder once when folder and program share it; an empty component, as
        // in "/tmp/" or "/tmp//x", is skipped.
        if (first.empty() || !bound.insert(first).second)
            continue;
        // "./first" is taken relative to the shell's working folder, the old /tmp, which stays
        // reachable after the mount covers it; the "&&" chain stops at the first step that fails.
        script += " && mkdir " + shellWord("/tmp/" + first) + " && mount --no-canonicalize --bind " + shellWord("./" + first) + " " +
                  shellWord("/tmp/" + first);
    }
    script += " && cd " + shellWord(folder) + " && " + command;
    // exec replaces the calling shell with unshare, and the whole script travels as one quoted
    // word for sh -c.
    return "exec unshare -m sh -c " + shellWord(script);
}

fileReadWatch::fileReadWatch(const std::string &folder, const std::string &name)
    : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), m_name(name)
{
    // IN_CLOSE_NOWRITE reports the closing of a file in folder that was not open for writing;
    // names are matched per event. When init or the watch fails, m_fd is -1 and waitForRead
    // returns false at once.
    if (m_fd >= 0 && ::inotify_add_watch(m_fd, folder.c_str(), IN_CLOSE_NOWRITE) < 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

fileReadWatch::~fileReadWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool fileReadWatch::waitForRead(std::chrono::milliseconds limit)
{
    // The deadline is fixed once, so repeated polls do not stretch the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (m_fd >= 0) {
        alignas(inotify_event) char events[4096];
        // The descriptor is non-blocking: with no events queued read returns -1, and the loop
        // below does not run.
        const ssize_t got = ::read(m_fd, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const auto *e = reinterpret_cast<const inotify_event *>(events + at);
            // Events with len 0 concern the folder itself; the name is padded with NULs, so
            // std::string stops at its real end.
            if (e->len > 0 && std::string(e->name) == m_name)
                return true;
            // Each record is the header followed by len bytes of name, so the next record starts
            // right after them.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The remaining time is truncated to milliseconds, so less than one millisecond left
        // counts as none.
        if (left.count() <= 0)
            return false;
        pollfd ready{m_fd, POLLIN, 0};
        // An interrupted poll loops back and reads again; any other poll failure gives up.
        if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
    }
    return false;
}

} // namespace testsupport
