// The admin API request: its content-type check, its form body, the kick
// duration, the endpoint XML and the escaping of what it echoes. Every text the escaping rules give must be
// free of the bytes XML cannot carry.
#include "web/apiDJOps.h"
#include "web/apiOptionOps.h"
#include "web/apiRequest.h"
#include "web/apiXml.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void checkXmlSafe(const std::string &text)
{
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    (void)apiContentTypeAccepted(text);
    apiForm form;
    std::string badField;
    (void)parseApiForm(text, form, badField);
    for (const auto &field : form) {
        checkXmlSafe(apiEscapePlain(field.first));
        checkXmlSafe(apiEscapeStrict(field.second.toStdString()));
    }
    endpointInfo endpoint;
    endpoint.name = form["name"];
    endpoint.encoder.type = form["encoder"];
    endpoint.network.ip = form["ip"];
    endpoint.network.userid = form["userid"];
    endpoint.network.protocol = static_cast<outProtocol>(apiIntPrefix(form["protocol"].toStdString()));
    std::string xml;
    endpointToXML(endpoint, xml);
    checkXmlSafe(xml);
    try {
        if (kickDuration(text) < 0)
            std::abort();
    } catch (const std::runtime_error &) {
    }
    checkXmlSafe(apiEscapePlain(text));
    checkXmlSafe(apiEscapeStrict(text));
    httpServer_RequestEntry entry;
    entry.setUri("GET", "/vu.bin?" + text);
    (void)intQueryParameter(entry.queryParameters(), "period", 100);
    return 0;
}
