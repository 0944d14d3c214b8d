// Every admin API reply is well-formed XML whatever the request's seq holds,
// as xmllint reads it, and the seq reads back as sent (less what XML cannot
// carry).

#include "support/testSupport.h"
#include "web/apiRequest.h"
#include "web/apiXml.h"

#include <gtest/gtest.h>

TEST(apiReplyXml, quitAndRestartRepliesPassXmllintWithAnySeq)
{
    if (!testsupport::haveTool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    const struct {
        std::string encodedSeq;
        std::string readBack;
    } cases[] = {
        {"%3C%26%3E%22%27", "<&>\"'"},
        {"a%01%08%0B%0C%0E%1Fb%09c", "ab c"},  // an attribute reads its tab as a blank
        {"x%FFy%C3", "x\xef\xbf\xbdy\xef\xbf\xbd"},
        {"caf%C3%A9", "caf\xc3\xa9"},
    };
    testsupport::TempDir dir;
    for (const std::string op : {"restart", "quit", "nosuch"}) {
        for (const auto &c : cases) {
            refPtr<httpServer_RequestEntry> entry(new httpServer_RequestEntry());
            entry->setUri("POST", "/api");
            entry->headers["content-type"] = "application/x-www-form-urlencoded";
            entry->body = "op=" + op + "&seq=" + c.encodedSeq;
            handleApiRequest(entry);
            const std::string body = entry->response.substr(entry->response.find("\r\n\r\n") + 4);
            const std::string file = dir.write("reply.xml", body);
            const auto lint = testsupport::runCommand("xmllint --noout " + file + " 2>&1");
            EXPECT_EQ(lint.exitCode, 0) << op << " " << c.encodedSeq << ": " << lint.output << body;
            if (op != "nosuch") {
                const auto seq = testsupport::runCommand("xmllint --xpath 'string(/response/@seq)' " + file);
                std::string value = seq.output;
                if (!value.empty() && value.back() == '\n' && c.readBack.back() != '\n')
                    value.pop_back();  // newer xmllint ends its output with a line end
                EXPECT_EQ(value, c.readBack) << body;
            }
        }
    }
}
