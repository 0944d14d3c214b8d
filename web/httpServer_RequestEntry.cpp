/*
 * Builds and signals the answers to requests and splits a request line into its parts. The
 * response pipe is made only on demand and only once. respond and respondText build a whole OK
 * reply and then call signalResponse, which sets the event before it writes to the pipe.
 * setRequestLine keeps the raw URI and splits pathAndQuery into the path and a list of decoded
 * query pairs.
 */
#include "web/httpServer_RequestEntry.h"

#include "foundation/urlCoding.h"
#include "web/httpReplies.h"

#include <stdexcept>

httpServer_RequestEntry::httpServer_RequestEntry() : m_event(false) {}

void httpServer_RequestEntry::openResponsePipe()
{
    // A second call keeps the pipe already made instead of opening another one.
    if (m_responsePipe.readEnd.valid())
        return;
    if (!m_responsePipe.open(ownedPipe::wakeFlags))
        throw std::runtime_error("httpServer_RequestEntry error creating response pipe");
}

httpServer_RequestEntry::~httpServer_RequestEntry() = default;

void httpServer_RequestEntry::respond(const char *bodyBytes, std::size_t count, const std::string &contentType)
{
    // The head comes first and the body is appended after it, so response holds the whole reply
    // before signalResponse wakes the server thread.
    response = okHead(contentType, count);
    response.append(bodyBytes, count);
    signalResponse();
}

void httpServer_RequestEntry::respondText(const std::string &text, const std::string &contentType)
{
    respond(text.data(), text.size(), contentType);
}

void httpServer_RequestEntry::signalResponse()
{
    m_event.setEvent();
    // A full pipe already holds a wake-up byte, so a short write loses
    // nothing; without a pipe (a request queued by a test) the event is all.
    (void)m_responsePipe.wake();
}

const std::string &httpServer_RequestEntry::header(const std::string &lowerCaseName) const
{
    // A function-local static, so the reference returned for a missing header stays valid after
    // the call.
    static const std::string none;
    auto it = headers.find(lowerCaseName);
    return it == headers.end() ? none : it->second;
}

void httpServer_RequestEntry::setUri(const std::string &requestMethod, const std::string &requestUri)
{
    setRequestLine(requestMethod, requestUri, requestUri);
}

void httpServer_RequestEntry::setRequestLine(const std::string &requestMethod, const std::string &requestUri,
                                             const std::string &pathAndQuery)
{
    method = requestMethod;
    uri = requestUri;
    // Only the first '?' splits. With no '?', substr(0, npos) keeps the whole text as the path and
    // the query list stays empty.
    const std::string::size_type q = pathAndQuery.find('?');
    path = pathAndQuery.substr(0, q);
    m_query.clear();
    if (q == std::string::npos)
        return;
    const std::string query = pathAndQuery.substr(q + 1);
    std::string::size_type start = 0;
    // The test is <= so that an empty last part is still visited. For example, "a=1&&b" gives the
    // parts "a=1", "" and "b", and the empty part is skipped.
    while (start <= query.size()) {
        std::string::size_type end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string part = query.substr(start, end - start);
        if (!part.empty()) {
            // A part without '=' gives its name with an empty value, so "flag" becomes ("flag",
            // "").
            const std::string::size_type eq = part.find('=');
            std::string name = part.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
            // '+' turns into a space before the percent decoding, so an encoded "%2B" still ends
            // up as a literal plus.
            for (std::string *s : {&name, &value})
                for (char &c : *s)
                    if (c == '+')
                        c = ' ';
            m_query.emplace_back(urlDecodeLenient(name), urlDecodeLenient(value));
        }
        start = end + 1;
    }
}
