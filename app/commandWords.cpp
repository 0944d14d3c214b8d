/*
 * Answers the command-line words that ask for no run. answerCommandWords looks at each dash word
 * in turn: it prints help or the version to out, or reports an unknown word on err with the usage.
 * writeUsage supplies the text for both streams. A return of -1 tells the caller to go on to a
 * run.
 */
#include "app/commandWords.h"

#include <ostream>

#include "app/runPlatform.h"
#include "config/config.h"
#include "foundation/textUtils.h"

void writeUsage(std::ostream &out)
{
    // The preprocessor picks the command lines at build time: Windows builds list install and
    // uninstall, other builds list daemon.
    out << "usage: orvid [run] FILE.conf     run in the foreground on the configuration file\n"
#ifdef _WIN32
           "       orvid install NAME ACCOUNT PASSWORD FILE.conf\n"
           "                                make it a Windows service NAME (0 0 for the default account)\n"
           "       orvid uninstall NAME     remove the service\n"
#else
           "       orvid daemon FILE.conf   run in the background, as a daemon\n"
#endif
           "       orvid -h | --help        this text\n"
           "       orvid -v | --version     the version\n"
           "\n"
           "FILE.conf holds key=value lines (# starts a comment; key_N sets instance N,\n"
           "such as the settings of output N). Without a file orvid offers the *.conf\n"
           "files of the working folder to choose from at the console. README.md in the\n"
           "source folder tells how to configure a station; OPTIONS.md lists every option.\n";
}

int answerCommandWords(const argumentList &args, std::ostream &out, std::ostream &err)
{
    if (args.empty())
        return -1;
    // Only this first word is compared case-insensitively, so "INSTALL ..." also skips the scan;
    // dash words below must match exactly.
    const uniString::utf8 first = toLower(args.front());
    if (first == "install" || first == "uninstall")
        return -1;
    // The first dash word decides the result: with "-x -h", -x is reported as unknown and help is
    // never printed. Words without a dash, such as a file name, are passed over.
    for (const uniString::utf8 &word : args) {
        if (word.empty() || word[0] != '-')
            continue;
        if (word == "-h" || word == "--help") {
            writeUsage(out);
            return 0;
        }
        if (word == "-v" || word == "--version") {
            out << "orvid " << getVersionString().toStdString() << " (" << platformBannerName() << ")\n";
            return 0;
        }
        err << "orvid: unknown option " << word.toStdString() << "\n";
        writeUsage(err);
        return badCommandWordStatus;
    }
    // For example, "run a.conf" holds no dash word and returns -1.
    return -1;
}
