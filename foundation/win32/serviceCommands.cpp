/*
 * Turns the Windows front end's command line into a mode with its arguments, and turns the
 * arguments of install into a request for the service manager. chooseCommand lower-cases the first
 * word and strips it when it names a mode. makeInstallRequest reads the name, account and
 * password, then builds the image path from words quoted by quoteArgument, so the installed
 * service is later started with daemon and its name first.
 */
#include "foundation/win32/serviceCommands.h"

namespace {

std::string asciiLower(std::string text) {
    // Only ASCII A to Z change, so "INSTALL" matches while the bytes of multi-byte UTF-8
    // characters pass through untouched.
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

commandChoice chooseCommand(const argumentList &args) {
    if (args.empty())
        return {serviceCommand::console, args};
    const std::string word = asciiLower(args.front().toStdString());
    const argumentList rest(args.begin() + 1, args.end());
    if (word == "install")
        return {serviceCommand::install, rest};
    if (word == "uninstall")
        return {serviceCommand::uninstall, rest};
    if (word == "daemon")
        return {serviceCommand::daemon, rest};
    if (word == "run")
        return {serviceCommand::console, rest};
    return {serviceCommand::console, args};
}

std::wstring quoteArgument(const std::wstring &text) {
    if (text.find(L'"') != std::wstring::npos)
        throw std::runtime_error("Bad argument. An argument may not contain a double quote");
    return L"\"" + text + L"\"";
}

installRequest makeInstallRequest(const argumentList &args, const std::wstring &executablePath) {
    if (args.size() < 3)
        throw std::runtime_error("Bad argument count. provide the service name, account, and password. "
                                 "User zeros for default account and password");
    // A lone "0" means the default: the arguments svc 0 0 give an empty account and password,
    // which installService hands on as null pointers.
    const auto wideOrDefault = [](const uniString::utf8 &text) {
        return text == "0" ? std::wstring() : uniString::toWide(text);
    };
    installRequest request;
    request.name = uniString::toWide(args[0]);
    request.account = wideOrDefault(args[1]);
    request.password = wideOrDefault(args[2]);
    // With executable C:\p\a.exe, name svc and the extra argument x.ini, the image path becomes
    // "C:\p\a.exe" "daemon" "svc" "x.ini".
    request.imagePath = quoteArgument(executablePath) + L" " + quoteArgument(L"daemon") + L" " +
                        quoteArgument(request.name);
    for (std::size_t i = 3; i < args.size(); ++i)
        request.imagePath += L" " + quoteArgument(uniString::toWide(args[i]));
    return request;
}
