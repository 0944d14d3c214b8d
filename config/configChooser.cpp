// The interactive choice of a "*.conf" file at the console.

#include <iostream>
#include <string>

#include "config/config.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/serviceMain.h"
#include "foundation/textUtils.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const std::size_t maxShownFiles = 10;

} // namespace

bool config::canAskForConfigFile()
{
    if (runningAsDaemon)
        return false;
#ifdef _WIN32
    return true;
#else
    struct stat st;
    if (::fstat(0, &st) != 0)
        return false;
    return ::isatty(0) || !S_ISCHR(st.st_mode);
#endif
}

bool config::chooseConfigFile(std::istream &in, const logSink &say)
{
    if (runningAsDaemon)
        return false;

    std::vector<std::string> files = expandFilePattern("*.conf", "");
    if (files.empty()) {
        say('E', "[CONFIG] Aborting as no config files (*.conf) could be found.");
        return false;
    }

    say('I', "");
    say('I', "[CONFIG] Choose one of the detected config file(s) to load or");
    say('I', "[CONFIG] enter `x' to close this instance of the Morvanel:");
    say('I', "[CONFIG] Note: Press `Enter' after choosing the config file.");
    if (files.size() > maxShownFiles)
        say('I', "[CONFIG]       Only the first 10 config files detected will be shown.");
    say('I', "");
    if (files.size() > maxShownFiles)
        files.resize(maxShownFiles);
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string shown = files[i];
        if (shown.size() >= 2 && shown[0] == '.' && (shown[1] == '/' || shown[1] == folderSeparator))
            shown.erase(0, 2);
        say('I', "[CONFIG]  [" + uniString::utf8(toString(i)) + "]  :  " + uniString::utf8(shown));
        say('I', "");
    }

    // Only the first character of a word counts: "12" chooses file 1.
    for (;;) {
        std::string word;
        if (!(in >> word) || word.empty())
            return false;
        const char first = word[0];
        if (first == 'x') {
            say('E', "[CONFIG] Aborting at user request.");
            return false;
        }
        if (first >= '0' && first <= '9' && static_cast<std::size_t>(first - '0') < files.size())
            return loadMainFile(uniString::utf8(files[first - '0']));
        say('I', "[CONFIG] You have entered an invalid option. Please enter a number matching the config "
                 "file required.");
    }
}

bool config::chooseConfigFile()
{
    return chooseConfigFile(std::cin, [](char type, const uniString::utf8 &text) {
        if (type == 'E')
            logError(text);
        else
            logInfo(text);
    });
}
