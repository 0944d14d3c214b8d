// Endpoint records read from and written into the endpoint options, endpoints
// added, changed and deleted by name, and the DJ accounts and named playlists
// collected from their options.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/runState.h"
#include "config/config.h"
#include "support/testSupport.h"

namespace {

std::vector<std::string> namesOf(config &cfg)
{
    // Names come back in the order getEndpointList lists the endpoints.
    std::list<endpointInfo> list;
    cfg.getEndpointList(list);
    std::vector<std::string> names;
    for (const endpointInfo &e : list)
        names.push_back(e.name.toStdString());
    return names;
}

endpointInfo record(const char *name, int32_t bitrate, outProtocol protocol, int32_t port, const char *pass)
{
    // Every field is set to a value that differs from the defaults seen in the first test, so a
    // round trip shows whether each one was written back.
    endpointInfo e;
    e.name = name;
    e.encoder.type = "mp3";
    e.encoder.bitrate = bitrate;
    e.encoder.samplerate = 32000;
    e.encoder.channels = 1;
    e.encoder.quality = 3;
    e.encoder.mode = 1;
    e.network.protocol = protocol;
    e.network.ip = "10.0.0.1";
    e.network.port = port;
    e.network.password = pass;
    e.network.streamid = 7;
    e.network.userid = "user";
    e.network.radiometadata = true;
    e.network.newmetadata = false;
    return e;
}

// Every field, so a test shows which one differs.
std::string describe(const endpointInfo &e)
{
    // Field order: name, type, bitrate, samplerate, channels, quality, mode, protocol, port,
    // streamid, ip, password, userid, then the radiometadata and newmetadata flags.
    std::string s = e.name.toStdString() + "|" + e.encoder.type.toStdString();
    for (int32_t v : {e.encoder.bitrate, e.encoder.samplerate, e.encoder.channels, e.encoder.quality,
                      e.encoder.mode, static_cast<int32_t>(e.network.protocol), e.network.port, e.network.streamid})
        s += "|" + std::to_string(v);
    s += "|" + e.network.ip.toStdString() + "|" + e.network.password.toStdString() + "|" +
         e.network.userid.toStdString() + "|" + (e.network.radiometadata ? "r" : "-") +
         (e.network.newmetadata ? "n" : "-");
    return s;
}

} // namespace

TEST(EndpointRecords, EndpointsExistUpToTheLastProtocolInstance)
{
    testsupport::TempDir dir;
    config cfg;
    // Only outprotocol_2 is set, yet endpoint 1 is listed too, with the default protocol 1.
    cfg.loadMainFile(dir.write("a.conf", "outprotocol_2=3\n"));

    std::vector<endpointInfo> endpoints;
    cfg.getEndpointVector(endpoints);
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(describe(endpoints[0]), "endpoint1|aacp|96000|44100|2|0|0|1|8000|1||||-n");
    EXPECT_EQ(describe(endpoints[1]), "endpoint2|aacp|96000|44100|2|0|0|3|8000|1||||-n");
    EXPECT_EQ(cfg.endpointCount(), 3);
}

TEST(EndpointRecords, AddOverwriteAndDeleteByName)
{
    // restartNeededFlag is a shared global, so it is cleared before the checks and again at the
    // end so other tests start from false.
    restartNeededFlag = false;
    config cfg;
    EXPECT_EQ(cfg.endpointCount(), 1);
    EXPECT_TRUE(namesOf(cfg).empty());
    endpointInfo removed;
    // An empty configuration has no endpoints, so even the generated name endpoint1 is not found.
    EXPECT_FALSE(cfg.deleteEndpoint("endpoint1", removed));

    // Each new name takes the next instance: a is 1, b is 2, c is 3.
    cfg.setEndpoint(record("a", 64000, outProtocol::ranzel1, 8000, "pa"));
    EXPECT_TRUE(restartNeededFlag.load());
    EXPECT_EQ(namesOf(cfg), (std::vector<std::string>{"a"}));
    cfg.setEndpoint(record("b", 128000, outProtocol::zarnoph20, 8010, "pb"));
    cfg.setEndpoint(record("c", 32000, outProtocol::zarnoph21, 8020, "pc"));
    EXPECT_EQ(namesOf(cfg), (std::vector<std::string>{"a", "b", "c"}));

    // Overwriting by name keeps the count.
    restartNeededFlag = false;
    cfg.setEndpoint(record("b", 192000, outProtocol::zarnoph21, 9000, "pb2"));
    EXPECT_TRUE(restartNeededFlag.load());
    EXPECT_EQ(cfg.endpointCount(), 4);
    // b was instance 2, so bitrate(2) shows that the existing instance was rewritten in place.
    EXPECT_EQ(cfg.bitrate(2), 192000);

    restartNeededFlag = false;
    // An unknown name changes nothing and does not ask for a restart.
    EXPECT_FALSE(cfg.deleteEndpoint("x", removed));
    EXPECT_FALSE(restartNeededFlag.load());
    EXPECT_EQ(cfg.endpointCount(), 4);

    // The removed record is returned through removed, and c moves down from instance 3 to instance
    // 2.
    EXPECT_TRUE(cfg.deleteEndpoint("b", removed));
    EXPECT_TRUE(restartNeededFlag.load());
    EXPECT_EQ(describe(removed), describe(record("b", 192000, outProtocol::zarnoph21, 9000, "pb2")));
    std::vector<endpointInfo> left;
    cfg.getEndpointVector(left);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(describe(left[0]), describe(record("a", 64000, outProtocol::ranzel1, 8000, "pa")));
    EXPECT_EQ(describe(left[1]), describe(record("c", 32000, outProtocol::zarnoph21, 8020, "pc")));
    restartNeededFlag = false;
}

TEST(EndpointRecords, UnnamedEndpointsAreDeletedByTheirListedName)
{
    config cfg;
    // Setting only instance 3 makes instances 1 to 3 exist, all unnamed, so they are listed as
    // endpoint plus their instance number.
    cfg.set_outprotocol(3, outProtocol::zarnoph20);
    cfg.set_bitrate(3, 24000);
    EXPECT_EQ(namesOf(cfg), (std::vector<std::string>{"endpoint1", "endpoint2", "endpoint3"}));
    endpointInfo removed;
    EXPECT_TRUE(cfg.deleteEndpoint("endpoint2", removed));
    // The endpoint that moved down keeps the name it was listed under.
    EXPECT_EQ(namesOf(cfg), (std::vector<std::string>{"endpoint1", "endpoint3"}));
    // The former instance 3 now sits at instance 2, as its bitrate shows.
    EXPECT_EQ(cfg.bitrate(2), 24000);
    restartNeededFlag = false;
}

TEST(EndpointRecords, PortsAreSixteenBitsReadAndListedUnsigned)
{
    testsupport::TempDir dir;
    config cfg;
    cfg.loadMainFile(dir.write("a.conf", "outprotocol_1=1\nendpointname_1=e\nserverport_1=40000\n"));
    std::list<endpointInfo> list;
    cfg.getEndpointList(list);
    ASSERT_EQ(list.size(), 1u);
    // The file's 40000 is listed as an unsigned 16-bit value.
    EXPECT_EQ(list.front().network.port, 40000);

    cfg.setEndpoint(list.front());
    // Stored as a signed 16-bit option: 40000 - 65536 = -25536, while its text form stays 40000.
    EXPECT_EQ(cfg.serverport(1), -25536);
    EXPECT_EQ(cfg.mainTable().at("serverport").valueAsText(1).toStdString(), "40000");
    EXPECT_EQ(cfg.endpointCount(), 2);

    endpointInfo wide = list.front();
    wide.network.port = 70000; // the low 16 bits are stored
    cfg.setEndpoint(wide);
    // 70000 - 65536 = 4464 survives in the low 16 bits.
    EXPECT_EQ(cfg.serverport(1), 4464);
    restartNeededFlag = false;
}

TEST(EndpointRecords, MaskedPasswordKeepsTheStoredOneAndLineBreaksAreRefused)
{
    config cfg;
    cfg.setEndpoint(record("a", 64000, outProtocol::ranzel1, 8000, "secret"));
    // A masked password on an existing name keeps the stored password, while the other fields,
    // such as the bitrate, are still updated.
    cfg.setEndpoint(record("a", 96000, outProtocol::ranzel1, 8000, "********"));
    EXPECT_EQ(cfg.password(1).toStdString(), "secret");
    EXPECT_EQ(cfg.bitrate(1), 96000);
    // A new endpoint sent with the mask gets the default password.
    cfg.setEndpoint(record("b", 64000, outProtocol::ranzel1, 8000, "********"));
    EXPECT_EQ(cfg.password(2).toStdString(), "");

    const auto withName = [](const char *name) { return record(name, 1, outProtocol::ranzel1, 1, "p"); };
    // Each entry carries one bad field, and errors[i] names the field the message must mention.
    endpointInfo fields[5] = {withName("x\ny"), withName("x"), withName("x"), withName("x"), withName("x")};
    fields[1].encoder.type = "mp3\r";
    // The length argument keeps the trailing NUL inside the string.
    fields[2].network.ip = std::string("1.2.3.4\0", 8);
    fields[3].network.password = "p\nq";
    fields[4].network.userid = "\n";
    const char *errors[5] = {"name", "encoder", "ip", "password", "userid"};
    for (int i = 0; i < 5; ++i) {
        try {
            cfg.setEndpoint(fields[i]);
            ADD_FAILURE() << errors[i] << " accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("The endpoint's ") + errors[i] + " holds a line break or NUL character");
        }
        // A refused record leaves the endpoint list unchanged, so nothing is written partially.
        EXPECT_EQ(namesOf(cfg), (std::vector<std::string>{"a", "b"}));
    }

    // A text whose line would be longer than the loader reads at once is
    // refused too: "endpointname_3=" + name + the line end ("\r\n" on
    // Windows) may take 4095 bytes.
    const std::string longest(4095 - 15 - std::strlen(testsupport::onPlatform("\n", "\r\n")), 'n');
    endpointInfo tooLong[5] = {withName(""), withName("x"), withName("x"), withName("x"), withName("x")};
    tooLong[0].name = longest + "n";
    // 4095 bytes of value alone already exceed the line limit whatever the key is.
    tooLong[1].encoder.type = std::string(4095, 'e');
    tooLong[2].network.ip = std::string(4095, 'i');
    tooLong[3].network.password = std::string(4095, 'p');
    tooLong[4].network.userid = std::string(4095, 'u');
    for (int i = 0; i < 5; ++i) {
        try {
            cfg.setEndpoint(tooLong[i]);
            ADD_FAILURE() << errors[i] << " accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("The endpoint's ") + errors[i] + " is too long for the configuration file");
        }
        EXPECT_EQ(namesOf(cfg), (std::vector<std::string>{"a", "b"}));
    }
    // A name of exactly the longest allowed length is accepted and becomes instance 3.
    cfg.setEndpoint(withName(longest.c_str()));
    EXPECT_EQ(cfg.endpointname(3).toStdString(), longest);
    restartNeededFlag = false;
}

TEST(EndpointRecords, DJAccountsFromTheirOptions)
{
    testsupport::TempDir dir;
    config cfg;
    cfg.loadMainFile(dir.write("a.conf",
                               "djlogin_1=alice\ndjpassword_1=wonder\ndjpriority_1=5\n"
                               "djlogin_2=bob\n"
                               "djlogin_3=alice\ndjpassword_3=later\ndjpriority_3=2\n"));
    // Three instances collapse to two names because instance 3 reuses alice.
    const config::djMap djs = cfg.getDJs();
    ASSERT_EQ(djs.size(), 2u);
    // No entry appears under the default name dj, so only names that are actually present in the
    // file are collected.
    EXPECT_EQ(djs.count("dj"), 0u);
    // A later instance with the same name replaces the earlier one.
    const djInfo &alice = djs.at("alice");
    EXPECT_EQ(alice.priority, 2);
    EXPECT_EQ(alice.password.toStdString(), "later");
    const djInfo &bob = djs.at("bob");
    // bob set only a login, so his priority, password, ban time and flags are the defaults.
    EXPECT_EQ(bob.priority, 1);
    EXPECT_EQ(bob.password.toStdString(), "vardo");
    EXPECT_EQ(bob.bannedUntil, 0);
    EXPECT_FALSE(bob.enabled || bob.archive);

    config none;
    // Without a loaded file there are no DJ accounts at all.
    EXPECT_TRUE(none.getDJs().empty());
}

TEST(EndpointRecords, PlaylistsStopAtTheFirstIncompleteInstance)
{
    testsupport::TempDir dir;
    // Cases: instance 2 is missing, so instance 3 is never read; a later rock replaces the earlier
    // one; a name without a path is incomplete and yields nothing; an empty file yields nothing.
    const struct {
        const char *file;
        config::playlistMap expected;
    } cases[] = {
        {"playlistfilename_1=rock\nplaylistfilepath_1=rock.lst\n"
         "playlistfilename_3=jazz\nplaylistfilepath_3=jazz.lst\n",
         {{"rock", "rock.lst"}}},
        {"playlistfilename_1=rock\nplaylistfilepath_1=rock.lst\n"
         "playlistfilename_2=jazz\nplaylistfilepath_2=jazz.lst\n"
         "playlistfilename_3=rock\nplaylistfilepath_3=rock2.lst\n",
         {{"jazz", "jazz.lst"}, {"rock", "rock2.lst"}}},
        {"playlistfilename_1=rock\n", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        config cfg;
        cfg.loadMainFile(dir.write("p.conf", c.file));
        // The file text is printed on failure so the failing case can be identified.
        EXPECT_EQ(cfg.getPlaylists(), c.expected) << c.file;
    }
}
