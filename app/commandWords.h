#pragma once
// The words of the command line that ask for no run: -h/--help (the usage
// text), -v/--version (the version line), and any other word beginning with
// "-", which no command takes (the usage on standard error).

#include <iosfwd>

#include "foundation/serviceMain.h"

// Exit status of a word beginning with "-" that no command takes.
constexpr int badCommandWordStatus = 2;

// The usage text: the command words, the configuration file argument and
// where the README is.
void writeUsage(std::ostream &out);

// Answers the words that ask for no run and returns the exit status (0 for
// help and version, badCommandWordStatus for an unknown "-" word); -1 when
// the words are for a command run. The words after "install" and
// "uninstall" are not looked at (a service's password may begin with "-").
int answerCommandWords(const argumentList &args, std::ostream &out, std::ostream &err);
