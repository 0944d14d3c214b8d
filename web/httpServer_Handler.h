#pragma once
// What the admin HTTP server does with a request for one path: queue it for
// the main thread, send a file, send a fixed text, or give the client socket
// to a function. A plain value, copied into the listener's table and into the
// connection that serves the request.

#include <string>

#include "foundation/refCount.h"
#include "foundation/socketOps.h"

class httpServer_RequestEntry;

// Takes over a client socket (it must close it) together with its request.
// Runs on the server thread and must return at once.
typedef void (*httpServer_HandOverFunction)(refPtr<httpServer_RequestEntry>, socketOps::ownedSocket);

struct httpServer_Handler {
    enum kind_t { none = 0, queued = 1, file = 3, text = 4, socketHandOver = 5 };

    int kind = none;
    httpServer_HandOverFunction handOver = nullptr;  // socketHandOver
    std::string contentType;                         // file, text
    std::string fileOrText;                          // file: its path; text: the text
    int value = 0;                                   // queued: the route id; socketHandOver: the entry's id
};
