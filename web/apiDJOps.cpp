/*
 * Serves the admin API's operations on DJ accounts: listing, adding, modifying, deleting, banning
 * and unbanning. Each handler does its work inside apiGuarded and answers with what that returns.
 * djs() fetches the process's DJ manager on every use and throws when there is none. addOrModify
 * and kickDuration turn form text into manager arguments, and bannedXML renders a ban's end for
 * the listing.
 */
#include "web/apiDJOps.h"

#include "config/config.h"
#include "foundation/clock.h"
#include "sources/calendarMgr.h"
#include "sources/djMgr.h"
#include "web/apiXml.h"

#include <cctype>
#include <climits>
#include <ctime>
#include <stdexcept>

namespace {

djMgr &djs()
{
    djMgr *manager = processDJManager.load();
    if (manager == nullptr)
        throw std::runtime_error("The DJ manager is not running");
    return *manager;
}

// `until` is taken as seconds of a time_t. The tm fields count years from 1900 and months from 0,
// hence the +1900 and +1.
std::string bannedXML(int64_t until)
{
    const std::time_t t = static_cast<std::time_t>(until);
    std::tm local{};
    localCalendarTime(t, local);
    return "<banned>\n" + xmlIntLine("year", local.tm_year + 1900) + xmlIntLine("month", local.tm_mon + 1) +
           xmlIntLine("day", local.tm_mday) + xmlIntLine("hour", local.tm_hour) + xmlIntLine("minute", local.tm_min) +
           xmlIntLine("second", local.tm_sec) + "</banned>\n";
}

// adddj and modifydj: the checks in their order, then the manager call.
void addOrModify(const apiForm &form, bool add)
{
    const uniString::utf8 name = requiredField(form, "name"), password = requiredField(form, "password"),
                          priority = requiredField(form, "priority");
    const int32_t value = apiIntPrefix(priority.toStdString());
    djMgr &manager = djs();
    if (add) {
        manager.addDJ(name, password, value);
        return;
    }
    uniString::utf8 kept = password;
    if (password == config::secretMask()) {
        // The listing's mask sent back: the account keeps its password.
        const djMgr::accountMap accounts = manager.getDJs();
        const auto it = accounts.find(name);
        if (it != accounts.end())
            kept = it->second.password;
    }
    manager.modifyDJ(name, kept, value);
}

} // namespace

// Example: "01:30:05" gives 3600 + 1800 + 5 = 5405. A part is not limited to 0-59, so "0:90:0"
// gives 5400. Each part is clamped to INT_MAX while its digits accumulate, which keeps the sum
// inside long long; the total is then clamped again.
int kickDuration(const std::string &text)
{
    long long parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            // The second and third numbers must each follow a ':'. A missing or different
            // separator, as in "1-2-3", is refused.
            if (i >= text.size() || text[i] != ':')
                throw std::runtime_error("Invalid duration " + text);
            ++i;
        }
        const std::size_t start = i;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            parts[k] = std::min(parts[k] * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX));
        // An empty part, as in "1::3", is refused.
        if (i == start)
            throw std::runtime_error("Invalid duration " + text);
    }
    // Text left after the third number, as in "1:2:3x", is refused.
    if (i != text.size())
        throw std::runtime_error("Invalid duration " + text);
    const long long total = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

void API_listdjs(apiCall &call)
{
    // The name is read outside the guard. When it is empty, every account is listed.
    const uniString::utf8 name = call.form["name"];
    call.answer(apiGuarded([&] {
        std::string body = "<data>\n<djlist>\n";
        for (const djInfo &dj : djs().listDJs()) {
            if (!name.empty() && dj.name != name)
                continue;
            // The stored password is never sent; the mask stands in its place, and modifydj
            // recognizes the mask when it comes back.
            body += "<dj>\n" + xmlTextLine("name", dj.name) + xmlTextLine("password", config::secretMask()) +
                    xmlIntLine("priority", dj.priority) + xmlBoolElement("enabled", dj.enabled) + "\n";
            // A bannedUntil of 0 means no ban, so no <banned> element is written.
            if (dj.bannedUntil != 0)
                body += bannedXML(dj.bannedUntil);
            body += "</dj>\n";
        }
        return body + "</djlist>\n</data>\n";
    }));
}

void API_adddj(apiCall &call)
{
    call.answer(apiGuarded([&] {
        addOrModify(call.form, true);
        return std::string();
    }));
}

void API_modifydj(apiCall &call)
{
    call.answer(apiGuarded([&] {
        addOrModify(call.form, false);
        return std::string();
    }));
}

void API_deletedj(apiCall &call)
{
    call.answer(apiGuarded([&] {
        const uniString::utf8 name = requiredField(call.form, "name");
        djMgr &manager = djs();
        // The account is checked first: a refused name keeps its events.
        if (manager.getDJs().count(name) != 0)
            if (calendarMgr *calendar = processCalendarManager.load())
                calendar->removeDJEvents(name);
        manager.deleteDJ(name);
        return std::string();
    }));
}

void API_kickdj(apiCall &call)
{
    call.answer(apiGuarded([&] {
        const uniString::utf8 name = call.form["name"];
        uniString::utf8 duration = call.form["duration"];
        // The default duration is 900 seconds.
        if (duration.empty())
            duration = "00:15:00";
        const int seconds = kickDuration(duration.toStdString());
        // Without a name, the DJ on the air is banned. A false result from banActiveDJ becomes the
        // error "No DJ is on the air".
        if (name.empty()) {
            if (!djs().banActiveDJ(seconds))
                throw std::runtime_error("No DJ is on the air");
        } else
            djs().banDJ(name, seconds);
        return std::string();
    }));
}

void API_unkickdj(apiCall &call)
{
    call.answer(apiGuarded([&] {
        const uniString::utf8 name = requiredField(call.form, "name", "No name provided");
        djs().unbanDJ(name);
        return std::string();
    }));
}
