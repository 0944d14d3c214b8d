#include "web/apiRequest.h"

#include "config/config.h"
#include "config/runState.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"
#include "web/apiControlOps.h"
#include "web/apiDJOps.h"
#include "web/apiEventOps.h"
#include "web/apiOptionOps.h"
#include "web/apiPlaylistOps.h"
#include "web/apiStatusOps.h"
#include "web/apiXml.h"

#include <cctype>
#include <climits>
#include <vector>

std::map<std::string, apiHandler> buildApiOpTable()
{
    return {
        {"test", API_test},
        {"getoptions", API_getoptions},
        {"getendpoints", API_getendpoints},
        {"logdata", API_logdata},
        {"getstatus", API_getstatus},
        {"setoptions", API_setoptions},
        {"setendpoint", API_setendpoint},
        {"deleteendpoint", API_deleteendpoint},
        {"listplaylists", API_listplaylists},
        {"playlistdata", API_playlistdata},
        {"addplaylist", API_addplaylist},
        {"deleteplaylist", API_deleteplaylist},
        {"listevents", API_listevents},
        {"deleteevent", API_deleteevent},
        {"addevent", API_addevent},
        {"abortevent", API_abortevent},
        {"listdjs", API_listdjs},
        {"deletedj", API_deletedj},
        {"adddj", API_adddj},
        {"modifydj", API_modifydj},
        {"kickdj", API_kickdj},
        {"unkickdj", API_unkickdj},
        {"nexttrack", API_nexttrack},
        {"capture", API_capture},
        {"quit", API_quit},
        {"restart", API_restart},
    };
}

const std::map<std::string, apiHandler> apiOpTable = buildApiOpTable();

namespace {

void sendErrorPage(httpServer_RequestEntry &entry, const std::string &status, const std::string &title,
                   const std::string &reason)
{
    const std::string body = "<html><head><title>" + title + "</title></head><body>" + title + "<p>" +
                             apiEscapePlain(reason) + "</body></html>";
    entry.response = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
    entry.signalResponse();
}

void sendBadSyntax(const refPtr<httpServer_RequestEntry> &entry, const std::string &error)
{
    entry->respondText(apiXmlHeader + "<response badsyntax=\"1\"><error>" + error + "</error></response>",
                       "text/xml");
}

// Up to the first zero byte, as the form keeps its texts.
uniString::utf8 untilZero(const std::string &text)
{
    return uniString::utf8(text.substr(0, text.find('\0')));
}

} // namespace

void sendUnsupportedMediaType(httpServer_RequestEntry &entry, const std::string &reason)
{
    sendErrorPage(entry, "415 Unsupported Media Type", "Bad Content Type", reason);
}

void sendBadRequest(httpServer_RequestEntry &entry, const std::string &reason)
{
    sendErrorPage(entry, "400 Bad Request", "Bad Request", reason);
}

bool apiContentTypeAccepted(const std::string &contentType)
{
    const std::vector<std::string> fields = tokenize(toLower(contentType), ';');
    if (fields.empty() || stripWhitespace(fields[0]) != "application/x-www-form-urlencoded")
        return false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::vector<std::string> parts = tokenize(stripWhitespace(fields[i]), '=');
        if (parts.size() == 2 && parts[0] == "charset" && parts[1] != "utf-8")
            return false;
    }
    return true;
}

bool parseApiForm(const std::string &body, apiForm &form, std::string &badField)
{
    for (const std::string &field : tokenize(body, '&')) {
        const std::vector<std::string> parts = tokenize(field, '=');
        try {
            if (parts.empty() || parts.size() > 2)
                throw std::runtime_error("bad field");
            form[untilZero(urlDecode(parts[0]))] = parts.size() == 2 ? untilZero(urlDecode(parts[1])) : "";
        } catch (const std::exception &) {
            badField = field;
            return false;
        }
    }
    return true;
}

bool handleApiRequest(const refPtr<httpServer_RequestEntry> &entry)
{
    const std::string &contentType = entry->header("content-type");
    if (!apiContentTypeAccepted(contentType)) {
        sendUnsupportedMediaType(*entry, contentType);
        return false;
    }

    apiForm form;
    std::string badField;
    if (!parseApiForm(entry->body, form, badField)) {
        sendBadRequest(*entry, "badly formed POST data (" + badField + ")");
        return false;
    }

    const uniString::utf8 op = form["op"];
    const auto it = apiOpTable.find(op.toStdString());
    if (it == apiOpTable.end()) {
        sendBadSyntax(entry, "Missing or unknown op parameter (" + apiEscapePlain(op) + ")");
        return false;
    }
    it->second(entry, form);
    return it->second == API_restart && !formValueOrEmpty(form, "seq").empty();
}

bool checkSeqParameter(const refPtr<httpServer_RequestEntry> &entry, apiForm &form, uniString::utf8 &seq)
{
    seq = form["seq"];
    if (!seq.empty())
        return true;
    sendBadSyntax(entry, "Missing seq parameter");
    if (gConfig.apidebug())
        logDebug("[API] Missing seq parameter");
    return false;
}

void logApiCall(const std::string &op)
{
    if (gConfig.apidebug())
        logDebug("[API] API_" + op + " called");
}

bool beginApiOp(const refPtr<httpServer_RequestEntry> &entry, apiForm &form, const std::string &op,
                uniString::utf8 &seq, bool infoLine)
{
    if (infoLine)
        logInfo("[API] API_" + op + " called");
    else
        logApiCall(op);
    return checkSeqParameter(entry, form, seq);
}

std::string apiErrorElement(const std::string &text)
{
    return "<error>" + apiEscapeStrict(text) + "</error>\n";
}

std::string apiGuarded(const std::function<std::string()> &body)
{
    try {
        return body();
    } catch (const std::exception &e) {
        return apiErrorElement(e.what());
    }
}

std::string restartMarker()
{
    return restartNeededFlag ? "<restart>1</restart>\n" : "";
}

std::string apiReplyOpen(const uniString::utf8 &seq, bool withMarker)
{
    return apiXmlHeader + "<response seq=\"" + apiEscapePlain(seq) + "\">\n" + (withMarker ? restartMarker() : "");
}

void answerApi(const refPtr<httpServer_RequestEntry> &entry, const uniString::utf8 &seq, const std::string &body)
{
    sendApiReply(entry, apiReplyOpen(seq) + body + "</response>\n");
}

void sendApiReply(const refPtr<httpServer_RequestEntry> &entry, const std::string &reply)
{
    entry->respondText(reply, "text/xml");
    if (gConfig.apidebug())
        logDebug("[API] " + reply);
}

uniString::utf8 formValueOrEmpty(const apiForm &form, const uniString::utf8 &name)
{
    const auto it = form.find(name);
    return it == form.end() ? uniString::utf8() : it->second;
}

int intQueryParameter(const httpServer_RequestEntry::queryList &query, const std::string &name, int def)
{
    for (const auto &parameter : query)
        if (parameter.first == name.c_str())
            return apiIntPrefix(parameter.second.toStdString());
    return def;
}

int apiIntPrefix(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    value = negative ? -value : std::min<long long>(value, INT_MAX);
    return static_cast<int>(value);
}
