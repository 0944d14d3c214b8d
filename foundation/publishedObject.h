#pragma once
// Owns one object and publishes it in a process-wide pointer (SLOT: a plain
// pointer or an atomic one) while it lives. The pointer is cleared before
// the object goes, so that nobody who reads the pointer finds a freed
// object. The owner belongs to one thread; readers of the pointer may be
// anywhere.

#include <atomic>
#include <memory>
#include <utility>

template <class T, class SLOT = std::atomic<T *>>
class publishedObject {
public:
    explicit publishedObject(SLOT &slot) : m_slot(slot) {}
    ~publishedObject() { reset(); }
    publishedObject(const publishedObject &) = delete;
    publishedObject &operator=(const publishedObject &) = delete;

    // Frees the object held (if any), then makes and publishes a new one.
    template <class... ARGS>
    T &create(ARGS &&...args)
    {
        reset();
        m_object = std::make_unique<T>(std::forward<ARGS>(args)...);
        m_slot = m_object.get();
        return *m_object;
    }

    // Clears the pointer, then frees the object.
    void reset()
    {
        m_slot = nullptr;
        m_object.reset();
    }

    T *get() const { return m_object.get(); }

private:
    SLOT &m_slot;
    std::unique_ptr<T> m_object;
};
