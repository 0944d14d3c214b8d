// Endpoint, DJ and playlist records built from the multi-instance options,
// and endpoint records written back into them.

#include <stdexcept>
#include <string>
#include <utility>

#include "config/runState.h"
#include "config/config.h"
#include "config/settingChecks.h"
#include "foundation/textUtils.h"

namespace {

// Gives the name an endpoint is listed under when its `endpointname` is empty: instance 3 gives
// "endpoint3". getEndpoint and deleteEndpoint both use it, so a name taken from the listing finds
// the same instance again when deleting.
uniString::utf8 defaultEndpointName(std::uint32_t instance)
{
    return "endpoint" + uniString::utf8(toString(instance));
}

} // namespace

// Copies instance i of each endpoint option into record and always returns true. It takes no lock
// itself; getEndpointList and deleteEndpoint call it while holding m_lock.
bool config::getEndpoint(std::uint32_t i, endpointInfo &record) const
{
    record.name = endpointname(i);
    if (record.name.empty())
        record.name = defaultEndpointName(i);

    encoderInfo &enc = record.encoder;
    enc.type = encoder(i);
    enc.bitrate = bitrate(i);
    enc.samplerate = samplerate(i);
    enc.channels = channels(i);
    enc.quality = mp3quality(i);
    enc.mode = mp3mode(i);

    networkInfo &net = record.network;
    net.protocol = outprotocol(i);
    net.ip = serverip(i);
    // The cast reads the port back as unsigned. A port of 50000, stored by setEndpointAt as the
    // 16-bit signed value -15536, comes back as 50000.
    net.port = static_cast<std::uint16_t>(serverport(i));
    net.password = password(i);
    net.streamid = streamid(i);
    net.userid = zarnuserid(i);
    net.radiometadata = zarnradiometadata(i) != 0;
    net.newmetadata = zarnnewmetadata(i) != 0;
    return true;
}

void config::setEndpointAt(const endpointInfo &record, std::uint32_t i)
{
    set_endpointname(i, record.name);
    set_encoder(i, record.encoder.type);
    set_bitrate(i, record.encoder.bitrate);
    set_samplerate(i, record.encoder.samplerate);
    set_channels(i, record.encoder.channels);
    set_mp3quality(i, record.encoder.quality);
    set_mp3mode(i, record.encoder.mode);
    set_outprotocol(i, record.network.protocol);
    set_serverip(i, record.network.ip);
    // The port goes through uint16 first, so a port above 32767 keeps its bits in the signed
    // option. getEndpoint reverses this.
    set_serverport(i, static_cast<std::int16_t>(static_cast<std::uint16_t>(record.network.port)));
    set_password(i, record.network.password);
    set_streamid(i, record.network.streamid);
    set_zarnuserid(i, record.network.userid);
    set_zarnradiometadata(i, record.network.radiometadata ? 1 : 0);
    set_zarnnewmetadata(i, record.network.newmetadata ? 1 : 0);
}

std::int32_t config::endpointCount()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    const std::uint32_t count = m_outprotocol.count();
    // With no `outprotocol` instance stored, the count is reported as 1, not 0.
    return count == 0 ? 1 : static_cast<std::int32_t>(count);
}

void config::getEndpointList(std::list<endpointInfo> &endpoints)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    endpoints.clear();
    const std::uint32_t count = m_outprotocol.count();
    // Instances are numbered from 1, so slot 0 is never listed. A count of 3 lists instances 1 and
    // 2.
    for (std::uint32_t i = 1; i < count; ++i) {
        endpoints.emplace_back();
        getEndpoint(i, endpoints.back());
    }
}

void config::getEndpointVector(std::vector<endpointInfo> &endpoints)
{
    // The lock is taken inside getEndpointList; this method only copies the list into the vector.
    std::list<endpointInfo> list;
    getEndpointList(list);
    endpoints.assign(list.begin(), list.end());
}

void config::setEndpoint(const endpointInfo &record)
{
    // The record's texts: what the error calls them, their option, the text.
    struct recordText {
        const char *label;
        const char *key;
        const uniString::utf8 &text;
    };
    const recordText texts[] = {
        {"name", "endpointname", record.name},
        {"encoder", "encoder", record.encoder.type},
        {"ip", "serverip", record.network.ip},
        {"password", "password", record.network.password},
        {"userid", "zarnuserid", record.network.userid},
    };
    // All checks up to the lock run before anything is stored. A throw leaves the configuration as
    // it was.
    for (const recordText &t : texts) {
        if (!isSingleLineValue(t.text))
            throw std::runtime_error(std::string("The endpoint's ") + t.label + " holds a line break or NUL character");
        if (!keepsItsEnds(t.text))
            throw std::runtime_error(std::string("The endpoint's ") + t.label +
                                     " begins or ends with white space, which the configuration file does not keep");
    }

    // The port as stored: its low 16 bits.
    const std::uint16_t port = static_cast<std::uint16_t>(record.network.port);
    // An empty text means the port is accepted for that protocol. Any other text is the reason it
    // is refused.
    const std::string portRefusal = checkEndpointPort(record.network.protocol, port);
    if (!portRefusal.empty())
        throw std::runtime_error("Invalid port " + std::to_string(port) + ": serverport " + portRefusal);

    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    std::uint32_t n = m_outprotocol.count();
    // An empty `outprotocol` is treated like one slot, so the first endpoint added goes to
    // instance 1.
    if (n == 0)
        n = 1;
    // A record whose name matches no instance is added after the last one. With a count of 3 and
    // no match, it goes to instance 3; a match replaces that instance.
    std::uint32_t target = n;
    for (std::uint32_t i = 1; i < n; ++i)
        if (endpointname(i) == record.name) {
            target = i;
            break;
        }

    // The loader skips instances past the cap: such an endpoint would be
    // written into the file and lost at the next start.
    if (target > maxInstance)
        throw std::runtime_error("No room for endpoint " + record.name.toStdString() + ": there are " +
                                 toString(maxInstance) + " endpoints, the most a configuration holds");

    // A line longer than the loader reads at once would come back as two
    // lines, the second one read as a statement of its own.
    const std::string suffix = "_" + toString(target);
    for (const recordText &t : texts)
        if (!fitsOnOneLine(t.key + suffix, t.text))
            throw std::runtime_error(std::string("The endpoint's ") + t.label +
                                     " is too long for the configuration file");

    // The copy lets the stored password differ from the caller's record, which stays untouched.
    endpointInfo stored = record;
    // The listing shows the mask in place of the password; sending it back
    // keeps what is stored there (the default for a new endpoint).
    if (stored.network.password == secretMask())
        stored.network.password = target < n ? password(target) : m_password.defaultValue();
    setEndpointAt(stored, target);
    // The change is only stored; the flag records that a restart is needed to apply it.
    restartNeededFlag = true;
}

bool config::deleteEndpoint(const uniString::utf8 &name, endpointInfo &removed)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    const std::uint32_t count = m_outprotocol.count();
    // A count below 2 means no instance from 1 up, so nothing can match.
    if (count < 2)
        return false;
    for (std::uint32_t i = 1; i < count; ++i) {
        uniString::utf8 listed = endpointname(i);
        if (listed.empty())
            listed = defaultEndpointName(i);
        if (listed != name)
            continue;
        getEndpoint(i, removed);
        // Each later endpoint moves down one instance. With a count of 4, deleting instance 2
        // copies 3 into 2. Only the fields that getEndpoint and setEndpointAt carry move.
        for (std::uint32_t j = i; j + 1 < count; ++j) {
            endpointInfo next;
            getEndpoint(j + 1, next);
            setEndpointAt(next, j);
        }
        // Only outprotocol loses its last slot: it alone decides how many
        // endpoints there are, the other options' last slots are never read.
        m_outprotocol.removeLast();
        restartNeededFlag = true;
        return true;
    }
    return false;
}

config::djMap config::getDJs()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    // Lock, then delegate. The configured* form is for callers that already hold m_lock.
    return configuredDJs();
}

config::djMap config::configuredDJs()
{
    djMap djs;
    const std::uint32_t count = m_djlogin.count();
    for (std::uint32_t i = 1; i < count; ++i) {
        const djInfo account(djpriority(i), djlogin(i), djpassword(i));
        // Logins that appear twice leave only the later instance's account in the map.
        djs[account.name] = account;
    }
    return djs;
}

void config::eachPlaylist(
    const std::function<void(std::uint32_t, const uniString::utf8 &, const uniString::utf8 &)> &visit)
{
    // No lock is taken here; getPlaylists and getApiPlaylists hold m_lock around it.
    const std::uint32_t count = m_playlistfilename.count();
    for (std::uint32_t i = 1; i < count; ++i) {
        const uniString::utf8 name = playlistfilename(i);
        const uniString::utf8 path = playlistfilepath(i);
        // The walk stops at the first instance lacking a name or a path, so instances after such a
        // gap are never visited.
        if (name.empty() || path.empty())
            break;
        visit(i, name, path);
    }
}

config::playlistMap config::getPlaylists()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return configuredPlaylists();
}

config::playlistMap config::configuredPlaylists()
{
    playlistMap playlists;
    eachPlaylist([&](std::uint32_t, const uniString::utf8 &name, const uniString::utf8 &path) {
        // A name repeated at a later instance replaces the earlier path.
        playlists[name] = path;
    });
    return playlists;
}

config::playlistNames config::getApiPlaylists()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return configuredApiPlaylists();
}

config::playlistNames config::configuredApiPlaylists()
{
    playlistNames names;
    eachPlaylist([&](std::uint32_t i, const uniString::utf8 &name, const uniString::utf8 &) {
        // A later instance of the same name replaces an earlier one.
        if (playlistfromapi(i) == 1)
            names.insert(name);
        else
            names.erase(name);
    });
    return names;
}
