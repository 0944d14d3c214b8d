#pragma once
// The storage of one option: a growable sequence of typed slots and the
// option's default.
//
// A single option uses slot 0 only, whatever instance an operation names. A
// multi-instance option keeps instance N in slot N; storing instance N first
// fills every missing slot below it with the default. Reading a slot that does
// not exist gives the default.
//
// Thread safety: every slot sequence of one config object is guarded by the
// same reader/writer lock (passed in at construction), separate from the
// config lock. Reads take it shared, stores take it exclusive, so any thread
// may read while the main thread changes options, and a text value is never
// read while it is being replaced.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "config/optionValue.h"

// The six row operations every option offers to the generic code (loader,
// writer, option listing, reset).
class optionStorage {
public:
    virtual ~optionStorage() = default;

    // Converts the text and stores it at the instance (slot 0 for a single option).
    virtual void assign(std::uint32_t instance, const uniString::utf8 &text) = 0;
    // The text of the slot, or of the default when the slot does not exist.
    virtual uniString::utf8 valueAsText(std::uint32_t instance) const = 0;
    // Single: always 1. Multi: the number of slots, slot 0 included.
    virtual std::uint32_t count() const = 0;
    virtual bool isMulti() const = 0;
    virtual uniString::utf8 defaultAsText() const = 0;
    // Removes every slot.
    virtual void clear() = 0;
    // True when at least one slot exists (a single option was stored).
    virtual bool hasStoredValue() const = 0;
};

template <class T>
class optionSlots final : public optionStorage {
public:
    optionSlots(std::shared_mutex &lock, T defaultValue, bool multi)
        : m_lock(lock), m_default(std::move(defaultValue)), m_multi(multi)
    {
    }
    optionSlots(const optionSlots &) = delete;
    optionSlots &operator=(const optionSlots &) = delete;

    // The typed read behind every accessor.
    T valueAt(std::uint32_t instance) const
    {
        std::shared_lock<std::shared_mutex> guard(m_lock);
        return _read(slotOf(instance));
    }

    // Stores a typed value without text conversion (the endpoint setters).
    void setAt(std::uint32_t instance, const T &value)
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        _store(slotOf(instance), value);
    }

    const T &defaultValue() const { return m_default; }

    // Removes the last slot, when there is one (an endpoint deleted).
    void removeLast()
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        if (!m_slots.empty())
            m_slots.pop_back();
    }

    void assign(std::uint32_t instance, const uniString::utf8 &text) override
    {
        // Convert before taking the lock: the conversion needs no shared state.
        const T value = optionValue<T>::fromText(text);
        setAt(instance, value);
    }

    uniString::utf8 valueAsText(std::uint32_t instance) const override
    {
        return optionValue<T>::toText(valueAt(instance));
    }

    std::uint32_t count() const override
    {
        if (!m_multi)
            return 1;
        std::shared_lock<std::shared_mutex> guard(m_lock);
        return static_cast<std::uint32_t>(m_slots.size());
    }

    bool isMulti() const override { return m_multi; }

    uniString::utf8 defaultAsText() const override { return optionValue<T>::toText(m_default); }

    void clear() override
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        m_slots.clear();
    }

    bool hasStoredValue() const override
    {
        std::shared_lock<std::shared_mutex> guard(m_lock);
        return !m_slots.empty();
    }

private:
    std::uint32_t slotOf(std::uint32_t instance) const { return m_multi ? instance : 0; }

    // Caller holds m_lock (shared or exclusive).
    T _read(std::uint32_t slot) const
    {
        return slot < m_slots.size() ? m_slots[slot] : m_default;
    }

    // Caller holds m_lock exclusively. An allocation failure leaves the slots
    // appended before it in place.
    void _store(std::uint32_t slot, const T &value)
    {
        while (m_slots.size() <= slot)
            m_slots.push_back(m_default);
        m_slots[slot] = value;
    }

    std::shared_mutex &m_lock; // the store's lock, owned by config
    const T m_default;
    const bool m_multi;
    std::vector<T> m_slots; // guarded by m_lock
};
