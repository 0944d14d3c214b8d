// The plain rules of the Windows build, run on every platform: socket error
// texts, version text, path helpers and text conversions, the event-log type
// map and text, and the command-line and install rules of the front end.

#include "foundation/win32/eventText.h"
#include "foundation/win32/serviceCommands.h"
#include "foundation/win32/wideText.h"
#include "foundation/win32/winsockErrors.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

TEST(windowsTexts, SocketErrorTexts) {
    EXPECT_EQ(winsockErrorText(10060), "Connection timed out.");
    EXPECT_EQ(winsockErrorText(10051), "Nework is unreachable.");
    EXPECT_EQ(winsockErrorText(10004),
              "Interrupted function call: A blocking operation was interrupted by a call to WSACancelBlockingCall.");
    EXPECT_EQ(winsockErrorText(10067), "Too many processes.");
    EXPECT_EQ(winsockErrorText(10059), "error code 10059");
    EXPECT_EQ(winsockErrorText(-1), "error code -1");
}

TEST(windowsTexts, VersionTextFromTheResourceNumbers) {
    EXPECT_EQ(versionTextOf(0x00020000, 0x00000036), "2.0.0.54");
    EXPECT_EQ(versionTextOf(0x0036000A, 0x000707DB), "54.10.7.2011");
    EXPECT_EQ(versionTextOf(0xFFFFFFFF, 0), "65535.65535.0.0");
}

TEST(windowsTexts, PathHelpers) {
    struct {
        std::wstring path, folder;
    } const cases[] = {
        {L"C:\\Program Files\\orvid\\orvid.exe", L"C:\\Program Files\\orvid\\"},
        {L"orvid.exe", L""},
        {L"C:\\radio\\", L"C:\\radio\\"},
        {L"", L""},
        {L"C:/radio/orvid.exe", L""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(directoryOfWidePath(c.path), c.folder);
    EXPECT_EQ(upToLastOf(L"a/b\\c.d", L"/\\"), L"a/b\\");
    EXPECT_EQ(upToLastOf(L"abc", L"xyz"), L"");
}

// Switches the C library to a UTF-8 locale for one test.
class utf8Locale {
public:
    utf8Locale() : m_old(std::setlocale(LC_CTYPE, nullptr)) { m_ok = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr; }
    ~utf8Locale() { std::setlocale(LC_CTYPE, m_old.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::string m_old;
    bool m_ok = false;
};

TEST(windowsTexts, LocaleConversionsKeepMultiByteTextWhole) {
    EXPECT_EQ(toWideString(nullptr), L"");
    EXPECT_EQ(toNarrowString(static_cast<const wchar_t *>(nullptr)), "");
    EXPECT_EQ(toWideString("orvid.conf"), L"orvid.conf");
    EXPECT_EQ(toNarrowString(L"orvid.conf"), "orvid.conf");

    // The C locale cannot write the euro sign: nothing of it comes out.
    EXPECT_EQ(toNarrowString(std::wstring(L"\u20ac")), "");

    const utf8Locale locale;
    if (!locale.ok())
        GTEST_SKIP() << "no C.UTF-8 locale";
    // Three characters take seven bytes; a buffer of length + 1 would cut them.
    const std::string narrow = "\xc3\xa4\xe2\x82\xac!";
    EXPECT_EQ(toWideString(narrow.c_str()), L"\u00e4\u20ac!");
    EXPECT_EQ(toNarrowString(L"\u00e4\u20ac!"), narrow);
}

TEST(windowsTexts, WideFormsOfUtf8AndOtherBytes) {
    EXPECT_EQ(wideOrBytes("orvid \xc3\xa4"), L"orvid \u00e4");
    // Not UTF-8: every byte becomes the character of that value.
    EXPECT_EQ(wideOrBytes("a\xff\xe4"), L"a\u00ff\u00e4");
    EXPECT_EQ(utf8OfWide(L"\u00e4!"), "\xc3\xa4!");
}

TEST(windowsEventLog, TypeMap) {
    struct {
        const char *map;
        char letter;
        uint16_t type;
    } const cases[] = {
        {"EEW  Z", 'E', eventTypeError},   {"EEW  Z", 'M', eventTypeError},
        {"EEW  Z", 'W', eventTypeWarning}, {"EEW  Z", 'I', eventTypeNone},
        {"EEW  Z", 'D', eventTypeNone},    {"EEW  Z", 'X', eventTypeNone},
        {"EEWI", 'I', eventTypeError},     {"EEWI", 'D', eventTypeError},
        {"", 'W', eventTypeError},         {"IWEII", 'E', eventTypeInformation},
        {"IWEII", 'M', eventTypeWarning},  {"IWEII", 'W', eventTypeError},
        {"IWEII", 'D', eventTypeInformation},
    };
    for (const auto &c : cases)
        EXPECT_EQ(eventTypeOf(c.map, c.letter), c.type) << c.map << " " << c.letter;
}

TEST(windowsEventLog, TextHoldsDateNameAndFieldsWithKeys) {
    const ZEV_logger::message m('W', {{"msg", "disk full"}, {"a", "1"}, {"", "dropped"}});
    EXPECT_EQ(eventText(m, "orvid"), m.date().toStdString() + "\torvid\ta:1\tmsg:disk full");
    const ZEV_logger::message bare('E', {{"", "only"}});
    EXPECT_EQ(eventText(bare, "orvid"), bare.date().toStdString() + "\torvid");
}

TEST(windowsFrontEnd, CommandWords) {
    struct {
        argumentList args;
        serviceCommand command;
        argumentList rest;
    } const cases[] = {
        {{}, serviceCommand::console, {}},
        {{"orvid.conf"}, serviceCommand::console, {"orvid.conf"}},
        {{"RuN", "orvid.conf"}, serviceCommand::console, {"orvid.conf"}},
        {{"INSTALL", "orvid", "0", "0"}, serviceCommand::install, {"orvid", "0", "0"}},
        {{"Uninstall", "orvid"}, serviceCommand::uninstall, {"orvid"}},
        {{"daemon", "orvid", "x.conf"}, serviceCommand::daemon, {"orvid", "x.conf"}},
        {{"installer"}, serviceCommand::console, {"installer"}},
    };
    for (const auto &c : cases) {
        const commandChoice choice = chooseCommand(c.args);
        EXPECT_EQ(choice.command, c.command);
        EXPECT_EQ(choice.rest, c.rest);
    }
}

std::string installFailure(const argumentList &args, const std::wstring &exe = L"C:\\orvid\\orvid.exe") {
    try {
        makeInstallRequest(args, exe);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

TEST(windowsFrontEnd, InstallRequest) {
    const installRequest plain = makeInstallRequest({"radio", "0", "0"}, L"C:\\Program Files\\orvid\\orvid.exe");
    EXPECT_EQ(plain.name, L"radio");
    EXPECT_EQ(plain.account, L"");
    EXPECT_EQ(plain.password, L"");
    EXPECT_EQ(plain.imagePath, L"\"C:\\Program Files\\orvid\\orvid.exe\" \"daemon\" \"radio\"");

    const installRequest full =
        makeInstallRequest({"radio", ".\\dj", "s3cret", "my station.conf"}, L"C:\\orvid.exe");
    EXPECT_EQ(full.account, L".\\dj");
    EXPECT_EQ(full.password, L"s3cret");
    EXPECT_EQ(full.imagePath, L"\"C:\\orvid.exe\" \"daemon\" \"radio\" \"my station.conf\"");

    const std::string badCount = "Bad argument count. provide the service name, account, and password. "
                                 "User zeros for default account and password";
    EXPECT_EQ(installFailure({"radio"}), badCount);
    EXPECT_EQ(installFailure({}), badCount);
    const std::string quote = "Bad argument. An argument may not contain a double quote";
    EXPECT_EQ(installFailure({"radio", "0", "0", "x\" \"evil"}), quote);
    EXPECT_EQ(installFailure({"ra\"dio", "0", "0"}), quote);
    EXPECT_EQ(installFailure({"radio", "0", "0"}, L"C:\\a\"b.exe"), quote);
}

} // namespace
