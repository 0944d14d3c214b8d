#include "web/apiRequest.h"

#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "foundation/uniString.h"
#include "foundation/urlCoding.h"

#include <map>
#include <string>
#include <vector>

namespace {

const char *const xmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// Text that goes into an XML reply or error page.
std::string escapeXml(const std::string &text)
{
    return uniString::utf8(text).escapeXML().toStdString();
}

void sendErrorPage(httpServer_RequestEntry &entry, const std::string &status, const std::string &title,
                   const std::string &reason)
{
    const std::string body = "<html><head><title>" + title + "</title></head><body>" + title + "<p>" +
                             escapeXml(reason) + "</body></html>";
    entry.response = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
    entry.signalResponse();
}

bool formContentType(const std::string &header)
{
    const std::string lower = toLower(header);
    const std::vector<std::string> fields = tokenize(lower, ';');
    if (fields.empty() || stripWhitespace(fields[0]) != "application/x-www-form-urlencoded")
        return false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::vector<std::string> parts = tokenize(stripWhitespace(fields[i]), '=');
        if (parts.size() == 2 && parts[0] == "charset" && parts[1] != "utf-8")
            return false;
    }
    return true;
}

// Up to the first zero byte, as the form keeps its texts.
std::string untilZero(const std::string &text)
{
    return text.substr(0, text.find('\0'));
}

} // namespace

bool handleApiRequest(const refPtr<httpServer_RequestEntry> &entry)
{
    httpServer_RequestEntry &request = *entry;
    const std::string &contentType = request.header("content-type");
    if (!formContentType(contentType)) {
        sendErrorPage(request, "415 Unsupported Media Type", "Bad Content Type", contentType);
        return false;
    }

    std::map<std::string, std::string> form;
    for (const std::string &field : tokenize(request.body, '&')) {
        const std::vector<std::string> parts = tokenize(field, '=');
        try {
            if (parts.empty() || parts.size() > 2)
                throw std::runtime_error("bad field");
            form[untilZero(urlDecode(parts[0]))] = parts.size() == 2 ? untilZero(urlDecode(parts[1])) : "";
        } catch (const std::exception &) {
            sendErrorPage(request, "400 Bad Request", "Bad Request", "badly formed POST data (" + field + ")");
            return false;
        }
    }

    const std::string op = form["op"];
    const std::string seq = form["seq"];
    if (op != "restart" && op != "quit") {
        request.respondText(std::string(xmlHeader) +
                                "<response badsyntax=\"1\"><error>Missing or unknown op parameter (" +
                                escapeXml(op) + ")</error></response>",
                            "text/xml");
        return false;
    }
    if (seq.empty()) {
        request.respondText(std::string(xmlHeader) +
                                "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>",
                            "text/xml");
        return op == "restart";
    }
    if (op == "quit")
        setStopFlag(true);
    request.respondText(std::string(xmlHeader) + "<response seq=\"" + escapeXml(seq) + "\">\n</response>\n",
                        "text/xml");
    return op == "restart";
}
