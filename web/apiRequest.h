#pragma once
// The admin XML API request: POST /api with a form-encoded body naming the
// operation ("op") and a sequence text ("seq"), and the frame every
// operation's reply shares. Main thread only.
//
// A request passes the content-type check (415 page) and the body parse
// (400 page), then its op is looked up in the operation table (the unknown-op
// reply); its call is logged and checkSeqParameter runs (the missing-seq
// reply) before its handler, which answers in the reply frame:
//   apiXmlHeader, <response seq="S">\n, <restart>1</restart>\n while a
//   restart is needed, the body, </response>\n
// as text/xml with status 200.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/refCount.h"
#include "foundation/uniString.h"
#include "web/httpServer_RequestEntry.h"

// The form parameters of one request, ordered by byte comparison of names.
// A plain read (operator[]) yields "" for a missing name; count() tests
// presence.
typedef std::map<uniString::utf8, uniString::utf8> apiForm;

// One operation's request, past the seq step.
struct apiCall {
    const refPtr<httpServer_RequestEntry> &entry;
    apiForm &form;
    // Never empty.
    const uniString::utf8 seq;
    // Set by the restart operation when the restart goes ahead.
    bool restart = false;

    // answerApi with this request's entry and seq.
    void answer(const std::string &body) const;
};

// One operation: answers the request through the call's entry.
typedef void (*apiHandler)(apiCall &call);

// A row of the operation table.
struct apiOperation {
    // The op text (exact).
    const char *name;
    apiHandler handler;
    // setoptions, setendpoint and deleteendpoint: their call is logged as an
    // information line whatever apidebug says (the others', as a debug line
    // while apidebug is set).
    bool changesConfiguration;
};

// The operation table, made once before main runs.
extern const std::vector<apiOperation> apiOperations;
// The row of that op text, or null.
const apiOperation *findApiOperation(const std::string &op);

// Checks and parses the request, runs its operation, and returns true
// exactly when the operation was "restart" with a seq and the start would
// take the configuration file (a restart without a seq gets the missing-seq
// reply, a refused one an error element, and neither restarts anything).
bool handleApiRequest(const refPtr<httpServer_RequestEntry> &entry);

// Whether a content-type header value names a form body in UTF-8 (or with
// no charset); letters may be capitals.
bool apiContentTypeAccepted(const std::string &contentType);

// Splits a form body into the form; false, with the offending raw field in
// badField, at the first field that is not "name" or "name=value" or whose
// escapes are broken (the form then holds the fields before it). Names and
// values are decoded whole: a zero byte stays in the text, so that the
// operation's check of the value refuses it (a cut value would be taken as
// something else than was sent). A later field replaces an earlier one of
// the same name.
bool parseApiForm(const std::string &body, apiForm &form, std::string &badField);

// The seq step every operation runs first: the seq text, or false after
// answering the missing-seq reply.
bool checkSeqParameter(const refPtr<httpServer_RequestEntry> &entry, apiForm &form, uniString::utf8 &seq);

// "<error>", the text with the strict rule, "</error>\n".
std::string apiErrorElement(const std::string &text);
// The text body builds, or, when it throws, the error element of the failure.
std::string apiGuarded(const std::function<std::string()> &body);

// The decimal integer prefix of a text: leading blanks, optional sign,
// digits; no digits read as 0, beyond the int range the nearest int.
int apiIntPrefix(const std::string &text);

// The start of the reply frame: declaration, response element and, while
// the restart-needed flag is set and withMarker, the restart marker.
std::string apiReplyOpen(const uniString::utf8 &seq, bool withMarker = true);
// "<restart>1</restart>\n" while the restart-needed flag is set, else "".
std::string restartMarker();
// apiReplyOpen(seq) + body + "</response>\n", sent by sendApiReply.
void answerApi(const refPtr<httpServer_RequestEntry> &entry, const uniString::utf8 &seq, const std::string &body);
// Sends a whole reply as text/xml and logs "[API] " + its log copy while
// apidebug is set.
void sendApiReply(const refPtr<httpServer_RequestEntry> &entry, const std::string &reply);

// A reply as the log may show it, with the secrets and URL queries that an
// answer to the caller may carry taken out: the text of every element, the
// value of every attribute, and the <value> of every <param> whose <key> is
// password-like (a secret option's name or "pw", with or without "_N", or
// any name that holds "pass", "pwd", "secret", "token", "key", "cipher",
// "auth" or "credential", in any case) becomes "********" (an empty one
// stays empty); the text of a <key> is a name and is not masked. Every other
// value and text is shown in the log form of a URL (urlForLog: no query or
// fragment, no login however written), so a text with "?", "#" or a ":"
// that no port follows shows less. The markup stays as it is.
std::string apiReplyForLog(const std::string &reply);

// The value, or "" when the name is missing; the form is not changed.
uniString::utf8 formValueOrEmpty(const apiForm &form, const uniString::utf8 &name);
// The value of a parameter an operation cannot do without; throws
// std::runtime_error with missingText when it is missing or empty, by
// default the name with a capital and " is missing" ("Name is missing").
uniString::utf8 requiredField(const apiForm &form, const std::string &name, const std::string &missingText = "");

// The first query parameter called name, read as a decimal integer prefix
// (leading blanks, optional sign, digits; no digits read as 0, beyond the
// int range the nearest int); def when there is none.
int intQueryParameter(const httpServer_RequestEntry::queryList &query, const std::string &name, int def);

// The 415 and 400 pages carrying the plain-escaped reason.
void sendUnsupportedMediaType(httpServer_RequestEntry &entry, const std::string &reason);
void sendBadRequest(httpServer_RequestEntry &entry, const std::string &reason);
