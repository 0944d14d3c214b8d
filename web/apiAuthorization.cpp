/*
 * Checks the HTTP Basic credentials of an admin request against a user and password, and answers a
 * refusal with a 401 page. checkAdminAuthorization passes the configured admin values to
 * checkBasicAuthorization. That function asks the optional login limiter first, then compares the
 * sent credential with the Base64 of "user:password", and reports success, failure or a request
 * without credentials back to the limiter. sendUnauthorized writes the whole reply into the entry
 * and signals it.
 */
#include "web/apiAuthorization.h"

#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/textUtils.h"
#include "web/adminAccess.h"

bool checkAdminAuthorization(const refPtr<httpServer_RequestEntry> &entry, loginLimiter *logins)
{
    return checkBasicAuthorization(*entry, gConfig.adminuser(), gConfig.adminpassword(), logins);
}

bool checkBasicAuthorization(httpServer_RequestEntry &entry, const uniString::utf8 &user,
                             const uniString::utf8 &password, loginLimiter *logins)
{
    if (user.empty() && password.empty())
        return true;
    // An address the limiter holds gets its 401 without its header being read; answerAtMs is set
    // so that the reply goes out later.
    if (logins != nullptr && logins->held(entry.peerAddress)) {
        entry.answerAtMs = steadyMilliseconds() + loginLimiter::refusalDelayMs;
        sendUnauthorized(entry);
        return false;
    }

    std::string credential;
    const bool basic = basicCredential(entry.header("authorization"), credential);
    // The expected text is built by encoding the configured pair rather than by decoding what was
    // sent, so a malformed credential simply fails the comparison.
    const std::string plain = user.toStdString() + ":" + password.toStdString();
    std::string expected;
    base64Encode(plain.data(), plain.size(), expected);
    if (basic && sameInConstantTime(credential, expected)) {
        if (logins != nullptr)
            logins->succeeded(entry.peerAddress);
        return true;
    }
    // A request without credentials is the usual first step of a browser,
    // not a failed login.
    if (!entry.header("authorization").empty()) {
        logFailedAdminLogin(entry.peerAddress, basic ? basicUser(credential) : std::string());
        if (logins != nullptr)
            logins->failed(entry.peerAddress);
    } else if (logins != nullptr) {
        // A request with no header at all counts as unchecked, not as a failed login.
        logins->unchecked(entry.peerAddress);
    }
    sendUnauthorized(entry);
    return false;
}

void sendUnauthorized(httpServer_RequestEntry &entry)
{
    const std::string body = "<html><head><title>Unauthorized</title></head><body>Unauthorized</body></html>";
    entry.response = "HTTP/1.1 401 Unauthorized\r\n"
                     "WWW-Authenticate: Basic realm=\"orvid\"\r\n"
                     "Content-Type: text/html\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
    entry.signalResponse();
}
