#pragma once
// One request read by the admin HTTP server, held until it is answered.
//
// The server thread fills the request fields and, for a queued route, hands
// the entry to the main thread through the listener's request queue; the main
// thread writes the whole response text and signals it, and the server thread
// sends it. The entry is shared between the two threads through refPtr; the
// request fields are written only before the entry is queued and read only
// after, so they need no lock. The response is written by the main thread
// before signalResponse() and read by the server thread after the event.
//
// The response pipe, which wakes the server thread's poll(), is made only
// when the request is queued (openResponsePipe), so a connection that is idle
// or still reading costs one descriptor.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/socketOps.h"
#include "foundation/refCount.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

class httpServer_RequestEntry : public refCountBaseMT {
public:
    typedef std::vector<std::pair<uniString::utf8, uniString::utf8>> queryList;

    httpServer_RequestEntry();
    // Closes both ends of the response pipe.
    ~httpServer_RequestEntry() override;

    // Makes the response pipe (once); throws std::runtime_error
    // "httpServer_RequestEntry error creating response pipe" when it cannot.
    void openResponsePipe();

    // The response becomes a "HTTP/1.1 200 OK" reply with the content type
    // and the body, then signalResponse().
    void respond(const char *body, std::size_t count, const std::string &contentType);
    void respondText(const std::string &body, const std::string &contentType);
    // Sets the event, then writes one byte to the response pipe.
    void signalResponse();

    // The value of a lower-case header name, or an empty text.
    const std::string &header(const std::string &lowerCaseName) const;

    const queryList &queryParameters() const { return m_query; }

    // Fills the request line fields from a URI: path and decoded query
    // (name=value pairs split at '&', "+" and "%XX" decoded).
    void setUri(const std::string &method, const std::string &uri);
    // The same, with the path and query taken from pathAndQuery (the part of
    // an absolute URI from the "/" after its host on); uri is kept as sent.
    void setRequestLine(const std::string &method, const std::string &uri, const std::string &pathAndQuery);

    event &responseEvent() { return m_event; }
    // The read end of the response pipe, for the server thread's wait; none
    // until openResponsePipe.
    socketOps::tSOCKET responsePipe() const { return m_responsePipe.readEnd.get(); }
    // Takes the wake-up byte signalResponse wrote.
    void takeResponseWake() const { m_responsePipe.takeWake(); }

    std::string response;     // the whole HTTP response text
    uint32_t sendPosition = 0;
    int id = 0;               // the route id of a queued route
    bool queued = false;
    std::string uri;
    std::string method;
    std::string version = "HTTP/1.1";
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    int contentLength = 0;
    std::string peerAddress;
    int peerPort = 0;
    int64_t answerAtMs = 0;   // steady ms before which the response is not sent (a held login's refusal)

private:
    event m_event;  // automatic reset: the response is ready
    ownedPipe m_responsePipe;  // signalResponse() writes a byte, the server thread waits on it
    queryList m_query;
};
