#pragma once
// One row of an option table: the six operations of the option's storage in
// the config object, the change action, the restart-needed flag, the section
// and the values the option takes.
//
// A row holds no value of its own: its operations work on the storage it was
// built with, which lives in (and as long as) the config object. Rows are
// copied by value into the tables.

#include <cstdint>

#include "config/changeActions.h"
#include "config/optionRule.h"
#include "config/optionSlots.h"

// A change action: a plain function without arguments or result, run after a
// live change of the option. A row without an effect holds noChangeAction.
typedef void (*optionChangeAction)();


class optionEntry {
public:
    optionEntry(optionStorage &storage, optionChangeAction action, bool restartNeeded,
                optionSection section, optionRule rule = anyText())
        : m_storage(&storage),
          m_changeAction(action ? action : &noChangeAction),
          m_restartNeeded(restartNeeded),
          m_section(section),
          m_rule(rule)
    {
    }

    void assign(std::uint32_t instance, const uniString::utf8 &text) const
    {
        m_storage->assign(instance, text);
    }
    uniString::utf8 valueAsText(std::uint32_t instance) const { return m_storage->valueAsText(instance); }
    std::uint32_t count() const { return m_storage->count(); }
    bool isMulti() const { return m_storage->isMulti(); }
    uniString::utf8 defaultAsText() const { return m_storage->defaultAsText(); }
    void clear() const { m_storage->clear(); }
    // True when something was stored (see optionStorage::hasStoredValue).
    bool hasStoredValue() const { return m_storage->hasStoredValue(); }

    optionChangeAction changeAction() const { return m_changeAction; }
    bool restartNeeded() const { return m_restartNeeded; }
    optionSection section() const { return m_section; }
    // The values the option takes (see checkOptionValue).
    const optionRule &rule() const { return m_rule; }

    // True when both rows work on the same storage (an alias and its key).
    bool sharesStorageWith(const optionEntry &other) const { return m_storage == other.m_storage; }

private:
    optionStorage *m_storage;
    optionChangeAction m_changeAction;
    bool m_restartNeeded;
    optionSection m_section;
    optionRule m_rule;
};
