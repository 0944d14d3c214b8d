// Every key of both option tables: type, default, section, restart flag,
// single or multi use and the control messages its change action posts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/controlMsgQueue.h"
#include "config/config.h"
#include "support/testSupport.h"

namespace {

using testsupport::onPlatform;

// PROTO converts exactly like INT, so probeType never returns it; checkRow maps it to INT before
// comparing.
enum valueType { FLAG, INT, PORT, UINT, REAL, PROTO, TEXT };

// A null defaultText skips the default check. messages holds the ids the change action posts,
// compared as an ordered list.
struct expectedRow {
    const char *key;
    int section;
    bool restart;
    valueType type;
    bool multi;
    const char *defaultText;
    std::vector<int> messages;
};

// Rows are looked up by key, so their order here does not matter. Sections 0 to 2 are compared
// with section() cast to int.
const expectedRow mainRows[] = {
    {"inheritconfig", 0, false, TEXT, false, "", {}},
    {"include", 0, false, TEXT, false, "", {}},
    {"serverintrofile", 0, false, TEXT, false, "", {10}},
    {"serverbackupfile", 0, false, TEXT, false, "", {9}},
    {"configrewrite", 0, false, INT, false, "0", {}},
    {"calendarfile", 0, false, TEXT, false, "calendar.xml", {}},
    {"calendarrewrite", 0, false, FLAG, false, "1", {}},
    {"vuimagedirectory", 0, false, TEXT, false, onPlatform("vuimages/", "vuimages\\"), {5}},
    {"vuimagesuffix", 0, false, TEXT, false, "png", {5}},
    {"vuimagemimetype", 0, false, TEXT, false, "image/png", {5}},
    {"adminport", 0, false, INT, false, "0", {3}},
    {"adminpassword", 0, false, TEXT, false, "tembro", {}},
    {"adminuser", 0, false, TEXT, false, "admin", {}},
    {"applyreplaygain", 0, false, FLAG, false, "0", {}},
    {"defaultreplaygain", 0, false, REAL, false, "0", {}},
    {"djreplaygain", 0, false, REAL, false, "0", {6}},
    {"capturereplaygain", 0, false, REAL, false, "0", {7}},
    {"calculatereplaygain", 0, true, FLAG, false, "0", {}},
    {"replaygainrunahead", 0, true, INT, false, "2", {}},
    {"replaygaintmpdir", 0, true, TEXT, false, onPlatform("/tmp/", ""), {}},
    {"replaygaindontwrite", 0, true, FLAG, false, "0", {}},
    {"enhancereplaygain", 0, false, REAL, false, "6", {}},
    {"zarnmetadatafudgefactor", 0, false, REAL, false, "0", {}},
    {"ranzelmetadatafudgefactor", 0, false, REAL, false, "0", {}},
    {"djport", 0, false, INT, false, "0", {4}},
    {"djport2", 0, false, INT, false, "0", {4}},
    {"djbroadcasts", 0, false, TEXT, false, onPlatform("recorded/", "recorded\\"), {}},
    {"djcapture", 0, false, FLAG, false, "1", {}},
    {"djfilepattern", 0, false, TEXT, false, "_%Y_%m_%d_%H_%M_%S.", {}},
    {"djcipher", 0, false, TEXT, false, "quixel", {}},
    {"flashpolicyserverport", 0, false, INT, false, "0", {8}},
    {"flashpolicyfile", 0, false, TEXT, false, "crossdomain.xml", {8, 3}},
    {"flashpolicyserverdebug", 0, false, FLAG, false, "0", {}},
    {"autodumpsourcetime", 0, false, INT, false, "30", {}},
    {"capturedevice", 0, false, TEXT, false, "", {2}},
    {"captureinput", 0, false, TEXT, false, "", {2}},
    {"capturesamplerate", 0, false, INT, false, "44100", {2}},
    {"capturechannels", 0, false, INT, false, "2", {2}},
    {"capturedebug", 0, false, FLAG, false, "0", {}},
    {"archive", 0, true, TEXT, false, onPlatform("priority/archived/", "priority\\archived\\"), {}},
    {"playlists", 0, true, TEXT, false, onPlatform("priority/", "priority\\"), {}},
    {"xfade", 0, true, UINT, false, "1", {}},
    {"xfadethreshold", 0, false, REAL, false, "10", {}},
    {"shuffle", 0, false, INT, false, "1", {}},
    {"streamtitle", 0, true, TEXT, false, "N/A", {}},
    {"streamurl", 0, true, TEXT, false, nullptr, {}}, // a web address of our choice
    {"public", 0, true, INT, false, "0", {}},
    {"genre", 0, true, TEXT, false, "Misc", {}},
    {"vuk", 0, true, TEXT, false, "N/A", {}},
    {"irc", 0, true, TEXT, false, "N/A", {}},
    {"zorp", 0, true, TEXT, false, "N/A", {}},
    {"usemetadata", 0, false, FLAG, false, "1", {}},
    {"metadatapattern", 0, false, TEXT, false, onPlatform("*/%N.*", "*\\%N.*"), {}},
    {"displaymetadatapattern", 0, false, TEXT, false, "%R[ - ]%N", {}},
    {"nextlookahead", 0, false, INT, false, "3", {}},
    {"shuffledebug", 0, false, FLAG, false, "0", {}},
    {"ranzeldebug", 0, false, FLAG, false, "0", {}},
    {"zarndebug", 0, false, FLAG, false, "0", {}},
    {"gaindebug", 0, false, FLAG, false, "0", {}},
    {"playlistdebug", 0, false, FLAG, false, "0", {}},
    {"mp3encdebug", 0, false, FLAG, false, "0", {}},
    {"mp3decdebug", 0, false, FLAG, false, "0", {}},
    {"resamplerdebug", 0, false, FLAG, false, "0", {}},
    {"rgcalcdebug", 0, false, FLAG, false, "0", {}},
    {"calendardebug", 0, false, FLAG, false, "0", {}},
    {"apidebug", 0, false, FLAG, false, "0", {}},
    {"djdebug", 0, false, FLAG, false, "0", {}},
    {"fileconverterdebug", 0, false, FLAG, false, "0", {}},
    {"sourcerelaydebug", 0, false, FLAG, false, "0", {}},
    {"sourceandendpointmanagerdebug", 0, false, FLAG, false, "0", {}},
    {"log", 0, true, FLAG, false, "1", {}},
    {"screenlog", 0, true, FLAG, false, "1", {}},
    {"logfile", 0, false, TEXT, false, onPlatform("/tmp/orvid.log", "%temp%\\orvid.log"), {}},

    {"serverport", 1, true, PORT, true, "8000", {}},
    {"password", 1, true, TEXT, true, "", {}},
    {"zarnauth", 1, true, TEXT, true, "", {}},
    {"serverip", 1, true, TEXT, true, "", {}},
    {"bitrate", 1, true, INT, true, "96000", {}},
    {"samplerate", 1, true, INT, true, "44100", {}},
    {"channels", 1, true, INT, true, "2", {}},
    {"encoder", 1, true, TEXT, true, "aacp", {}},
    {"mp3quality", 1, true, INT, true, "0", {}},
    {"mp3mode", 1, true, INT, true, "0", {}},
    {"outprotocol", 1, true, PROTO, true, "1", {}},
    {"endpointname", 1, true, TEXT, true, "", {}},
    {"streamid", 1, true, INT, true, "1", {}},
    {"zarnstreamid", 1, true, INT, true, "1", {}},
    {"zarnuserid", 1, true, TEXT, true, "", {}},
    {"zarnradiometadata", 1, true, INT, true, "0", {}},
    {"zarnnewmetadata", 1, true, INT, true, "1", {}},

    {"playlistfile", 2, true, TEXT, false, "", {}},
    {"playlistfilename", 2, true, TEXT, true, "", {}},
    {"playlistfilepath", 2, true, TEXT, true, "", {}},
    {"playlistfromapi", 2, true, INT, true, "0", {}},
    {"djlogin", 2, true, TEXT, true, "dj", {}},
    {"djpassword", 2, true, TEXT, true, "vardo", {}},
    {"djpriority", 2, true, INT, true, "1", {}},
    {"capture", 2, true, FLAG, false, "0", {}},
    {"timemultiplier", 2, true, INT, false, "1", {}},
};

// password and streamid also appear in the main table, but the inherited table stores them apart.
// Section and restart flag are not checked for these rows.
const expectedRow inheritedRows[] = {
    {"portbase", 0, false, INT, false, "8000", {}},
    {"password", 0, false, TEXT, false, "", {}},
    {"streamid", 0, false, INT, true, "1", {}},
    {"streampassword", 0, false, TEXT, true, "", {}},
    {"zarncipherkey", 0, false, TEXT, false, "quixel", {}},
    {"srcip", 0, false, TEXT, false, "", {}},
    {"yp2", 0, false, FLAG, false, "1", {}},
};

// The value type, told from how three probe texts list after being stored:
// every type converts them differently (but integer and protocol alike).
valueType probeType(const optionEntry &row)
{
    // Traces: "40000" lists 40000 under every type except a flag, which lists 1. "-1" lists -1 as
    // INT, REAL or TEXT, 65535 as a port (low 16 bits, unsigned) and 4294967295 as UINT. "2.5x" is
    // 2 under atoi, 2.5 under atof and itself as text.
    const char *const probes[] = {"40000", "-1", "2.5x"};
    std::string listed;
    for (const char *probe : probes) {
        // Instance 1 works for single and multi rows alike, since a single row ignores the
        // instance.
        row.assign(1, probe);
        listed += row.valueAsText(1).toStdString() + "|";
    }
    // Clearing restores the default, with count 1 for a single row and 0 for a multi row, so the
    // row is back in its fresh state for the checks after this one.
    row.clear();
    if (listed == "1|1|1|")
        return FLAG;
    if (listed == "40000|-1|2|")
        return INT;
    if (listed == "40000|65535|2|")
        return PORT;
    if (listed == "40000|4294967295|2|")
        return UINT;
    if (listed == "40000|-1|2.5|")
        return REAL;
    if (listed == "40000|-1|2.5x|")
        return TEXT;
    // An unmatched pattern fails the test; TEXT is returned only so the caller's comparison can
    // still run.
    ADD_FAILURE() << "unknown conversion " << listed;
    return TEXT;
}

// Runs the row's change action against a fresh queue and returns the ids posted.
std::vector<int> postedIds(const optionEntry &row)
{
    // The change action posts through gControlMsgQueue, so it is pointed at a local queue for this
    // call and reset to null before that queue is destroyed.
    controlMsgQueue queue;
    gControlMsgQueue = &queue;
    row.changeAction()();
    gControlMsgQueue = nullptr;
    std::vector<int> ids;
    // The loop takes an id of 0 as the end of the queue. The ids keep the order in which they were
    // popped, and the comparison with the expected list is order-sensitive, so {8, 3} checks order
    // too.
    for (controlMsg msg = queue.pop(); msg.id() != 0; msg = queue.pop())
        ids.push_back(msg.id());
    return ids;
}

void checkRow(const config::optionTable &table, const expectedRow &want)
{
    SCOPED_TRACE(want.key);
    // find plus ASSERT_NE makes a missing key fail and return from checkRow before the row is
    // used.
    const auto it = table.find(want.key);
    ASSERT_NE(it, table.end());
    const optionEntry &row = it->second;
    EXPECT_EQ(row.isMulti(), want.multi);
    if (want.defaultText) {
        EXPECT_EQ(row.defaultAsText().toStdString(), want.defaultText);
    }
    // A fresh option lists its default and counts 1 (single) or 0 (multi).
    EXPECT_EQ(row.valueAsText(want.multi ? 3 : 0), row.defaultAsText());
    EXPECT_EQ(row.count(), want.multi ? 0u : 1u);
    // A protocol converts like an integer; its accessor's type tells them apart.
    EXPECT_EQ(probeType(row), want.type == PROTO ? INT : want.type);
    // Runs after probeType has cleared the row, so the action sees the row at its default.
    EXPECT_EQ(postedIds(row), want.messages);
}

} // namespace

TEST(OptionTable, MainTableRowsMatchTheirDefinitions)
{
    config cfg;
    // Every listed key is found below, so an equal size means the table holds no key beyond the
    // list, provided the list names each key once.
    EXPECT_EQ(cfg.mainTable().size(), sizeof mainRows / sizeof mainRows[0]);
    for (const expectedRow &want : mainRows) {
        checkRow(cfg.mainTable(), want);
        const optionEntry &row = cfg.mainTable().at(want.key);
        // Section and restart flag are checked only for the main table.
        EXPECT_EQ(static_cast<int>(row.section()), want.section) << want.key;
        EXPECT_EQ(row.restartNeeded(), want.restart) << want.key;
    }
}

TEST(OptionTable, InheritedTableHasItsOwnStorage)
{
    config cfg;
    EXPECT_EQ(cfg.inheritedTable().size(), sizeof inheritedRows / sizeof inheritedRows[0]);
    for (const expectedRow &want : inheritedRows)
        checkRow(cfg.inheritedTable(), want);

    // Writes to inherited rows must leave the main table's same-named keys alone. Main password(1)
    // stays empty and main streamid(2) stays 1, while the inherited accessors return the new
    // values.
    cfg.inheritedTable().at("password").assign(0, "server");
    cfg.inheritedTable().at("streamid").assign(2, "7");
    EXPECT_EQ(cfg.password(1).toStdString(), "");
    EXPECT_EQ(cfg.streamid(2), 1);
    EXPECT_EQ(cfg.inheritedPassword().toStdString(), "server");
    EXPECT_EQ(cfg.inheritedStreamid(2), 7);
}

TEST(OptionTable, AliasesShareTheStorageOfTheirKey)
{
    config cfg;
    const config::optionTable &table = cfg.mainTable();
    // An alias shares one store with its key, so a write through the alias shows up through the
    // key's accessor.
    EXPECT_TRUE(table.at("zarnauth").sharesStorageWith(table.at("password")));
    EXPECT_TRUE(table.at("zarnstreamid").sharesStorageWith(table.at("streamid")));

    table.at("zarnauth").assign(2, "x");
    table.at("zarnstreamid").assign(3, "9");
    EXPECT_EQ(cfg.password(2).toStdString(), "x");
    EXPECT_EQ(cfg.streamid(3), 9);
    // zarnauth wrote instance 2, so password now has slots 0 to 2 and counts 3.
    EXPECT_EQ(table.at("password").count(), 3u);
}

TEST(OptionTable, FreshConfigReadsDefaultsThroughAccessors)
{
    config cfg;
    EXPECT_EQ(cfg.adminuser().toStdString(), "admin");
    EXPECT_DOUBLE_EQ(cfg.enhancereplaygain(), 6.0);
    EXPECT_EQ(cfg.bitrate(1), 96000);
    EXPECT_DOUBLE_EQ(cfg.xfadethreshold(), 10.0);
    // Instance 5 was never set, so this multi option lists its default, 8000.
    EXPECT_EQ(cfg.serverport(5), 8000);
    EXPECT_EQ(cfg.outprotocol(1), outProtocol::ranzel1);
    EXPECT_EQ(cfg.xfade(), 1u);
    EXPECT_EQ(cfg.public_(), 0);
    EXPECT_TRUE(cfg.yp2());
    // No main file was loaded, so its name reads empty.
    EXPECT_EQ(cfg.mainConfigFile().toStdString(), "");
}
