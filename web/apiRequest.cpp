/*
 * Dispatches admin API POST requests and builds their XML answers. handleApiRequest checks the
 * content type, parses the urlencoded body into a form, finds the operation by its "op" in a fixed
 * table, logs the call, requires a "seq", then runs the handler with an apiCall. Handlers answer
 * through apiCall::answer, which wraps their body in a response element carrying the seq, and
 * apiGuarded turns a thrown exception into an error element. With apidebug on, each reply is also
 * logged in a copy where secret-looking values are masked and other values pass through the URL
 * log form. The remaining functions read form and query parameters.
 */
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

// The third field marks operations that change the configuration: their calls are logged at info
// level, the others only when apidebug is on.
const std::vector<apiOperation> apiOperations = {
    {"test", API_test, false},
    {"getoptions", API_getoptions, false},
    {"getendpoints", API_getendpoints, false},
    {"logdata", API_logdata, false},
    {"getstatus", API_getstatus, false},
    {"setoptions", API_setoptions, true},
    {"setendpoint", API_setendpoint, true},
    {"deleteendpoint", API_deleteendpoint, true},
    {"listplaylists", API_listplaylists, false},
    {"playlistdata", API_playlistdata, false},
    {"addplaylist", API_addplaylist, false},
    {"deleteplaylist", API_deleteplaylist, false},
    {"listevents", API_listevents, false},
    {"deleteevent", API_deleteevent, false},
    {"addevent", API_addevent, false},
    {"abortevent", API_abortevent, false},
    {"listdjs", API_listdjs, false},
    {"deletedj", API_deletedj, false},
    {"adddj", API_adddj, false},
    {"modifydj", API_modifydj, false},
    {"kickdj", API_kickdj, false},
    {"unkickdj", API_unkickdj, false},
    {"nexttrack", API_nexttrack, false},
    {"capture", API_capture, false},
    {"quit", API_quit, false},
    {"restart", API_restart, false},
};

// A linear search over the table; an empty or unknown name gives nullptr. The pointer refers into
// the static table and stays valid.
const apiOperation *findApiOperation(const std::string &op)
{
    for (const apiOperation &row : apiOperations)
        if (op == row.name)
            return &row;
    return nullptr;
}

namespace {

void sendErrorPage(httpServer_RequestEntry &entry, const std::string &status, const std::string &title,
                   const std::string &reason)
{
    // The title goes in as given and only the reason is escaped. Content-Length is the byte size
    // of the body.
    const std::string body = "<html><head><title>" + title + "</title></head><body>" + title + "<p>" +
                             apiEscapePlain(reason) + "</body></html>";
    entry.response = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
    entry.signalResponse();
}

void sendBadSyntax(const refPtr<httpServer_RequestEntry> &entry, const std::string &error)
{
    // The error text is inserted as given, so a caller must escape anything the client sent, as
    // the op check does.
    entry->respondText(apiXmlHeader + "<response badsyntax=\"1\"><error>" + error + "</error></response>",
                       "text/xml");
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

// Only urlencoded bodies pass, compared in lower case. A charset parameter other than utf-8
// refuses; other parameters are ignored. Example: "Application/X-WWW-Form-Urlencoded;
// Charset=UTF-8" is accepted, while "...; charset=iso-8859-1" is not. Only each whole field is
// stripped, so spaces around '=' make the parameter unrecognised.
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

// A later field with the same name overwrites an earlier one, and a field without '=' maps its
// name to an empty value. A field with too many '='-separated parts, or one whose decoding throws,
// stops the parse with its raw text in badField. Fields parsed before it stay in the form.
bool parseApiForm(const std::string &body, apiForm &form, std::string &badField)
{
    for (const std::string &field : tokenize(body, '&')) {
        const std::vector<std::string> parts = tokenize(field, '=');
        try {
            if (parts.empty() || parts.size() > 2)
                throw std::runtime_error("bad field");
            form[uniString::utf8(urlDecode(parts[0]))] = parts.size() == 2 ? uniString::utf8(urlDecode(parts[1])) : "";
        } catch (const std::exception &) {
            badField = field;
            return false;
        }
    }
    return true;
}

// The checks run in this order: content type, form, op, seq. So an unknown op is refused before
// the seq is looked at. Every refusal returns false, and only a handler can ask for a restart.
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
    const apiOperation *operation = findApiOperation(op.toStdString());
    if (operation == nullptr) {
        sendBadSyntax(entry, "Missing or unknown op parameter (" + apiEscapePlain(op) + ")");
        return false;
    }
    const std::string called = "[API] API_" + std::string(operation->name) + " called";
    if (operation->changesConfiguration)
        logInfo(called);
    else if (gConfig.apidebug())
        logDebug(called);
    uniString::utf8 seq;
    if (!checkSeqParameter(entry, form, seq))
        return false;
    apiCall call{entry, form, seq};
    // The handler is expected to send its own answer through the call.
    operation->handler(call);
    return call.restart;
}

// An empty seq counts as missing. The refusal is sent as a bad-syntax reply without any seq.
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

std::string apiErrorElement(const std::string &text)
{
    return "<error>" + apiEscapeStrict(text) + "</error>\n";
}

// Only exceptions derived from std::exception become an error element; anything else propagates to
// the caller.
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

// The seq is escaped because it echoes client input.
std::string apiReplyOpen(const uniString::utf8 &seq, bool withMarker)
{
    return apiXmlHeader + "<response seq=\"" + apiEscapePlain(seq) + "\">\n" + (withMarker ? restartMarker() : "");
}

void answerApi(const refPtr<httpServer_RequestEntry> &entry, const uniString::utf8 &seq, const std::string &body)
{
    sendApiReply(entry, apiReplyOpen(seq) + body + "</response>\n");
}

void apiCall::answer(const std::string &body) const
{
    answerApi(entry, seq, body);
}

// The reply goes out first; the log copy is built only with apidebug on.
void sendApiReply(const refPtr<httpServer_RequestEntry> &entry, const std::string &reply)
{
    entry->respondText(reply, "text/xml");
    if (gConfig.apidebug())
        logDebug("[API] " + apiReplyForLog(reply));
}

namespace {

// Whether a value of that name is a secret: a secret option's name or "pw",
// with or without an instance number ("password_2"), or any name that holds
// "pass", "pwd", "secret", "token", "key", "cipher", "auth" or "credential".
bool passwordLike(const std::string &name)
{
    const std::string lower = toLower(name);
    std::string base = lower;
    // A numeric instance suffix is dropped before the name checks, so "password_2" is tested as
    // "password". "port_" keeps its underscore because nothing follows it, and "key_a" is kept
    // whole.
    const std::size_t underscore = lower.rfind('_');
    if (underscore != std::string::npos && underscore + 1 < lower.size() &&
        lower.find_first_not_of("0123456789", underscore + 1) == std::string::npos)
        base = lower.substr(0, underscore);
    if (base == "pw" || config::isSecretOption(uniString::utf8(base)))
        return true;
    // These parts are searched in the whole lower-cased name, so names like "keyword" or "author"
    // count as secrets too.
    for (const char *part : {"pass", "pwd", "secret", "token", "key", "cipher", "auth", "credential"})
        if (lower.find(part) != std::string::npos)
            return true;
    return false;
}

// A value of the reply as its log copy shows it: a secret masked, any other
// in the log form of a URL, for a login may stand in any value, written in
// any way ("u:pw@h", "//u:pw@h/").
std::string valueForLog(const std::string &name, const std::string &value)
{
    // An empty secret stays empty, so the log still shows that it was unset.
    if (passwordLike(name))
        return value.empty() ? value : config::secretMask().toStdString();
    return urlForLog(value);
}

// A start tag with every attribute value as valueForLog shows it.
std::string tagForLog(const std::string &tag)
{
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t quote = tag.find_first_of("\"'", pos);
        if (quote == std::string::npos)
            return out + tag.substr(pos);
        // An unmatched quote ends the scan, and the rest of the tag is copied unchanged.
        const std::size_t end = tag.find(tag[quote], quote + 1);
        if (end == std::string::npos)
            return out + tag.substr(pos);
        // The attribute name is found by walking back from the quote over whitespace to '=', then
        // to the name's start. Example: in <endpoint password = "x">, the name is "password" and x
        // is masked. A quote with no '=' before it gets an empty name.
        const std::size_t eq = tag.find_last_not_of(" \t\r\n", quote - 1);
        const std::size_t nameEnd = eq != std::string::npos && tag[eq] == '=' ? tag.find_last_not_of(" \t\r\n", eq - 1)
                                                                                 : std::string::npos;
        std::string name;
        if (nameEnd != std::string::npos) {
            const std::size_t nameStart = tag.find_last_of(" \t\r\n<", nameEnd);
            name = tag.substr(nameStart + 1, nameEnd - nameStart);
        }
        out += tag.substr(pos, quote + 1 - pos) + valueForLog(name, tag.substr(quote + 1, end - quote - 1)) + tag[end];
        pos = end + 1;
    }
}

} // namespace

// Text between tags is logged under the name of the element it follows. Example: for
// <key>password</key><value>abc</value>, the key text is logged under no name, and "abc" is
// checked as "password" and masked. End and self-closing tags clear the element, so text after
// them is logged under no name.
std::string apiReplyForLog(const std::string &reply)
{
    std::string out;
    out.reserve(reply.size());
    std::string element;  // the name of the element whose text comes next
    std::string key;      // the text of the last <key>: the name of the <value> after it
    std::size_t pos = 0;
    while (pos < reply.size()) {
        const std::size_t open = std::min(reply.find('<', pos), reply.size());
        if (open > pos) {
            const std::string text = reply.substr(pos, open - pos);
            // The text of a <key> is the name of the <value> after it, shown
            // as a text of no name.
            if (element == "key")
                key = text;
            out += valueForLog(element == "value" ? key : element == "key" ? std::string() : element, text);
        }
        if (open == reply.size())
            break;
        const std::size_t close = reply.find('>', open);
        if (close == std::string::npos) {
            // An unterminated tag's rest is treated as text of the current element.
            out += valueForLog(element, reply.substr(open));
            break;
        }
        const std::string tag = reply.substr(open, close + 1 - open);
        // A start tag has a letter after '<', so "<?xml" and "</x>" are not counted. The element
        // name runs to the first whitespace, '/' or '>'.
        const bool start = tag.size() > 2 && std::isalpha(static_cast<unsigned char>(tag[1]));
        element = start && tag[tag.size() - 2] != '/' ? tag.substr(1, tag.find_first_of(" \t\r\n/>") - 1) : "";
        out += start ? tagForLog(tag) : tag;
        pos = close + 1;
    }
    return out;
}

// A missing field and an empty one give the same empty value.
uniString::utf8 formValueOrEmpty(const apiForm &form, const uniString::utf8 &name)
{
    const auto it = form.find(name);
    return it == form.end() ? uniString::utf8() : it->second;
}

uniString::utf8 requiredField(const apiForm &form, const std::string &name, const std::string &missingText)
{
    uniString::utf8 value = formValueOrEmpty(form, name);
    if (!value.empty())
        return value;
    if (!missingText.empty())
        throw std::runtime_error(missingText);
    // The text is never empty here, so capitalising its first character is sound. Example: "name"
    // gives "Name is missing".
    std::string text = name + " is missing";
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    throw std::runtime_error(text);
}

int intQueryParameter(const httpServer_RequestEntry::queryList &query, const std::string &name, int def)
{
    // The first matching parameter decides. One that is present but not numeric gives 0, not def.
    for (const auto &parameter : query)
        if (parameter.first == name.c_str())
            return apiIntPrefix(parameter.second.toStdString());
    return def;
}

// Reads optional leading whitespace, an optional sign, then digits up to the first non-digit,
// saturating at the int range. Examples: "12abc" gives 12, "" gives 0, "3000000000" gives INT_MAX,
// and "-99999999999" gives INT_MIN.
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
