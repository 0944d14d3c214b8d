/*
 * Builds whole reply texts as strings. The two 404 replies share pageHead and the fixed not-found
 * page. refusalReply and linePageReply build their page first, so that its byte length can go into
 * Content-Length.
 */
#include "web/httpReplies.h"

#include <map>

#include "web/apiXml.h"

const std::string notFoundPage =
    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Tamrin)</BODY></HTML>";

namespace {

// The length written is always that of notFoundPage, so this head fits only that page as body,
// which both callers append.
std::string pageHead(const std::string &statusLine)
{
    return statusLine + "\r\nContent-Type:text/html\r\nContent-Length:" + std::to_string(notFoundPage.size()) +
           "\r\n\r\n";
}

} // namespace

std::string okHead(const std::string &contentType, std::size_t count)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" + std::to_string(count) +
           "\r\n\r\n";
}

std::string fileNotFoundReply()
{
    return pageHead("HTTP/1.0 404 Resource Not Found") + notFoundPage;
}

std::string unknownPathReply()
{
    return pageHead("HTTP/1.1 404 Not Found") + notFoundPage;
}

std::string refusalReply(int status)
{
    // A status missing from the table gets the text "Error": 418 gives "418 Error" in the status
    // line, the title and the body alike.
    static const std::map<int, std::string> texts = {
        {400, "Bad Request"},
        {408, "Request Timeout"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {431, "Request Header Fields Too Large"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
    };
    const auto it = texts.find(status);
    const std::string line = std::to_string(status) + " " + (it == texts.end() ? "Error" : it->second);
    const std::string body = "<html><head><title>" + line + "</title></head><body>" + line + "</body></html>";
    return "HTTP/1.1 " + line + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string linePageReply(int status, const std::string &line)
{
    static const std::map<int, std::string> texts = {
        {200, "OK"},
        {409, "Conflict"},
        {500, "Internal Server Error"},
    };
    const auto it = texts.find(status);
    // Content-Length counts the escaped body, which can be longer than line: one '<' becomes four
    // bytes.
    const std::string body = "<html><body>" + htmlEscapeText(uniString::utf8(line)) + "</body></html>";
    return "HTTP/1.1 " + std::to_string(status) + " " + (it == texts.end() ? "Error" : it->second) +
           "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
