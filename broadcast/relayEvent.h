#pragma once
// One relay event: a stream URL that should be relayed as a programme
// source, with the priority that decides between events. The calendar adds
// and removes them; the relay follows the first one in its list.
//
// A plain value; copied freely.

#include <cstdint>
#include <string>

struct relayEvent {
    // All texts empty, port 0, priority 0: "no event yet".
    relayEvent() = default;

    // Parses url (kept unchanged in `url`): white space around it is
    // ignored, a leading "http://" (in any case) is dropped, the authority runs up to the
    // first '/' or '?', in it the host up to the first ':' and the port after
    // it (8000 when none is given), and the rest, unchanged, is the path ("/"
    // when empty). Throws
    // std::runtime_error "Url is empty" for an empty or blank url, "Url
    // holds a control character" for one with a byte below 0x20 or 0x7F
    // inside it (a line break could add a request line), "Url holds an
    // \"@\" …" for one with an "@" (the relay has no login to send, and a
    // "name:password@" part would be read as host and path), "Url holds
    // \"%40\" before its path …" for an authority that holds "%40" (either
    // case: an encoded login), "Url holds \"%3A\" before its path …" for
    // one that holds "%3A" (either case), "Url port is not a number" for a
    // port that holds anything but digits (the start of a login,
    // "u:password%40h"), "Url port is out of range" for a port above
    // 65535, "Url scheme is not http …" for another "scheme://", and "Url
    // has no host" for one without a host ("http:///x", ":8000/x").
    relayEvent(const std::string &url, int32_t priority);

    std::string url;
    std::string host;
    int32_t port = 0;
    std::string path;
    int32_t priority = 0;  // larger wins

    // "http://" host ":" port path, for log lines: the path in its log form
    // (urlForLog: without its query and fragment, which may hold a
    // password).
    std::string address() const;
    // The URL a reference from this event's server names (the value of a
    // redirect's Location): one with a scheme ("http://…", any case) as it
    // is; "//host/path" with "http:"; "/path" on this event's host and port;
    // "?query" on this event's path; any other ("other.mp3") beside the last
    // '/' of this event's path (its query left out). The result is parsed
    // as a new event, with its checks.
    std::string resolve(const std::string &reference) const;

    // address() " (" priority ")".
    std::string toString() const;

    // All five fields equal.
    bool operator==(const relayEvent &other) const;
    bool operator!=(const relayEvent &other) const { return !(*this == other); }
};
