#include "web/apiOptionOps.h"

#include "audio/encoders/encoderFactory.h"
#include "broadcast/streamHost.h"
#include "config/config.h"
#include "config/optionValue.h"
#include "config/settingChecks.h"
#include "foundation/logger.h"
#include "sources/flashPolicyServer.h"
#include "web/apiServer.h"
#include "web/apiXml.h"

#include <algorithm>
#include <stdexcept>

std::atomic<runListeners *> processRunListeners{nullptr};

const std::vector<uniString::utf8> &getOptionsList()
{
    static const std::vector<uniString::utf8> names = {
        "serverintrofile", "serverbackupfile", "log", "screenlog", "djdebug", "flashpolicyserverdebug",
        "fileconverterdebug", "flashpolicyserverport", "flashpolicyfile", "capturedebug", "shuffledebug",
        "ranzeldebug", "zarndebug", "gaindebug", "playlistdebug", "mp3encdebug", "mp3decdebug",
        "resamplerdebug", "rgcalcdebug", "apidebug", "calendardebug", "sourcerelaydebug",
        "sourceandendpointmanagerdebug", "logfile", "streamtitle", "streamurl", "public", "genre", "vuk", "irc",
        "zorp", "shuffle", "autodumpsourcetime", "xfade", "xfadethreshold", "playlists", "archive", "djport",
        "djport2", "djcipher", "djbroadcasts", "djfilepattern", "adminport", "adminpassword", "adminuser",
        "capturedevice", "captureinput", "capturesamplerate", "capturechannels", "usemetadata",
        "metadatapattern", "applyreplaygain", "defaultreplaygain", "djreplaygain", "djcapture",
        "capturereplaygain", "calculatereplaygain", "replaygainrunahead", "replaygaintmpdir",
        "replaygaindontwrite", "enhancereplaygain", "zarnmetadatafudgefactor", "ranzelmetadatafudgefactor",
        "vuimagedirectory", "vuimagesuffix", "vuimagemimetype", "configrewrite", "calendarfile",
        "calendarrewrite", "nextlookahead",
    };
    return names;
}

namespace {

bool knownEncoderType(const uniString::utf8 &type)
{
    return type == "mp3" || type == "mpeg" || type == "aac" || type == "aacp";
}

// The checks of setoptions that need more than the configuration knows.
void checkOptionsForTheRun(const apiForm &form)
{
    // A server made with a password of the operator's own listens on every
    // address: an empty or the built-in password would open it to the
    // network. It may only stay where it already is (the server then
    // listens on 127.0.0.1 only).
    const auto password = form.find("adminpassword");
    if (password != form.end() && password->second != config::secretMask() &&
        isWeakAdminPassword(password->second) && !adminPasswordIsWeak())
        throw std::runtime_error(
            "Invalid value for option adminpassword: adminpassword cannot become empty or the built-in one while the "
            "program runs with a password of its own, with which the admin server may listen on all local "
            "addresses; it listens on 127.0.0.1 only when the program starts with such a password");
    // A listener must be able to open its new port before the answer says
    // it moves: a port another program holds is refused. A value that is no
    // port is left to the configuration's check.
    const portLookup portOf = [&](const std::string &key) -> std::int64_t {
        const optionEntry *row = gConfig.findOption(key);
        const auto inForm = form.find(key);
        if (inForm == form.end())
            return row != nullptr ? optionValue<std::int32_t>::fromText(row->valueAsText(0)) : 0;
        uniString::utf8 value = inForm->second;
        if (row == nullptr || !checkOptionValue(row->rule(), value).empty())
            return 0;
        return optionValue<std::int32_t>::fromText(value);
    };
    const runListeners *listeners = processRunListeners.load();
    const std::vector<std::int32_t> held = listeners != nullptr ? listeners->heldPorts() : std::vector<std::int32_t>();
    for (const auto &pair : form)
        if (isListenerPortKey(pair.first)) {
            const std::string taken = checkPortsFree(pair.first, portOf, held);
            if (!taken.empty())
                throw std::runtime_error("Invalid value " + pair.second.toStdString() + " for option " +
                                         pair.first.toStdString() + ": " + pair.first.toStdString() + " " + taken);
        }
    // The policy file is checked in the form it is stored in, as the start
    // reads it. A value the option does not take (white space at either end)
    // is left to the configuration's check, which names why.
    const auto policy = form.find("flashpolicyfile");
    const optionEntry *policyRow = gConfig.findOption("flashpolicyfile");
    uniString::utf8 file = policy != form.end() ? policy->second : uniString::utf8();
    if (policy != form.end() && policyRow != nullptr && checkOptionValue(policyRow->rule(), file).empty()) {
        toStoredForm(policy->first, file);
        checkPolicyFileValue(file);
    }
}

} // namespace

void endpointToXML(const endpointInfo &endpoint, std::string &reply)
{
    const encoderInfo &enc = endpoint.encoder;
    const networkInfo &net = endpoint.network;
    const std::string type = enc.type.toStdString();
    reply += "<endpoint>\n";
    reply += "<name>" + apiEscapePlain(endpoint.name) + "</name>\n";
    reply += "<encoder type=\"" + apiEscapePlain(enc.type) + "\">\n";
    reply += xmlIntElement("bitrate", enc.bitrate) + xmlIntElement("samplerate", enc.samplerate) +
             xmlIntElement("channels", enc.channels);
    if (knownEncoderType(enc.type)) {
        reply += "<" + type + ">\n";
        if (type == "mp3")
            reply += xmlIntElement("quality", enc.quality) + xmlIntElement("mode", enc.mode);
        reply += "</" + type + ">\n";
    }
    reply += "</encoder>\n";
    const int protocol = static_cast<int>(net.protocol);
    reply += "<network protocol=\"" + std::to_string(protocol) + "\">\n";
    // The port is stored in 16 bits with its sign: 40000 reads as -25536.
    reply += xmlTextElement("ip", net.ip) + xmlIntElement("port", net.port < 0 ? net.port + 65536 : net.port);
    if (protocol == 1) {
        reply += "<ranzel>\n" + xmlTextElement("password", config::secretMask()) + "</ranzel>\n";
    } else if (protocol == 2 || protocol == 3) {
        reply += "<zarn>\n" + xmlIntElement("streamid", net.streamid) + xmlTextElement("userid", net.userid) +
                 xmlBoolElement("radiometadata", net.radiometadata) +
                 xmlBoolElement("newmetadata", net.newmetadata) + "</zarn>\n";
    }
    reply += "</network>\n";
    reply += "</endpoint>\n";
}

void API_getoptions(apiCall &call)
{
    std::string body = "<data>\n<options>\n";
    try {
        body += gConfig
                    .getOptions(getOptionsList(),
                                [](const config::optionTable::value_type &row, const uniString::utf8 &value) {
                                    return uniString::utf8(xmlTextElement(row.first.toStdString(), value));
                                })
                    .toStdString();
    } catch (const std::exception &e) {
        logError(std::string("Internal error in API_getoptions() call ") + e.what());
        body += xmlTextElement("error", std::string(e.what()));
    }
    body += "</options>\n</data>\n";
    call.answer(body);
}

void API_setoptions(apiCall &call)
{
    call.form.erase("op");
    call.form.erase("seq");
    std::string error;
    try {
        checkOptionsForTheRun(call.form);
        gConfig.setOptions(call.form);
        const bool listenersChanged =
            std::any_of(call.form.begin(), call.form.end(), [](const apiForm::value_type &pair) {
                return isListenerPortKey(pair.first) || pair.first == "flashpolicyfile";
            });
        runListeners *listeners = processRunListeners.load();
        if (listenersChanged && listeners != nullptr)
            for (const std::string &failure : listeners->moveListeners())
                error += xmlTextElement("error", failure);
    } catch (const std::exception &e) {
        error = xmlTextElement("error", std::string(e.what()));
    }
    sendApiReply(call.entry, apiReplyOpen(call.seq, false) + error + restartMarker() + "</response>\n");
}

void API_getendpoints(apiCall &call)
{
    const uniString::utf8 name = formValueOrEmpty(call.form, "name");
    call.answer(apiGuarded([&] {
        std::list<endpointInfo> endpoints;
        gConfig.getEndpointList(endpoints);
        std::string body = "<data>\n<endpointlist>\n";
        for (const endpointInfo &e : endpoints)
            if (name.empty() || e.name == name)
                endpointToXML(e, body);
        return body + "</endpointlist>\n</data>\n";
    }));
}

namespace {

// The number a setendpoint field gives: kept when the field is left out,
// otherwise its text as the option the field is stored in takes it, so that
// nothing stored can stop the next start. Throws std::runtime_error with the
// option's rule for any other value.
int32_t endpointNumber(const apiForm &form, const char *field, const char *key, int32_t kept)
{
    const auto given = form.find(field);
    if (given == form.end())
        return kept;
    uniString::utf8 value = given->second;
    const optionEntry *row = gConfig.findOption(key);
    const std::string refusal = row != nullptr ? checkOptionValue(row->rule(), value) : std::string();
    if (!refusal.empty())
        throw std::runtime_error("Invalid value " + given->second.toStdString() + " for " + field + ": " + key + " " +
                                 refusal);
    return static_cast<int32_t>(optionValue<std::int32_t>::fromText(value));
}

// The text of a setendpoint field, or kept when it is left out.
uniString::utf8 endpointText(const apiForm &form, const char *field, const uniString::utf8 &kept)
{
    const auto given = form.find(field);
    return given == form.end() ? kept : given->second;
}

// The stored endpoint of that name (as config::setEndpoint finds it), or a
// new one with the options' defaults (isNew then true).
endpointInfo endpointToChange(const uniString::utf8 &name, bool &isNew)
{
    std::list<endpointInfo> endpoints;
    gConfig.getEndpointList(endpoints);
    isNew = false;
    for (const endpointInfo &stored : endpoints)
        if (stored.name == name) {
            endpointInfo kept = stored;
            // The mask keeps the stored password without copying it here.
            kept.network.password = config::secretMask();
            return kept;
        }
    isNew = true;
    endpointInfo fresh;
    fresh.name = name;
    fresh.network.password = config::secretMask();
    return fresh;
}

} // namespace

void API_setendpoint(apiCall &call)
{
    const std::string body = apiGuarded([&] {
        const apiForm &form = call.form;
        bool isNew = false;
        endpointInfo e = endpointToChange(formValueOrEmpty(form, "name"), isNew);
        const auto number = [&](const char *field, const char *key, int32_t kept) {
            return endpointNumber(form, field, key, kept);
        };
        // Each field left out keeps the endpoint's value (a new endpoint's
        // is the option's default); a field given is checked as the start
        // checks its option.
        e.encoder.type = endpointText(form, "encoder", e.encoder.type);
        if (!knownEncoderType(e.encoder.type))
            throw std::runtime_error("Unknown encoder type " + e.encoder.type.toStdString());
        // A protocol or port out of range is named as callers know it; the
        // option's rule below then refuses what is no plain number.
        if (form.count("protocol") != 0) {
            const int32_t protocol = apiIntPrefix(formValueOrEmpty(form, "protocol").toStdString());
            if (protocol < 1 || protocol > 3)
                throw std::runtime_error("Unknown protocol " + std::to_string(protocol));
        }
        if (form.count("port") != 0) {
            const int32_t port = apiIntPrefix(formValueOrEmpty(form, "port").toStdString());
            if (port < 1 || port > 65535)
                throw std::runtime_error("Invalid port " + std::to_string(port));
        }
        e.network.protocol =
            static_cast<outProtocol>(number("protocol", "outprotocol", static_cast<int32_t>(e.network.protocol)));
        e.network.port = number("port", "serverport", e.network.port);
        e.encoder.bitrate = number("bitrate", "bitrate", e.encoder.bitrate);
        e.encoder.samplerate = number("samplerate", "samplerate", e.encoder.samplerate);
        e.encoder.channels = number("channels", "channels", e.encoder.channels);
        e.encoder.quality = number("quality", "mp3quality", e.encoder.quality);
        e.encoder.mode = number("mode", "mp3mode", e.encoder.mode);
        e.network.ip = endpointText(form, "ip", e.network.ip);
        // Without a password the stored one stays (the mask means "unchanged").
        e.network.password = endpointText(form, "password", e.network.password);
        e.network.streamid = number("streamid", "streamid", e.network.streamid);
        e.network.userid = endpointText(form, "userid", e.network.userid);
        e.network.radiometadata = number("radiometadata", "zarnradiometadata", e.network.radiometadata ? 1 : 0) != 0;
        e.network.newmetadata = number("newmetadata", "zarnnewmetadata", e.network.newmetadata ? 1 : 0) != 0;

        // Checked as the run will: the encoder opened with these settings,
        // the address in a form the senders take. A host name is not looked
        // up here: the main thread answers every admin request and sees the
        // stop, and name servers that are down can take minutes. The senders
        // look it up when they connect (a stop never waits for that).
        const std::string refusal = encoderFactory::settingsRefusal(e.encoder);
        if (!refusal.empty())
            throw std::runtime_error("Endpoint " + e.name.toStdString() + " cannot start: " + refusal);
        // An address kept is the one the file gave; a new endpoint needs one.
        if ((isNew || form.count("ip") != 0) && !isStreamHostText(e.network.ip.toStdString()))
            throw std::runtime_error("Invalid server address " + e.network.ip.toStdString() +
                                     ": not an IPv4 address or a host name");
        gConfig.setEndpoint(e);
        std::string xml;
        endpointToXML(e, xml);
        return xml;
    });
    call.answer(body);
}

void API_deleteendpoint(apiCall &call)
{
    const uniString::utf8 name = call.form["name"];
    endpointInfo removed;
    std::string body;
    if (gConfig.deleteEndpoint(name, removed))
        endpointToXML(removed, body);
    else
        body = "<error>Endpoint " + apiEscapePlain(name) + " not found</error>\n";
    sendApiReply(call.entry, apiReplyOpen(call.seq, false) + body + restartMarker() + "</response>\n");
}
