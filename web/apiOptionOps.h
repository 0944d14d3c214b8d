#pragma once
// The admin API operations on the global options and the endpoints. Main
// thread only. Passwords are always listed as the configuration's mask.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "config/endpointInfo.h"
#include "foundation/refCount.h"
#include "web/apiRequest.h"

// The options getoptions lists, in its order.
const std::vector<uniString::utf8> &getOptionsList();

// Appends the endpoint XML of a record (eleven lines for an MP3 endpoint to
// a Ranzel 1 server). The password is shown as the mask, the port as 0 to
// 65535, and the encoder type's own element is written only for a known
// type, so the text is well-formed whatever the record holds.
void endpointToXML(const endpointInfo &endpoint, std::string &reply);

// The run's listeners as setoptions sees them: the run publishes them
// (processRunListeners) while its servers exist. Main thread only.
class runListeners {
public:
    virtual ~runListeners() = default;
    // The ports the run's listeners really hold now.
    virtual std::vector<std::int32_t> heldPorts() const = 0;
    // Takes the listeners' settings at once: the admin server serves the
    // policy file `flashpolicyfile` names now, and every listener whose port
    // options changed moves. The text of each listener that could not open
    // its new port (it stays where it was, and its port options go back to
    // the ports it holds); empty when all moved.
    virtual std::vector<std::string> moveListeners() = 0;
};
extern std::atomic<runListeners *> processRunListeners;

void API_getoptions(apiCall &call);
// Every parameter but op and seq is an option assignment; a refused one
// changes nothing and its error follows the opening line. Beyond the
// configuration's checks (config::setOptions) it refuses what the running
// program cannot take: an empty or the built-in adminpassword while the
// password is one of the operator's own, a listener port another program
// holds (a port the run's listeners really hold is theirs), and a
// flashpolicyfile (in its stored form) that is no policy. The listeners
// take a new policy file or port before the answer, so a request sent at
// once finds the new policy, or the new port open; a listener that cannot
// open answers an <error>, and its port options keep their old values.
void API_setoptions(apiCall &call);
void API_getendpoints(apiCall &call);
// Stores the endpoint of the fifteen parameters. Refuses an unknown encoder
// type, a protocol other than 1-3 and a port outside 1-65535; without a
// "password" parameter the stored password stays.
void API_setendpoint(apiCall &call);
void API_deleteendpoint(apiCall &call);
