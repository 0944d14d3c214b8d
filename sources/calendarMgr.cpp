#include "sources/calendarMgr.h"

#include <stdexcept>

#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "foundation/xmlNode.h"
#include "foundation/fileReplacer.h"

std::atomic<calendarMgr *> processCalendarManager{nullptr};

namespace {

// The four characters the calendar file escapes in texts and attributes.
std::string escapeCalendarText(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// An element written back as the file held it: name, attributes, text and
// children, one element per line. Calendar events are two levels deep;
// deeper levels are left out.
void writeElement(const xmlNode *node, int depth, std::string &out)
{
    out += "<" + node->name();
    for (const xmlNode::attribute &a : node->attributes()) {
        out += " " + a.first + "=\"" + escapeCalendarText(a.second) + "\"";
    }
    if (node->text().empty() && (node->children().empty() || depth >= 8)) {
        out += "/>\n";
        return;
    }
    out += ">" + escapeCalendarText(node->text());
    if (!node->children().empty() && depth < 8) {
        out += "\n";
        for (const std::unique_ptr<xmlNode> &child : node->children()) {
            writeElement(child.get(), depth + 1, out);
        }
    }
    out += "</" + node->name() + ">\n";
}

} // namespace

void calendarMgr::clear()
{
    m_keptEvents.clear();
}

bool calendarMgr::load(const uniString::utf8 &fileName)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    clear();
    try {
        std::string bytes;
        if (!readWholeFile(fileName.toStdString(), bytes)) {
            throw std::runtime_error("could not open file.");
        }
        if (stripWhitespace(bytes).empty()) {
            return true;
        }
        std::unique_ptr<xmlNode> root = xmlNode::parse(bytes.data(), static_cast<int>(bytes.size()));
        if (!root) {
            throw std::runtime_error("xml parse failed");
        }
        for (const xmlNode *event : xmlNode::findNodes(root.get(), "/eventlist/event")) {
            std::string text;
            writeElement(event, 0, text);
            m_keptEvents.push_back(text);
        }
        if (!m_keptEvents.empty()) {
            logWarning("[CALENDARMGR] Calendar events are not run yet; the " + std::to_string(m_keptEvents.size()) +
                       " events of " + fileName.toStdString() + " are kept and written back unchanged");
        }
        return true;
    } catch (const std::exception &e) {
        logError("[CALENDARMGR] Could not load calendar file (" + fileName.toStdString() + ") " + e.what());
    } catch (...) {
        logError("[CALENDARMGR] Could not load calendar file (" + fileName.toStdString() +
                 ") due to an unknown exception");
    }
    return false;
}

void calendarMgr::save(const uniString::utf8 &fileName)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    try {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
        for (const std::string &event : m_keptEvents) {
            text += event;
        }
        text += "</eventlist>\n";
        replaceFileContent(fileName, text, 0644);
    } catch (const fileReplaceError &e) {
        // The calendar's own texts: the file could not be opened, or not all
        // of it could be written.
        logError(std::string("[CALENDARMGR] ") +
                 (e.creating() ? "Could not open file." : "I/O error writing to file"));
    } catch (const std::exception &e) {
        logError(std::string("[CALENDARMGR] ") + e.what());
    } catch (...) {
        logError("[CALENDARMGR] Unknown exception");
    }
}

void calendarMgr::deactivateByID(int32_t id)
{
    if (id < 1) {
        return;
    }
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // No event is run yet, so no id can name one.
    logError("[CALENDARMGR] deactivateByID id " + std::to_string(id) + " not found");
}

void calendarMgr::timeSlice()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (gConfig.calendardebug()) {
        logDebug("[CALENDARMGR] timeSlice");
    }
    for (int32_t id : m_deferredIds) {
        logError("[CALENDARMGR] timeSlice id " + std::to_string(id) + " not found");
    }
    m_deferredIds.clear();
}
