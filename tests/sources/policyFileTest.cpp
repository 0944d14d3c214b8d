// The policy file check: only a regular file of at most 64 KB that is a
// cross-domain policy is read, and each refusal says why.

#include "sources/flashPolicyServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testSupport.h"

TEST(policyFile, onlyACrossDomainPolicyIsRead)
{
    testsupport::TempDir dir;
    const std::string policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy>\n"
                               "<allow-access-from domain=\"*\"/>\n</cross-domain-policy>\n";
    const std::string largest = "<cross-domain-policy>" +
                                std::string(maxPolicyFileBytes - 43, ' ') + "</cross-domain-policy>";
    ASSERT_EQ(largest.size(), maxPolicyFileBytes);
    std::filesystem::create_directory(dir.file("folder.xml"));
    const struct {
        std::string name;
        std::string bytes;  // written unless the name is a folder or missing
        std::string why;    // empty: read
    } cases[] = {
        {"good.xml", policy, ""},
        // A document type naming an external DTD is read; one that declares entities is not.
        {"external.xml",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE cross-domain-policy SYSTEM \"http://127.0.0.1:9/policy.dtd\">\n"
         "<cross-domain-policy/>\n",
         ""},
        {"entities.xml",
         "<!DOCTYPE cross-domain-policy [<!ENTITY a \"<x/><x/>\">]><cross-domain-policy>&a;</cross-domain-policy>",
         "is not a cross-domain policy (XML parser error: a document type with an internal subset (entity "
         "declarations) is refused at line 1)"},
        {"largest.xml", largest, ""},
        {"larger.xml", largest + " ", "is larger than 65536 bytes"},
        {"passwd", "root:x:0:0:root:/root:/bin/bash\n", "is not a cross-domain policy (XML parser error: "},
        {"page.xml", "<html><cross-domain-policy/></html>",
         "is not a cross-domain policy (its root element is another)"},
        {"empty.xml", "", "is not a cross-domain policy (XML parser error: "},
        {"folder.xml", "", "is not a regular file"},
        {"missing.xml", "", "does not exist"},
    };
    for (const auto &c : cases) {
        const std::string path = dir.file(c.name);
        if (c.name != "folder.xml" && c.name != "missing.xml")
            dir.write(c.name, c.bytes);
        std::string bytes = "before", why;
        EXPECT_EQ(readPolicyFile(path, bytes, why), c.why.empty()) << c.name;
        EXPECT_EQ(bytes, c.why.empty() ? c.bytes : "before") << c.name;
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.name << ": " << why;
        EXPECT_EQ(why.find("root:"), std::string::npos) << why;
        EXPECT_EQ(testsupport::thrownText([&] { checkPolicyFileValue(path); }),
                  c.why.empty() ? "(no error)" : "flashpolicyfile refused: the file " + why)
            << c.name;
    }
    EXPECT_EQ(testsupport::thrownText([] { checkPolicyFileValue(""); }), "(no error)");

    // A pipe (refused without blocking), a device, a folder and a file over
    // the limit.
    for (const testsupport::refusedFile &f : testsupport::makeRefusedFiles(dir, maxPolicyFileBytes, "refused-", ".xml")) {
        std::string bytes = "before", why;
        EXPECT_FALSE(readPolicyFile(f.path, bytes, why)) << f.label;
        EXPECT_EQ(why, f.why) << f.label;
        EXPECT_EQ(bytes, "before") << f.label;
    }
}
