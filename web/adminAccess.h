#pragma once
// The admin server's checks of a login: the one authorization scheme it
// takes, and the log line of a refused login. (Where the server listens for
// a built-in or empty password is decided in web/apiServer.h.)

#include <string>

// Logs a refused admin login, within the rate limit of outside input: the
// peer's address and the user name it sent (cleaned), never the password.
void logFailedAdminLogin(const std::string &peerAddress, const std::string &user);

// The credential of an "authorization" header value in the Basic scheme:
// "Basic" (any case), blanks, then the Base64 text, and nothing after it.
// False for any other scheme or form ("Bearer <x>", a bare "<x>").
bool basicCredential(const std::string &header, std::string &credential);

// The user name of a Basic credential (the decoded text before its first
// ':'); empty when the credential does not decode.
std::string basicUser(const std::string &credential);
