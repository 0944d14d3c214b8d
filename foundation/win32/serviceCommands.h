#pragma once
// The command-line rules of the Windows front end: which mode the first word
// picks, and what "install" makes of its arguments. Plain C++; the service
// manager calls that act on them exist in the Windows build only.

#include <stdexcept>
#include <string>

#include "foundation/serviceMain.h"

enum class serviceCommand { console, install, uninstall, daemon };

struct commandChoice {
    serviceCommand command;
    argumentList rest; // the arguments the chosen mode gets
};

// The first word, lower-cased (ASCII), picks the mode: "install",
// "uninstall", "daemon" and "run" are removed from the list ("run" is the
// console run); any other word, and no word, leaves the whole list to the
// console run, which reads it as the configuration file name and more.
commandChoice chooseCommand(const argumentList &args);

// The text between two double quotes. Throws std::runtime_error "Bad
// argument. An argument may not contain a double quote" for a text holding
// one, which could otherwise end the quoted word and add words of its own.
std::wstring quoteArgument(const std::wstring &text);

// What "install" gives the service manager.
struct installRequest {
    std::wstring name;
    std::wstring account;  // empty: the default account (LocalSystem)
    std::wstring password; // empty: none
    std::wstring imagePath;
};

// From the arguments after "install" (service name, account, password, then
// any further arguments; "0" stands for the default account or no password)
// and the executable's path: the image path is the quoted executable path,
// the quoted word daemon, the quoted name and every further argument quoted,
// separated by single blanks. Throws std::runtime_error with the text to
// show: the bad-argument-count text for fewer than three arguments, the
// quote refusal of quoteArgument, or the text of malformed UTF-8.
installRequest makeInstallRequest(const argumentList &args, const std::wstring &executablePath);
