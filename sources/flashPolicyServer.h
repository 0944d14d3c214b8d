#pragma once
// The Flash cross-domain policy service on `flashpolicyserverport`: a
// microServer run as Tthread<flashPolicyServer>, stopped like the DJ
// servers. Each connection sends "<policy-file-request/>" ended by a zero
// byte and gets the policy in return, byte for byte; then the connection is
// closed. The policy is the file named by `flashpolicyfile`, read once when
// the server starts (readPolicyFile): a file that is no cross-domain policy
// is refused then ("[FLASHPOLICYSERVER] ... refused: ..."), and the server
// does not start.
//
// Runs on the server's thread only.

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/uniString.h"
#include "sources/microServer.h"

// What the bytes received so far make of a policy request.
enum class policyRequestStep { incomplete, complete, tooLong };

// Takes received bytes into request: printable ones (32 to 126) are added,
// others dropped, and a zero byte completes the request. used is set to the
// bytes taken (the zero byte included); the rest belongs to no request.
// tooLong once request holds more than maxLength characters.
policyRequestStep takePolicyRequestBytes(std::string &request, const unsigned char *data, std::size_t count,
                                         std::size_t maxLength, std::size_t &used);

// True for the one request answered: "<policy-file-request/>".
bool isPolicyRequest(const std::string &request);

// The largest policy file served.
constexpr std::size_t maxPolicyFileBytes = 65536;

// Whether bytes are a cross-domain policy: a well-formed XML document whose
// root element is "cross-domain-policy". why gets the reason when not.
bool isPolicyDocument(const std::string &bytes, std::string &why);

// Reads a policy file, which must be a regular file of at most
// maxPolicyFileBytes that isPolicyDocument. A policy is served to clients
// that give no password, so nothing else is ever read into one. False with
// why ("does not exist", "is not a regular file", "cannot be read", "is
// larger than 65536 bytes", "is not a cross-domain policy (...)"), bytes
// untouched, otherwise.
bool readPolicyFile(const std::string &path, std::string &bytes, std::string &why);

// The check of a new value of `flashpolicyfile` before it is stored: empty
// (no policy) or a file readPolicyFile takes; otherwise std::runtime_error
// "flashpolicyfile refused: the file <why>".
void checkPolicyFileValue(const uniString::utf8 &value);

class flashPolicyProtocol : public microProtocol {
public:
    // The longest request kept, in printable characters.
    static constexpr std::size_t maxRequestLength = 1024;
    // Seconds from the accept within which the request must be complete.
    static constexpr int64_t requestTimeoutSeconds = 10;
    // Seconds without progress before a reply is given up.
    static constexpr int64_t sendTimeoutSeconds = 15;

    // policy is the server's: it outlives the protocol objects.
    explicit flashPolicyProtocol(const std::string &policy);
    ~flashPolicyProtocol() override;

    // One step; failures are logged ("[FLASHPOLICYSERVER] <text>") and end
    // the connection.
    stateResult run(socketOps::tSOCKET socket) override;

private:
    enum state { EMPTY = 0, NEEDREQ = 1, KILL = 2, SENDREPLY = 3, CHECKREQ = 4 };

    stateResult stateEMPTY();
    stateResult stateNEEDREQ(socketOps::tSOCKET socket);
    stateResult stateCHECKREQ();
    stateResult stateSENDREPLY(socketOps::tSOCKET socket);
    stateResult stateKILL();
    void debug(const char *text) const;

    int64_t m_acceptTime;        // the request must be complete within requestTimeoutSeconds of it
    int64_t m_lastActivity = 0;
    const std::string &m_policy;  // the server's policy
    std::string m_reply;       // the policy file's bytes
    std::size_t m_sent = 0;    // how many of them are sent
    int m_state = EMPTY;
    int m_nextState = EMPTY;
    std::string m_request;     // the printable characters received so far
};

class flashPolicyServer : public microServer {
public:
    static constexpr std::size_t maxConnections = 16;
    // Serves policy (see readPolicyFile) on port.
    flashPolicyServer(int32_t port, std::string policy)
        : microServer(port, 1, maxConnections), m_policy(std::move(policy))
    {
    }
    int operator()() { return microServer::operator()(); }

protected:
    microProtocol *createProtocol(const std::string &, int) override
    {
        return new flashPolicyProtocol(m_policy);
    }

private:
    const std::string m_policy;
};
