// The admin API operations driven through handleApiRequest with the real
// configuration, playlist, DJ and calendar managers in a temporary folder.

#include "audio/capture/capture.h"
#include "broadcast/upperServices.h"
#include "config/config.h"
#include "config/configRewriteSources.h"
#include "config/controlMsgQueue.h"
#include "config/runState.h"
#include "foundation/clock.h"
#include "foundation/functionName.h"
#include "foundation/socketOps.h"
#include "sources/calendarMgr.h"
#include "sources/djMgr.h"
#include "sources/playlistManager.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "web/apiDJOps.h"
#include "web/apiLogger.h"
#include "web/apiRequest.h"
#include "web/apiXml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <set>

namespace {

class apiOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_archive = m_dir.file("archive/");
        std::filesystem::create_directory(m_archive);
        std::filesystem::create_directory(m_dir.file("priority"));
        m_master = m_dir.write("master.lst", "a.wav\r\nb.wav\r\n");
        m_outside = m_dir.write("outside.lst", "c.wav\r\n");
        gConfig.loadMainFile(m_dir.write("orvid.conf", "logfile=none\nscreenlog=0\narchive=" + m_archive +
                                                           "\nplaylists=" + m_dir.file("priority/") + "\nplaylistfile=" +
                                                           m_master + "\noutprotocol_1=1\nencoder_1=mp3\n"
                                                           "serverport_1=40000\npassword_1=endpointPw\n"
                                                           "endpointname_1=first\n"));
        restartNeededFlag = false;
        m_playlists.setup(gConfig.playlistfile(), gConfig.playlists(), gConfig.archive());
        m_playlists.registerPlaylist("outside", m_outside, false);
        djInfo alice(2, "alice", "alicePw");
        m_djs.setDJs({{"alice", alice}});
        m_calendar.addDJEvent(calendarTimes(), "", "ghost");
        processPlaylistManager = &m_playlists;
        processDJManager = &m_djs;
        processCalendarManager = &m_calendar;
        gControlMsgQueue = &m_messages;
        // The programme's DJ is the one the DJ manager has on the air, as
        // in a run.
        broadcastUpperServices upper;
        upper.activeDJ = [this](uniString::utf8 &name) {
            std::string type;
            return m_djs.djOnAir(name, type);
        };
        installBroadcastUpperServices(upper);
    }

    void TearDown() override
    {
        installBroadcastUpperServices(broadcastUpperServices());
        gControlMsgQueue = nullptr;
        processPlaylistManager = nullptr;
        processDJManager = nullptr;
        processCalendarManager = nullptr;
        captureActiveFlag = false;
        skipTrackFlag = false;
        restartNeededFlag = false;
        gConfig.resetAll();
    }

    // The reply body of a request with that form body.
    static std::string api(const std::string &body)
    {
        refPtr<httpServer_RequestEntry> entry(new httpServer_RequestEntry());
        entry->setUri("POST", "/api");
        entry->headers["content-type"] = "application/x-www-form-urlencoded";
        entry->body = body;
        handleApiRequest(entry);
        const std::size_t at = entry->response.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : entry->response.substr(at + 4);
    }

    static std::string frame(const std::string &seq, const std::string &body)
    {
        return apiXmlHeader + "<response seq=\"" + seq + "\">\n" + body + "</response>\n";
    }

    std::set<std::string> archiveFiles() const
    {
        std::set<std::string> names;
        if (DIR *d = ::opendir(m_archive.c_str())) {
            while (const dirent *e = ::readdir(d))
                names.insert(e->d_name);
            ::closedir(d);
        }
        return names;
    }

    testsupport::TempDir m_dir;
    std::string m_archive, m_master, m_outside;
    playlistManager m_playlists;
    djMgr m_djs;
    calendarMgr m_calendar;
    controlMsgQueue m_messages;
};

} // namespace

TEST_F(apiOps, setoptionsAndTestTakeParametersInByteOrder)
{
    EXPECT_EQ(api("op=test&seq=1&b=2&a=%26&B=3"),
              frame("1", "<data>\n<param>\n<key>B</key><value>3</value></param>\n"
                         "<param>\n<key>a</key><value>&amp;</value></param>\n"
                         "<param>\n<key>b</key><value>2</value></param>\n"
                         "<param>\n<key>op</key><value>test</value></param>\n"
                         "<param>\n<key>seq</key><value>1</value></param>\n</data>\n"));

    // "shuffle" sorts before the unknown "zzz" and still is not applied.
    EXPECT_EQ(api("op=setoptions&seq=2&zzz=1&shuffle=0"),
              frame("2", "<error>Unknown option zzz</error>"));
    EXPECT_EQ(gConfig.shuffle(), 1);
    // A restart option is held pending; the marker follows the body.
    EXPECT_EQ(api("op=setoptions&seq=3&xfade=4&streamtitle=%3CA%26B%3E"), frame("3", "<restart>1</restart>\n"));
    EXPECT_EQ(gConfig.xfade(), 1u);
    EXPECT_EQ(gConfig.streamtitle(), "N/A");
    EXPECT_EQ(api("op=setoptions&seq=4&bitrate=1"),
              frame("4", "<error>The option bitrate is not a standard option</error><restart>1</restart>\n"));

    const std::string options = api("op=getoptions&seq=5");
    EXPECT_NE(options.find("<response seq=\"5\">\n<restart>1</restart>\n<data>\n<options>\n<serverintrofile>"),
              std::string::npos);
    EXPECT_NE(options.find("<xfade>4</xfade>"), std::string::npos);
    EXPECT_NE(options.find("<streamtitle>&lt;A&amp;B&gt;</streamtitle>"), std::string::npos);
    EXPECT_NE(options.find("<adminpassword>********</adminpassword>"), std::string::npos);
    EXPECT_NE(options.find("<nextlookahead>"), std::string::npos);
    std::size_t elements = 0;
    for (std::size_t at = options.find("</"); at != std::string::npos; at = options.find("</", at + 1))
        ++elements;
    EXPECT_EQ(elements, 70u + 4u);  // the options, </restart>, </options>, </data>, </response>
    // Its running value again takes the pending value back.
    api("op=setoptions&seq=6&xfade=1");
    EXPECT_NE(api("op=getoptions&seq=7").find("<xfade>1</xfade>"), std::string::npos);
}

TEST_F(apiOps, endpointXmlMasksThePasswordAndShowsThePortUnsigned)
{
    const std::string listed = api("op=getendpoints&seq=1");
    EXPECT_EQ(listed, frame("1", "<data>\n<endpointlist>\n<endpoint>\n<name>first</name>\n<encoder type=\"mp3\">\n"
                                 "<bitrate>96000</bitrate><samplerate>44100</samplerate><channels>2</channels><mp3>\n"
                                 "<quality>0</quality><mode>0</mode></mp3>\n</encoder>\n<network protocol=\"1\">\n"
                                 "<ip></ip><port>40000</port><ranzel>\n<password>********</password></ranzel>\n"
                                 "</network>\n</endpoint>\n</endpointlist>\n</data>\n"));

    // A Zarnoph endpoint without a password: the default stays stored, as
    // the default of every other field left out (newmetadata 1).
    const std::string added = api("op=setendpoint&seq=2&name=z%26&encoder=aacp&bitrate=64000&samplerate=44100"
                                  "&channels=2&protocol=3&ip=127.0.0.1&port=8100&streamid=7&userid=u%3C&radiometadata=1");
    EXPECT_EQ(added, frame("2", "<restart>1</restart>\n<endpoint>\n<name>z&amp;</name>\n<encoder type=\"aacp\">\n"
                                "<bitrate>64000</bitrate><samplerate>44100</samplerate><channels>2</channels><aacp>\n"
                                "</aacp>\n</encoder>\n<network protocol=\"3\">\n<ip>127.0.0.1</ip><port>8100</port><zarn>\n"
                                "<streamid>7</streamid><userid>u&lt;</userid><radiometadata>1</radiometadata>"
                                "<newmetadata>1</newmetadata></zarn>\n</network>\n</endpoint>\n"));
    // Replacing the first endpoint with a new password stores it.
    api("op=setendpoint&seq=3&name=first&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1"
        "&ip=localhost&port=8000&password=newPw");
    std::list<endpointInfo> endpoints;
    gConfig.getEndpointList(endpoints);
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints.front().network.password, "newPw");
    EXPECT_EQ(endpoints.back().name, "z&");
    EXPECT_EQ(api("op=getendpoints&seq=4&name=nobody"),
              frame("4", "<restart>1</restart>\n<data>\n<endpointlist>\n</endpointlist>\n</data>\n"));
    const std::string removed = api("op=deleteendpoint&seq=5&name=first");
    EXPECT_NE(removed.find("<name>first</name>"), std::string::npos);
    EXPECT_EQ(removed.find("newPw"), std::string::npos);
    EXPECT_NE(removed.find("</endpoint>\n<restart>1</restart>\n</response>\n"), std::string::npos);
}

TEST_F(apiOps, refusalsAnswerTheirErrorAndChangeNothing)
{
    // A list file in the station's folder that runs a command when it plays.
    const std::string withCommand = m_dir.write("commands.lst", "a.wav\r\n#!echo b.wav\r\n");
    const auto snapshot = [this] {
        std::string text;
        for (const char *op : {"getoptions", "getendpoints", "listdjs", "listplaylists", "listevents"})
            text += api(std::string("op=") + op + "&seq=s");
        for (const std::string &name : archiveFiles())
            text += name + "\n";
        return text + testsupport::readFile(m_master) + testsupport::readFile(m_outside);
    };
    // The file now holds a value the start refuses, which the run never took.
    const std::string configFile = m_dir.file("orvid.conf");
    m_dir.write("orvid.conf", testsupport::readFile(configFile) + "bitrate_1=12\n");
    const std::string before = snapshot();
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"op=setoptions&shuffle=0&streamtitle=x&zz=1", "<error>Unknown option zz</error>"},
        {"op=setoptions&adminport=70000",
         "<error>Invalid value 70000 for option adminport: adminport takes 0 or a whole number from 1 to 65535</error>"},
        // The value check is the configuration file's: a later pair that is
        // fine is not stored either.
        {"op=setoptions&djport=2147483647&streamtitle=x",
         "<error>Invalid value 2147483647 for option djport: djport takes 0 or a whole number from 1 to 65534</error>"},
        {"op=setoptions&xfade=99999999999", "<error>Invalid value 99999999999 for option xfade: xfade takes a whole"},
        {"op=setoptions&log=abc", "<error>Invalid value abc for option log: log takes 0 or 1</error>"},
        {"op=setoptions&streamtitle=a%0Ab", "holds a line break"},
        // A zero byte is refused wherever it is sent, never cut off.
        {"op=setoptions&streamtitle=a%00b", "<error>The value of option streamtitle holds a line break or NUL"},
        // Other control characters, which the stored text would lose or
        // carry raw into the file: C0, DEL, C1 in UTF-8 or as a Latin-1 byte.
        {"op=setoptions&genre=%1Bctl%1B", "<error>The value of option genre holds a control character</error>"},
        {"op=setoptions&vuk=a%7Fb", "<error>The value of option vuk holds a control character</error>"},
        {"op=setoptions&irc=x%C2%85y", "<error>The value of option irc holds a control character</error>"},
        {"op=setoptions&streamtitle=a%09b", "<error>The value of option streamtitle holds a control character</error>"},
        {"op=setoptions&zorp=Caf%85", "<error>The value of option zorp holds a control character</error>"},
        {"op=setoptions&djbroadcasts=rec%1B", "<error>The value of option djbroadcasts holds a control character"},
        {"op=setoptions&adminpassword=Se%01cret77", "<error>The value of option adminpassword holds a control"},
        {"op=setoptions&flashpolicyfile=%09policy.xml", "<error>Invalid value \tpolicy.xml for option flashpolicyfile: "
                                                         "flashpolicyfile takes no white space"},
        {"op=setendpoint&name=a%00b&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=8000"
         "&ip=127.0.0.1",
         "<error>The endpoint&apos;s name holds a line break or NUL character</error>"},
        {"op=adddj&name=zed%00x&password=p&priority=1", "<error>The DJ&apos;s name holds a line break or NUL"},
        {"op=addevent&type=dj&name=alice%00x", "<error>Invalid characters in DJ name</error>"},
        {"op=addevent&type=dj&name=alice&starttime=10:00:00%00x", "<error>Invalid start time 10:00:00</error>"},
        {"op=addplaylist&name=p&format=list&entry0=a.wav%00x", "<error>Invalid playlist entry</error>"},
        {"op=setendpoint&name=n&encoder=ogg&protocol=1&port=8000", "<error>Unknown encoder type ogg</error>"},
        {"op=setendpoint&name=n&encoder=&protocol=1&port=8000", "<error>Unknown encoder type </error>"},
        {"op=setendpoint&name=n&encoder=mp3&protocol=4&port=8000", "<error>Unknown protocol 4</error>"},
        {"op=setendpoint&name=n&encoder=mp3&protocol=1&port=65536", "<error>Invalid port 65536</error>"},
        {"op=setendpoint&name=n&encoder=mp3&protocol=1&port=0", "<error>Invalid port 0</error>"},
        // A Ranzel 1 server takes its sources on the port after its own.
        {"op=setendpoint&name=n&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=65535"
         "&ip=127.0.0.1",
         "<error>Invalid port 65535: serverport of a Ranzel 1 endpoint goes up to 65534: its server takes the "
         "source on the port after it</error>"},
        {"op=setendpoint&name=a%0Db&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=8000"
         "&ip=127.0.0.1",
         "holds a line break"},
        // What the encoder or the senders would refuse at the next start.
        {"op=setendpoint&name=n&encoder=mp3&bitrate=128000&samplerate=96000&channels=2&protocol=1&port=8000"
         "&ip=127.0.0.1",
         "<error>Endpoint n cannot start: the mp3 encoder refuses samplerate 96000, channels 2, bitrate 128000"},
        // Each field passes the rule of the option it is stored in, as the
        // configuration file's reader applies it at the next start.
        {"op=setendpoint&name=n&encoder=mp3&bitrate=-1&samplerate=44100&channels=2&protocol=1&port=8000&ip=127.0.0.1",
         "<error>Invalid value -1 for bitrate: bitrate takes a whole number from 8000 to 640000</error>"},
        {"op=setendpoint&name=n&encoder=mp3&bitrate=128000&samplerate=0&channels=2&protocol=1&port=8000&ip=127.0.0.1",
         "<error>Invalid value 0 for samplerate: samplerate takes a whole number from 8000 to 96000</error>"},
        {"op=setendpoint&name=n&encoder=aac&bitrate=64000&samplerate=44100&channels=0&protocol=1&port=8000&ip=127.0.0.1",
         "<error>Invalid value 0 for channels: channels takes a whole number from 1 to 2</error>"},
        {"op=setendpoint&name=n&encoder=aac&bitrate=64000&samplerate=44100&channels=6&protocol=1&port=8000&ip=127.0.0.1",
         "<error>Invalid value 6 for channels: channels takes a whole number from 1 to 2</error>"},
        {"op=setendpoint&name=n&encoder=aac&bitrate=64000x&samplerate=44100&channels=2&protocol=1&port=8000"
         "&ip=127.0.0.1",
         "<error>Invalid value 64000x for bitrate: bitrate takes a whole number from 8000 to 640000</error>"},
        {"op=setendpoint&name=n&encoder=aac&bitrate=64000&samplerate=44100&channels=2&protocol=3&port=8000"
         "&ip=127.0.0.1&streamid=-1",
         "<error>Invalid value -1 for streamid: streamid takes a whole number from 0 to 2147483647</error>"},
        {"op=setendpoint&name=n&encoder=aac&bitrate=64000&samplerate=44100&channels=2&protocol=3&port=8000"
         "&ip=127.0.0.1&streamid=99999999999",
         "<error>Invalid value 99999999999 for streamid: streamid takes a whole number from 0 to 2147483647</error>"},
        {"op=setendpoint&name=n&encoder=aac&bitrate=64000&samplerate=44100&channels=2&protocol=3&port=8000"
         "&ip=127.0.0.1&newmetadata=2",
         "<error>Invalid value 2 for newmetadata: zarnnewmetadata takes 0 or 1</error>"},
        {"op=setendpoint&name=n&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=8000%20"
         "&ip=127.0.0.1",
         "<error>Invalid value 8000  for port: serverport takes no white space at either end"},
        {"op=setendpoint&name=n&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1x&port=8000"
         "&ip=127.0.0.1",
         "<error>Invalid value 1x for protocol: outprotocol takes a whole number from 1 to 3</error>"},
        {"op=setendpoint&name=n&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=8000"
         "&ip=127.0.0.1&quality=",
         "<error>Invalid value  for quality: mp3quality takes a whole number from"},
        // An address the senders could not even look up; a new endpoint
        // needs one, and one given empty is refused too.
        {"op=setendpoint&name=n&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=8000"
         "&ip=radio..example",
         "<error>Invalid server address radio..example: not an IPv4 address or a host name</error>"},
        {"op=setendpoint&name=n&ip=radio%20example", "<error>Invalid server address radio example: not an IPv4"},
        {"op=setendpoint&name=n&ip=192.168.1.300", "<error>Invalid server address 192.168.1.300: not an IPv4"},
        {"op=setendpoint&name=n&ip=1.2.3.4.5", "<error>Invalid server address 1.2.3.4.5: not an IPv4"},
        {"op=setendpoint&name=n&ip=::1", "<error>Invalid server address ::1: not an IPv4"},
        {"op=setendpoint&name=n&ip=" + std::string(64, 'a') + ".example", "<error>Invalid server address aaaa"},
        {"op=setendpoint&name=n&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&port=8000",
         "<error>Invalid server address : not an IPv4 address"},
        {"op=setendpoint&name=first&ip=", "<error>Invalid server address : not an IPv4 address"},
        // A field given is checked, whatever the endpoint held.
        {"op=setendpoint&name=first&encoder=", "<error>Unknown encoder type </error>"},
        {"op=setendpoint&name=first&port=", "<error>Invalid port 0</error>"},
        {"op=setendpoint&name=first&bitrate=", "<error>Invalid value  for bitrate: bitrate takes a whole number"},
        {"op=deleteendpoint&name=nobody%3C", "<error>Endpoint nobody&lt; not found</error>"},
        {"op=playlistdata", "<error>() Name parameter can not be empty</error>"},
        {"op=playlistdata&name=outside&max=3", "<error>(outside) Both max and page parameters must be provided"},
        {"op=playlistdata&name=caf%C3%A9", "<error>(caf\xc3\xa9) caf\xc3\xa9 not found</error>"},
        {"op=addplaylist&name=a%09b&format=list&entry0=x.wav", "<error>Invalid playlist name a\tb</error>"},
        {"op=addplaylist&name=a%01b&format=file&filename=x.lst", "<error>Invalid playlist name ab</error>"},
        {"op=addplaylist&name=p&format=file&filename=x%0A.lst", "<error>Invalid filename x"},
        {"op=addplaylist&name=p&format=list&entry0=a.wav&entry1=%23!rm%20-rf%20x", "#! are not accepted"},
        // Command entries as the list reader finds them: behind a byte order
        // mark, or as the file of a PLS list.
        {"op=addplaylist&name=p&format=list&entry0=%EF%BB%BF%23!touch%20x&entry1=a.wav", "#! are not accepted"},
        {"op=addplaylist&name=p&format=list&entry0=%5Bplaylist%5D&entry1=File1%3D%23!touch%20x",
         "#! are not accepted"},
        {"op=addplaylist&name=p&format=file&filename=" + withCommand,
         "<error>Playlist file " + withCommand + " holds entries starting with #!, which are not accepted</error>"},
        {"op=addplaylist&name=..&format=list&entry0=a.wav", "<error>Invalid playlist name ..</error>"},
        // Lines /writeconfig could not write whole.
        {"op=addplaylist&name=" + std::string(4080, 'n') + "&format=list&entry0=a.wav",
         "<error>The playlist name is too long for the configuration file</error>"},
        {"op=addplaylist&name=p&format=file&filename=" + std::string(4080, 'f') + ".lst",
         "<error>The playlist&apos;s filename is too long for the configuration file</error>"},
        {"op=addplaylist&name=p&format=list", "<error>Entry list is empty</error>"},
        {"op=addplaylist&name=p", "<error>Unknown format type </error>"},
        {"op=addplaylist&name=caf%C3%A9&format=x", "<error>Unknown format type x</error>"},
        {"op=deleteplaylist&name=outside&deletefile=1", "<error>Only files in the archive folder can be deleted"},
        {"op=deleteplaylist&name=master&deletefile=1", "<error>You cannot delete the main playlist</error>"},
        {"op=deleteplaylist&name=caf%C3%A9", "<error>caf&#195;&#169; not found</error>"},
        {"op=addevent&type=Relay&url=http://x/", "<error>Event type Relay is not supported.</error>"},
        // A login the relay cannot send, written with "%40" or begun where the port stands.
        {"op=addevent&type=relay&url=http://u:Secret5%2540127.0.0.1:24100/",
         "<error>Url holds &quot;%40&quot; before its path"},
        {"op=addevent&type=relay&url=http://u:Secret5/", "<error>Url port is not a number</error>"},
        {"op=addevent&type=dj", "<error>DJ name cannot be empty</error>"},
        {"op=deleteevent", "<error>id value is out of range</error>"},
        {"op=deleteevent&id=99", "<error>id not found</error>"},
        {"op=abortevent&id=", "<error>id value is out of range</error>"},
        // Ids are digits only: none of these may act on event 1 or 5.
        {"op=deleteevent&id=1abc", "<error>Invalid id 1abc</error>"},
        {"op=deleteevent&id=1e9", "<error>Invalid id 1e9</error>"},
        {"op=deleteevent&id=%205%20", "<error>Invalid id  5 </error>"},
        {"op=deleteevent&id=-1", "<error>Invalid id -1</error>"},
        {"op=abortevent&id=%2B1", "<error>Invalid id +1</error>"},
        // Event times that are not real.
        {"op=addevent&type=dj&name=alice&startdate=2026/13/45", "<error>Invalid start date 2026/13/45</error>"},
        {"op=addevent&type=dj&name=alice&startdate=2026/02/29", "<error>Invalid start date 2026/02/29</error>"},
        {"op=addevent&type=dj&name=alice&enddate=2026//01", "<error>Invalid end date 2026//01</error>"},
        {"op=addevent&type=dj&name=alice&enddate=abc", "<error>Invalid end date abc</error>"},
        {"op=addevent&type=dj&name=alice&starttime=99:99:99", "<error>Invalid start time 99:99:99</error>"},
        {"op=addevent&type=dj&name=alice&starttime=24:00:00", "<error>Invalid start time 24:00:00</error>"},
        {"op=addevent&type=dj&name=alice&starttime=-1:00:00", "<error>Invalid start time -1:00:00</error>"},
        {"op=addevent&type=relay&url=http://x/&duration=1:60:00", "<error>Invalid duration 1:60:00</error>"},
        {"op=addevent&type=relay&url=http://x/&duration=%201:00:00", "<error>Invalid duration  1:00:00</error>"},
        {"op=addevent&type=relay&url=http://x/&duration=10::30", "<error>Invalid duration 10::30</error>"},
        {"op=addevent&type=relay&url=http://x/&duration=999999:00:00", "<error>Invalid duration 999999:00:00</error>"},
        {"op=addevent&type=playlist&name=master&timeoffset=abc", "<error>Invalid time offset abc</error>"},
        {"op=addevent&type=playlist&name=master&repeat=-1", "<error>Invalid repeat -1</error>"},
        {"op=addevent&type=playlist&name=master&repeat=256", "<error>Invalid repeat 256</error>"},
        {"op=addevent&type=playlist&name=master&repeat=2x", "<error>Invalid repeat 2x</error>"},
        {"op=addevent&type=playlist&name=master&repeat=128&starttime=00:00:00",
         "<error>A time periodic event needs a start time of at least 00:00:01 as its period</error>"},
        {"op=adddj", "<error>Name is missing</error>"},
        {"op=adddj&name=bob&priority=1", "<error>Password is missing</error>"},
        {"op=adddj&name=bob&password=x", "<error>Priority is missing</error>"},
        {"op=adddj&name=alice&password=x&priority=1", "<error>DJ `alice&apos; already exists</error>"},
        {"op=modifydj&name=bob&password=x&priority=1", "<error>DJ `bob&apos; could not be found</error>"},
        // Accounts the configuration file could not carry or no login could name.
        {"op=adddj&name=bo%0Ab&password=x&priority=1", "<error>The DJ&apos;s name holds a line break or NUL"},
        {"op=adddj&name=bo%0Db&password=x&priority=1", "<error>The DJ&apos;s name holds a line break or NUL"},
        {"op=adddj&name=bob&password=x%0Ay&priority=1", "<error>The DJ&apos;s password holds a line break or NUL"},
        {"op=adddj&name=bo%3Ab&password=x&priority=1", "<error>A DJ name cannot hold a colon</error>"},
        {"op=adddj&name=bob&password=x&priority=-1", "<error>The DJ&apos;s priority cannot be negative</error>"},
        {"op=modifydj&name=alice&password=a%0D%0Ab&priority=1", "<error>The DJ&apos;s password holds a line break"},
        {"op=modifydj&name=alice&password=x&priority=-5", "<error>The DJ&apos;s priority cannot be negative</error>"},
        // The ICY-style login line "name:password" holds 250 bytes at most.
        {"op=adddj&name=bob&password=" + std::string(247, 'p') + "&priority=1",
         "<error>The DJ&apos;s name and password make a login line name:password of 251 bytes, longer than the 250 "
         "bytes the ICY-style DJ login takes</error>"},
        {"op=modifydj&name=alice&password=" + std::string(300, 'p') + "&priority=1",
         "<error>The DJ&apos;s name and password make a login line name:password of 306 bytes"},
        {"op=deletedj&name=ghost",
         std::string("<error>") + failureFunctionName("deleteDJ", "djMgr::deleteDJ") +
             " `ghost&apos; does not exist.</error>"},
        {"op=unkickdj", "<error>No name provided</error>"},
        {"op=kickdj&name=alice&duration=30", "<error>Invalid duration 30</error>"},
        {"op=kickdj&name=alice&duration=1:2", "<error>Invalid duration 1:2</error>"},
        {"op=kickdj&name=alice&duration=-1:0:0", "<error>Invalid duration -1:0:0</error>"},
        {"op=kickdj&name=alice&duration=1:0:0x", "<error>Invalid duration 1:0:0x</error>"},
        {"op=kickdj", "<error>No DJ is on the air</error>"},
        {"op=capture&state=ON&volume=1", "<error>Invalid state parameter ON</error>\n</response>"},
        {"op=restart", "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>"},
        {"op=restart&seq=1",
         "<error>Not restarting, the station runs on as it is: the start would refuse its configuration: "
         "Invalid value on line 11 of `" + configFile + "&apos; -&gt; bitrate_1=12: bitrate takes a whole number "
         "from 8000 to 640000</error>\n</response>"},
    };
    for (const auto &c : cases) {
        const std::string body = c.body.find("op=restart") == 0 ? c.body : c.body + "&seq=1";
        EXPECT_NE(api(body).find(c.error), std::string::npos) << c.body << "\n" << api(body);
    }
    EXPECT_EQ(m_messages.pop().id(), 0);  // no capture message
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(restartNeededFlag);
    // The refused DJ name kept its calendar event.
    EXPECT_NE(m_calendar.eventsXML().find("ghost"), std::string::npos);
}

// With 1000 endpoints, the most a configuration file holds (the next start
// skips any beyond), a new one is refused and the last can still change.
TEST_F(apiOps, aThousandEndpointsTakeNoMore)
{
    gConfig.findOption("outprotocol")->assign(config::maxInstance, "1");
    gConfig.findOption("endpointname")->assign(config::maxInstance, "last");
    const std::string fields = "&ip=127.0.0.1&encoder=mp3&bitrate=128000&samplerate=44100&channels=2";
    const struct {
        std::string name;
        std::string answer;
    } cases[] = {
        {"extra", "<error>No room for endpoint extra: there are 1000 endpoints, the most a configuration holds"
                  "</error>\n</response>"},
        {"last", "<name>last</name>"},
    };
    for (const auto &c : cases) {
        const std::string reply = api("op=setendpoint&seq=1&name=" + c.name + fields);
        EXPECT_NE(reply.find(c.answer), std::string::npos) << reply;
    }
    EXPECT_EQ(gConfig.endpointCount(), 1001);
    EXPECT_EQ(gConfig.serverip(1000), "127.0.0.1");
}

// Each setendpoint field left out keeps the endpoint's value, or for a new
// endpoint the option's default; one request after the other.
TEST_F(apiOps, setendpointKeepsTheFieldsLeftOut)
{
    const struct {
        std::string body;
        const char *name;
        std::string encoder;
        int32_t bitrate, samplerate, channels, port;
        outProtocol protocol;
        std::string ip, password;
        int32_t streamid;
        bool newmetadata;
    } cases[] = {
        // The endpoint of the file (mp3 at the default rates, no address).
        {"name=first&bitrate=128000", "first", "mp3", 128000, 44100, 2, 40000, outProtocol::ranzel1, "",
         "endpointPw", 1, true},
        {"name=first&ip=radio.example&port=8010&channels=1", "first", "mp3", 128000, 44100, 1, 8010,
         outProtocol::ranzel1, "radio.example", "endpointPw", 1, true},
        {"name=first&protocol=3&streamid=4&newmetadata=0&password=newPw", "first", "mp3", 128000, 44100, 1, 8010,
         outProtocol::zarnoph21, "radio.example", "newPw", 4, false},
        // A new endpoint: every default but its address.
        {"name=second&ip=192.0.2.9", "second", "aacp", 96000, 44100, 2, 8000, outProtocol::ranzel1, "192.0.2.9",
         "", 1, true},
    };
    int seq = 0;
    for (const auto &c : cases) {
        const std::string reply = api("op=setendpoint&seq=" + std::to_string(++seq) + "&" + c.body);
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << c.body << "\n" << reply;
        std::list<endpointInfo> endpoints;
        gConfig.getEndpointList(endpoints);
        const auto e = std::find_if(endpoints.begin(), endpoints.end(),
                                    [&](const endpointInfo &listed) { return listed.name == c.name; });
        ASSERT_NE(e, endpoints.end()) << c.body;
        EXPECT_EQ(e->encoder.type.toStdString(), c.encoder) << c.body;
        EXPECT_EQ(e->encoder.bitrate, c.bitrate) << c.body;
        EXPECT_EQ(e->encoder.samplerate, c.samplerate) << c.body;
        EXPECT_EQ(e->encoder.channels, c.channels) << c.body;
        EXPECT_EQ(e->network.port, c.port) << c.body;
        EXPECT_EQ(e->network.protocol, c.protocol) << c.body;
        EXPECT_EQ(e->network.ip.toStdString(), c.ip) << c.body;
        EXPECT_EQ(e->network.password.toStdString(), c.password) << c.body;
        EXPECT_EQ(e->network.streamid, c.streamid) << c.body;
        EXPECT_EQ(e->network.newmetadata, c.newmetadata) << c.body;
    }
    std::list<endpointInfo> endpoints;
    gConfig.getEndpointList(endpoints);
    EXPECT_EQ(endpoints.size(), 2u);
}

// The admin requests are answered on the thread that also sees the stop:
// setendpoint takes a host name without asking the name servers, which may
// not answer for minutes. The senders look it up when they connect.
TEST_F(apiOps, setendpointAnswersWhileNameServersNeverAnswer)
{
    struct gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        int asked = 0;
    };
    const auto g = std::make_shared<gate>();
    const socketOps::scopedResolver neverAnswers([g](std::string &address, const std::string &, int32_t) {
        std::unique_lock<std::mutex> held(g->lock);
        ++g->asked;
        g->opened.wait(held, [&] { return g->open; });
        address = "192.0.2.7";
        return 0;
    });
    std::atomic<bool> answered{false};
    std::string reply;
    std::thread caller([&] {
        reply = api("op=setendpoint&seq=1&name=first&encoder=mp3&bitrate=128000&samplerate=44100&channels=2"
                    "&protocol=1&port=8000&ip=radio.example");
        answered = true;
    });
    const bool inTime = testsupport::waitUntil([&] { return answered.load(); }, std::chrono::seconds(20));
    {
        const std::lock_guard<std::mutex> held(g->lock);
        g->open = true;
        g->opened.notify_all();
    }
    caller.join();
    EXPECT_TRUE(inTime);
    EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<ip>radio.example</ip>"), std::string::npos) << reply;
    const std::lock_guard<std::mutex> held(g->lock);
    EXPECT_EQ(g->asked, 0);
}

TEST_F(apiOps, playlistsPageThroughTwentyFiveEntriesAndDeleteOnlyArchivedFiles)
{
    std::string body = "op=addplaylist&seq=1&name=show&format=list&calcrg=true";
    const std::string songs = m_dir.file("songs/");
    std::filesystem::create_directory(songs);
    for (int i = 0; i < 25; ++i) {
        const std::string song = m_dir.write("songs/song" + std::to_string(i) + ".wav", "");
        body += "&entry" + std::to_string(i) + "=" + song;
    }
    body += "&entry26=skipped.wav";
    EXPECT_EQ(api(body), frame("1", ""));
    ASSERT_EQ(archiveFiles().size(), 3u);  // ".", ".." and the new list
    const std::string written = m_archive + *archiveFiles().rbegin();
    EXPECT_EQ(written.rfind(m_archive + "show_", 0), 0u) << written;
    const std::string text = testsupport::readFile(written);
    EXPECT_EQ(text.rfind(songs + "song0.wav\r\n" + songs + "song1.wav\r\n", 0), 0u);
    EXPECT_EQ(text.find("skipped"), std::string::npos);

    const struct {
        const char *paging;
        int first, count;
    } pages[] = {{"", 0, 25}, {"&max=10&page=0", 0, 10}, {"&max=10&page=2", 20, 5}, {"&max=10&page=3", 0, 0},
                 {"&max=0&page=0", 0, 0}, {"&max=-1&page=0", 0, 25}, {"&max=10&page=-1", 0, 0}};
    for (const auto &p : pages) {
        std::string expected = "<data><playlist total=\"25\">\n";
        for (int i = p.first; i < p.first + p.count; ++i)
            expected += "<entry>" + songs + "song" + std::to_string(i) + ".wav</entry>\n";
        EXPECT_EQ(api(std::string("op=playlistdata&seq=2&name=show") + p.paging),
                  frame("2", expected + "</playlist></data>\n"))
            << p.paging;
    }

    const std::string listed = api("op=listplaylists&seq=3");
    EXPECT_NE(listed.find("<currentplaylist>master</currentplaylist>\n<masterplaylist>master</masterplaylist>\n"
                          "<playlists>\n<playlist>\n\t<name>master</name>\n\t<path>" + m_master + "</path>\n"),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("\t<name>show</name>\n\t<path>" + written + "</path>\n</playlist>\n"), std::string::npos)
        << listed;

    // Through a link in the archive folder the file outside is still refused
    // (Windows makes links for administrators only).
    if (!testsupport::windowsBuild) {
        testsupport::runCommand("ln -s " + m_outside + " " + m_archive + "link.lst");
        api("op=addplaylist&seq=4&name=linked&format=file&filename=" + m_archive + "link.lst");
        EXPECT_NE(api("op=deleteplaylist&seq=5&name=linked&deletefile=1").find("Only files in the archive folder"),
                  std::string::npos);
    }
    EXPECT_EQ(api("op=deleteplaylist&seq=6&name=show&deletefile=1"), frame("6", ""));
    EXPECT_FALSE(config::fileExists(written));
    EXPECT_TRUE(config::fileExists(m_outside));
    EXPECT_EQ(api("op=deleteplaylist&seq=7&name=outside"), frame("7", ""));
    EXPECT_TRUE(config::fileExists(m_outside));
}

TEST_F(apiOps, eventsAndDJAccounts)
{
    testsupport::pinnedZone zone("XST-5:30");
    EXPECT_EQ(api("op=addevent&seq=1&type=playlist&name=master"), frame("1", "<data><id>2</id></data>"));
    EXPECT_EQ(api("op=addevent&seq=2&type=dj&name=alice&starttime=00:00:00&duration=23:59:59"),
              frame("2", "<data><id>3</id></data>"));
    EXPECT_EQ(api("op=addevent&seq=3&type=relay&url=http://127.0.0.1:1/"), frame("3", "<data><id>4</id></data>"));
    // Real times of every kind pass, and are listed as given.
    EXPECT_EQ(api("op=addevent&seq=3&type=relay&url=http://127.0.0.1:2/&startdate=2028/2/29&enddate=2028/12/31"
                  "&starttime=23:59:59&duration=100:00:00&timeoffset=0:0:0&repeat=255"),
              frame("3", "<data><id>5</id></data>"));
    EXPECT_NE(m_calendar.eventsXML().find("<calendar starttime=\"23:59:59\" startdate=\"2028/02/29\" "
                                          "enddate=\"2028/12/31\" duration=\"100:00:00\" timeoffset=\"00:00:00\" "
                                          "repeat=\"255\"/>"),
              std::string::npos)
        << m_calendar.eventsXML();
    const std::string events = api("op=listevents&seq=4");
    EXPECT_EQ(events.rfind(frame("4", "<data><eventlist>\n").substr(0, events.find("<eventlist>\n") + 12), 0), 0u);
    EXPECT_NE(events.find("</eventlist></data>\n</response>\n"), std::string::npos);
    EXPECT_EQ(api("op=deleteevent&seq=5&id=2"), frame("5", ""));
    // No event runs, and event 5 has no window open yet: its abort ends
    // nothing; the abort of all stops nothing and leaves it out, though it
    // ends the windows the others have open (no pass has taken them up yet;
    // see aborteventEndsEveryOpenWindowAndSaysWhat).
    const std::string none = "<data>\n<aborted>\n</aborted>\n</data>\n";
    EXPECT_EQ(api("op=abortevent&seq=6&id=5"), frame("6", none));
    const std::string aborted = api("op=abortevent&seq=7");
    EXPECT_EQ(aborted.find("<id>5</id>"), std::string::npos) << aborted;
    std::size_t stopped = 0;
    while ((stopped = aborted.find("<stopped>", stopped)) != std::string::npos) {
        EXPECT_EQ(aborted.compare(stopped, 20, "<stopped></stopped>\n"), 0) << aborted;
        ++stopped;
    }

    EXPECT_EQ(api("op=adddj&seq=8&name=bob&password=bobPw&priority=5x"), frame("8", ""));
    EXPECT_EQ(api("op=modifydj&seq=9&name=bob&password=" + std::string(246, 'p') + "&priority=6"), frame("9", ""));
    EXPECT_EQ(api("op=modifydj&seq=9&name=bob&password=bobPw&priority=6"), frame("9", ""));
    EXPECT_EQ(api("op=modifydj&seq=9&name=bob&password=********&priority=6"), frame("9", ""));
    EXPECT_EQ(m_djs.getDJs().at("bob").password, "bobPw");
    EXPECT_EQ(m_djs.getDJs().at("bob").priority, 6);
    djMgr::accountMap accounts = m_djs.getDJs();
    accounts["bob"].bannedUntil = 4102444800;  // 2100-01-01 00:00:00 UTC
    m_djs.setDJs(accounts);
    EXPECT_EQ(api("op=listdjs&seq=10&name=bob"),
              frame("10", "<data>\n<djlist>\n<dj>\n<name>bob</name>\n<password>********</password>\n"
                          "<priority>6</priority>\n<enabled>0</enabled>\n<banned>\n<year>2100</year>\n"
                          "<month>1</month>\n<day>1</day>\n<hour>5</hour>\n<minute>30</minute>\n"
                          "<second>0</second>\n</banned>\n</dj>\n</djlist>\n</data>\n"));
    EXPECT_EQ(api("op=unkickdj&seq=11&name=bob"), frame("11", ""));
    EXPECT_EQ(api("op=listdjs&seq=12&name=nobody"), frame("12", "<data>\n<djlist>\n</djlist>\n</data>\n"));
    const std::string all = api("op=listdjs&seq=13");
    EXPECT_EQ(all.find("Pw"), std::string::npos) << all;
    EXPECT_LT(all.find("<name>alice</name>"), all.find("<name>bob</name>"));

    // The ban runs an hour from the kick. It is bracketed by the clock the
    // DJ manager dates it with, read before and after: ::time() reads the
    // kernel's coarse clock, which lags the fine one by up to a tick, so
    // just after a second begins it can still name the second before the
    // one the kick saw.
    const int64_t kickedFrom = wallSeconds();
    EXPECT_EQ(api("op=kickdj&seq=14&name=alice&duration=1:00:00"), frame("14", ""));
    const int64_t until = m_djs.getDJs().at("alice").bannedUntil;
    const int64_t kickedBy = wallSeconds();
    EXPECT_GE(until, kickedFrom + 3600);
    EXPECT_LE(until, kickedBy + 3600);
    EXPECT_EQ(kickDuration("00:15:00"), 900);

    // deletedj takes the account's calendar events with it.
    EXPECT_EQ(api("op=deletedj&seq=15&name=alice"), frame("15", ""));
    EXPECT_EQ(m_djs.getDJs().count("alice"), 0u);
    EXPECT_EQ(m_calendar.eventsXML().find("alice"), std::string::npos);
}

// abortevent ends the event in every window of it open at that moment and
// answers what it ended: the event, what it switched off and the end of the
// last of those windows. With windows that overlap (every 20 s for 30 s) the
// next pass does not start it again in the window that opened before the
// abort. An event that runs nothing is answered with an empty list; without
// an id every running event is ended and listed, and so is one whose start
// was refused and waits to be tried again (the DJ account "ghost" does not
// exist), in its window of the whole day.
TEST_F(apiOps, aborteventEndsEveryOpenWindowAndSaysWhat)
{
    testsupport::pinnedZone zone("UTC");
    manualClock clock(int64_t{1294048790} * 1000000);  // 2011/01/03 09:59:50 UTC
    scopedClock useClock(clock);
    const auto at = [&](int64_t secondsAfter1000) {
        clock.setWallMicroseconds((int64_t{1294048800} + secondsAfter1000) * 1000000);
        m_calendar.timeSlice();
    };
    const auto head = [&] {
        uniString::utf8 name, path, song, next;
        m_playlists.getStatus(name, path, song, next);
        return name.toStdString();
    };
    const std::string windows = "&starttime=00:00:20&duration=00:00:30&repeat=128";
    EXPECT_EQ(api("op=addevent&seq=1&type=playlist&name=outside&loopatend=1&priority=10" + windows),
              frame("1", "<data><id>2</id></data>"));
    EXPECT_EQ(api("op=addevent&seq=2&type=dj&name=alice" + windows), frame("2", "<data><id>3</id></data>"));
    at(0);
    at(25);
    ASSERT_EQ(head(), "outside");
    ASSERT_TRUE(m_djs.listDJs().front().enabled);

    EXPECT_EQ(api("op=abortevent&seq=3&id=2"),
              frame("3", "<data>\n<aborted>\n<event>\n<id>2</id>\n<stopped>playlist outside</stopped>\n"
                         "<windowend>2011/01/03 10:00:50</windowend>\n</event>\n</aborted>\n</data>\n"));
    at(26);
    EXPECT_EQ(head(), "master");
    EXPECT_EQ(api("op=abortevent&seq=4&id=2"), frame("4", "<data>\n<aborted>\n</aborted>\n</data>\n"));

    EXPECT_EQ(api("op=abortevent&seq=5"),
              frame("5", "<data>\n<aborted>\n<event>\n<id>1</id>\n<stopped></stopped>\n"
                         "<windowend>2011/01/04 00:00:00</windowend>\n</event>\n"
                         "<event>\n<id>3</id>\n<stopped>dj alice</stopped>\n"
                         "<windowend>2011/01/03 10:00:50</windowend>\n</event>\n</aborted>\n</data>\n"));
    at(27);
    EXPECT_FALSE(m_djs.listDJs().front().enabled);
    EXPECT_EQ(head(), "master");
    // The window that opens after the aborts plays.
    at(40);
    EXPECT_EQ(head(), "outside");
    EXPECT_TRUE(m_djs.listDJs().front().enabled);
    m_calendar.abortAllEvents();
}

TEST_F(apiOps, getstatusNamesTheFirstLiveSource)
{
    const std::string playlist = api("op=getstatus&seq=1");
    EXPECT_NE(playlist.find("<data>\n<status>\n<activesource source=\"playlist\">\n<nexttrack>"), std::string::npos)
        << playlist;
    EXPECT_NE(playlist.find("<name>master</name>\n<file>" + m_master + "</file>\n</activesource>\n<endpointlist>\n"
                            "</endpointlist>\n</status>\n</data>\n"),
              std::string::npos)
        << playlist;

    ASSERT_TRUE(m_djs.enableDJ("alice", false));
    bool archive = false;
    ASSERT_EQ(m_djs.requestRunPermission("alice", "alicePw", "127.0.0.1", 5123, archive), djMgr::answer::granted);
    m_djs.continuePermission("alice", "alicePw", "audio/mpeg");
    ASSERT_TRUE(m_djs.takeAir("alice", nullptr));
    EXPECT_NE(api("op=getstatus&seq=2").find("<activesource source=\"dj\">\n<name>alice</name>\n<ip>127.0.0.1</ip>\n"
                                              "<port>5123</port>\n<sourcetype>audio/mpeg</sourcetype>\n"),
              std::string::npos);

    // Capture comes before the DJ; its option texts are escaped.
    gConfig.findOption("capturedevice")->assign(0, "hw:0&1");
    captureActiveFlag = true;
    EXPECT_NE(api("op=getstatus&seq=3").find("<activesource source=\"capture\">\n<device>hw:0&amp;1</device>\n"
                                              "<input></input>\n<samplerate>44100</samplerate>\n"
                                              "<channels>2</channels>\n</activesource>\n"),
              std::string::npos);
}

TEST_F(apiOps, logdataHandsOutTheLastHundredMessagesOnce)
{
    apiLogger_element element;
    apiLogger_element *const previous = apiLogElement.exchange(&element);
    for (int i = 0; i <= 100; ++i)
        element.log(ZEV_logger::infoMsg("line " + std::to_string(i) + (i == 100 ? " <&>" : "")));
    const std::string listed = api("op=logdata&seq=1");
    EXPECT_NE(listed.find("<data>\n<logdata>\n<entry date=\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("\" type=\"W\">\nmsg:1 messages skipped.\n</entry><entry date=\""), std::string::npos);
    EXPECT_EQ(listed.find("msg:line 0\n"), std::string::npos);
    EXPECT_NE(listed.find("\" type=\"I\">\nmsg:line 1\n</entry>"), std::string::npos);
    EXPECT_NE(listed.find("msg:line 100 &lt;&amp;&gt;\n</entry></logdata>\n</data>\n</response>\n"),
              std::string::npos);
    EXPECT_EQ(api("op=logdata&seq=2"), frame("2", ""));
    apiLogElement = previous;
}

TEST_F(apiOps, controlOperations)
{
    EXPECT_EQ(api("op=capture&seq=1&state=off&volume="),
              frame("1", "<warning>volume parameter not yet supported</warning>"));
    EXPECT_EQ(m_messages.pop().id(), 2);
    EXPECT_FALSE(gConfig.capture());
    EXPECT_EQ(api("op=capture&seq=2&state=on&undervolume=1&volume=1&duration=1&mode=1"),
              frame("2", "<warning>mode parameter not supported</warning>"
                         "<warning>duration parameter not yet supported</warning>"
                         "<warning>volume parameter not yet supported</warning>"
                         "<warning>undervolume parameter not yet supported</warning>"));
    EXPECT_EQ(m_messages.pop().id(), 1);
    EXPECT_TRUE(gConfig.capture());

    EXPECT_EQ(api("op=nexttrack&seq=3"), frame("3", ""));
    EXPECT_TRUE(skipTrackFlag);

    // While a live source holds the air there is no song to skip, and none
    // is skipped when the playlist comes back.
    skipTrackFlag = false;
    captureActiveFlag = true;
    EXPECT_EQ(api("op=nexttrack&seq=4"),
              frame("4", "<error>No track to skip: the capture source is on the air</error>\n"));
    EXPECT_FALSE(skipTrackFlag);
}

// A restart reads the configuration file first: one the start would refuse
// leaves the run as it is, with the refused line in the answer and the log.
TEST_F(apiOps, aRestartOnAFileTheStartRefusesIsRefused)
{
    const auto restart = [](std::string &reply) {
        refPtr<httpServer_RequestEntry> entry(new httpServer_RequestEntry());
        entry->setUri("POST", "/api");
        entry->headers["content-type"] = "application/x-www-form-urlencoded";
        entry->body = "op=restart&seq=1";
        const bool restarts = handleApiRequest(entry);
        reply = entry->response.substr(entry->response.find("\r\n\r\n") + 4);
        return restarts;
    };
    const std::string configFile = m_dir.file("orvid.conf");
    const std::string good = testsupport::readFile(configFile);
    const struct {
        std::string file;
        bool restarts;
        std::string answer;  // in the reply
    } cases[] = {
        {good, true, frame("1", "")},
        {good + "bitrate_1=12\nchannels_1=2\nadminport=99999\n", false,
         "<error>Not restarting, the station runs on as it is: the start would refuse its configuration: "
         "Invalid value on line 11 of `" + configFile + "&apos; -&gt; bitrate_1=12: bitrate takes a whole number "
         "from 8000 to 640000; Invalid value on line 13 of `" + configFile + "&apos; -&gt; adminport=99999: "
         "adminport takes 0 or a whole number from 1 to 65535</error>\n"},
        // An include is read as the start reads it.
        {good + "include=" + m_dir.file("more.conf") + "\n", false, "line 1 of `" + m_dir.file("more.conf") +
                                                                      "&apos; -&gt; samplerate_1=7"},
        // Endpoints of which none can start end the start as well; one that
        // can start is enough.
        {good + "samplerate_1=12345\n", false,
         "its configuration: None of the 1 endpoints can start, as their encoders refuse their settings: endpoint 1 "
         "(first): the mp3 encoder refuses samplerate 12345"},
        {good + "samplerate_1=12345\noutprotocol_2=1\nencoder_2=mp3\n", true, frame("1", "")},
        // A file that is gone would offer the choice of another.
        {"", false, "its configuration: Could not find `" + configFile + "&apos;</error>\n"},
    };
    m_dir.write("more.conf", "samplerate_1=7\n");
    for (const auto &c : cases) {
        if (c.file.empty())
            std::filesystem::remove(configFile);
        else
            m_dir.write("orvid.conf", c.file);
        testsupport::LogCapture log;
        std::string reply;
        EXPECT_EQ(restart(reply), c.restarts) << c.file;
        EXPECT_NE(reply.find(c.answer), std::string::npos) << reply;
        log.flush();
        EXPECT_EQ(log.count("E\tmsg:[MAIN] Not restarting, the station runs on as it is"), c.restarts ? 0u : 1u)
            << ::testing::PrintToString(log.lines());
    }
    // The running configuration is the one it was.
    EXPECT_EQ(gConfig.bitrate(1), 96000);
    EXPECT_EQ(gConfig.samplerate(1), 44100);
}

// Who is on the air is the source the listeners hear: a DJ that only holds
// its slot, or waits to earn the air while another DJ keeps it, is named as
// such by getstatus, leaves the playlist's song to be skipped, and is not
// the one a kick without a name bans.
TEST_F(apiOps, skipKickAndStatusActOnTheSourceOnTheAirNotOnTheDJOfTheSlot) {
    const struct {
        const char *what;
        bool aliceOnAir;     // alice's audio took the air
        bool bobWaits;       // bob logged in after her
        const char *status;  // getstatus from its activesource on
        const char *skip;    // nexttrack's reply body
        const char *banned;  // whom the kick without a name bans, "" for none
    } cases[] = {
        {"alice only holds the slot", false, false, "<activesource source=\"playlist\">\n<nexttrack>", "", ""},
        {"alice on the air", true, false,
         "<activesource source=\"dj\">\n<name>alice</name>\n<ip>127.0.0.1</ip>\n<port>5123</port>\n",
         "<error>No track to skip: the dj source is on the air</error>\n", "alice"},
        {"bob waits while alice is on the air", true, true,
         "<activesource source=\"dj\">\n<name>alice</name>\n<ip>127.0.0.1</ip>\n<port>5123</port>\n",
         "<error>No track to skip: the dj source is on the air</error>\n", "alice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // bob is of higher priority than alice; no bans left from before.
        m_djs.setDJs({{"alice", djInfo(2, "alice", "alicePw")}, {"bob", djInfo(5, "bob", "bobPw")}});
        ASSERT_TRUE(m_djs.enableDJ("alice", false));
        ASSERT_TRUE(m_djs.enableDJ("bob", false));
        bool archive = false;
        ASSERT_EQ(m_djs.requestRunPermission("alice", "alicePw", "127.0.0.1", 5123, archive), djMgr::answer::granted);
        if (c.aliceOnAir) {
            ASSERT_TRUE(m_djs.takeAir("alice", nullptr));
        }
        if (c.bobWaits) {
            ASSERT_EQ(m_djs.requestRunPermission("bob", "bobPw", "127.0.0.1", 6000, archive), djMgr::answer::granted);
        }

        const std::string status = api("op=getstatus&seq=1");
        EXPECT_NE(status.find("<status>\n" + std::string(c.status)), std::string::npos) << status;
        const std::string slot = !c.aliceOnAir ? "<djslot state=\"holding\">\n<name>alice</name>\n</djslot>\n"
                                 : c.bobWaits  ? "<djslot state=\"waiting\">\n<name>bob</name>\n</djslot>\n"
                                               : "";
        if (slot.empty()) {
            EXPECT_EQ(status.find("<djslot"), std::string::npos) << status;
        } else {
            EXPECT_NE(status.find("</activesource>\n" + slot + "<endpointlist>"), std::string::npos) << status;
        }

        skipTrackFlag = false;
        EXPECT_EQ(api("op=nexttrack&seq=2"), frame("2", c.skip));
        EXPECT_EQ(skipTrackFlag.load(), std::string(c.skip).empty());
        skipTrackFlag = false;

        const std::string kicked = api("op=kickdj&seq=3");
        EXPECT_EQ(kicked, frame("3", *c.banned == 0 ? "<error>No DJ is on the air</error>\n" : "")) << kicked;
        const djMgr::accountMap accounts = m_djs.getDJs();
        EXPECT_EQ(accounts.at("alice").bannedUntil != 0, std::string(c.banned) == "alice");
        EXPECT_EQ(accounts.at("bob").bannedUntil, 0);
        // A kick with a name bans that DJ, whatever it is doing.
        EXPECT_EQ(api("op=kickdj&seq=4&name=alice"), frame("4", ""));
        EXPECT_EQ(m_djs.continuePermission("alice", "", "mpeg"), 1);
        if (c.bobWaits) {
            EXPECT_EQ(m_djs.continuePermission("bob", "", "mpeg"), 0);
        }
        m_djs.done("alice");
        if (c.bobWaits)
            m_djs.done("bob");
        ASSERT_FALSE(m_djs.isDJActive());
    }
}

// The log file and the files the station reads are checked as a pair,
// whichever side changes: a calendar file or a playlist added through the
// API that is the log file is refused (the log's rotation would move it
// away), and so is a log file that is a playlist of the run.
TEST_F(apiOps, aFileThatIsTheLogFileIsRefusedOnEitherSide)
{
    // (A playlist file must end in .lst, .m3u or .pls: a log so named.)
    const std::string log = m_dir.write("station.m3u", "a.wav\n");
    EXPECT_EQ(api("op=setoptions&seq=1&logfile=" + log), frame("1", ""));
    std::string reply = api("op=setoptions&seq=2&calendarfile=" + log);
    EXPECT_NE(reply.find("<error>Invalid value " + log + " for option calendarfile: calendarfile is the log file " +
                         log + " (logfile), whose rotation would move it away"),
              std::string::npos)
        << reply;
    EXPECT_NE(gConfig.calendarfile().toStdString(), log);
    reply = api("op=addplaylist&seq=3&name=logged&format=file&filename=" + log);
    EXPECT_NE(reply.find("<error>Invalid filename " + log + ": the file is the log file " + log), std::string::npos)
        << reply;
    // One of the log's archive names: its rotation would write over it.
    const std::string archived = m_dir.write("station_1.m3u", "a.wav\n");
    reply = api("op=addplaylist&seq=3&name=logged&format=file&filename=" + archived);
    EXPECT_NE(reply.find("<error>Invalid filename " + archived + ": the file is the archive " + archived +
                         " of the log file " + log),
              std::string::npos)
        << reply;
    // A priority folder that holds the log file: the log would be played.
    reply = api("op=setoptions&seq=3&playlists=" + m_dir.path());
    EXPECT_NE(reply.find("<error>Invalid value " + m_dir.path() +
                         " for option playlists: playlists holds the log file " + log),
              std::string::npos)
        << reply;
    reply = api("op=listplaylists&seq=4");
    EXPECT_EQ(reply.find("logged"), std::string::npos) << reply;
    // A playlist the run registered is a file the station reads (the run
    // hands its playlists to the configuration as the program does).
    rewriteSources::runningLists lists;
    lists.playlists = [this](config::playlistMap &registry, config::playlistNames &, uniString::utf8 &mainName) {
        uniString::utf8 current;
        m_playlists.getPlaylists(registry, current, mainName);
        return true;
    };
    rewriteSources::installRunningLists(lists);
    reply = api("op=setoptions&seq=5&logfile=" + m_outside);
    rewriteSources::installRunningLists(rewriteSources::runningLists());
    EXPECT_NE(reply.find("logfile names the playlist file " + m_outside), std::string::npos) << reply;
    EXPECT_EQ(gConfig.logfile().toStdString(), log);
    EXPECT_EQ(api("op=setoptions&seq=6&logfile=none"), frame("6", ""));
}
