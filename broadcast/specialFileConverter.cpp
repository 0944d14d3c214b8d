#include "broadcast/specialFileConverter.h"

#include "config/config.h"
#include "foundation/logger.h"

specialFileConverter::specialFileConverter(const std::list<endpointInfo> &endpoints)
    : m_endpoints(endpoints), m_handler([this](const converterMessage &m) { convert(m); })
{
}

specialFileConverter::specialFileConverter(handler h) : m_handler(std::move(h)) {}

void specialFileConverter::postMessage(const converterMessage &m)
{
    m_queue.push(m);
}

int specialFileConverter::operator()()
{
    for (;;) {
        const converterMessage m = m_queue.pop();
        if (m.action == converterMessage::stop)
            return 0;
        try {
            m_handler(m);
        } catch (const std::exception &e) {
            logError(std::string("[FILECONVERTER] ") + e.what());
        } catch (...) {
            logError("[FILECONVERTER] Unknown exception");
        }
    }
}

void specialFileConverter::convert(const converterMessage &m)
{
    if (gConfig.fileconverterdebug())
        logDebug(std::string("[FILECONVERTER] ") + (m.kind == converterMessage::introFile ? "intro" : "backup") +
                 " file " + ZEV_logger::cleanLogText(m.file.toStdString()));
}
