#pragma once
// An owning pointer to a COM interface: releases its reference when it goes
// or is reset. Windows build only.

#include <unknwn.h>

template <class T>
class comPtr {
public:
    comPtr() = default;
    ~comPtr() { reset(); }
    comPtr(const comPtr &) = delete;
    comPtr &operator=(const comPtr &) = delete;
    comPtr(comPtr &&other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    comPtr &operator=(comPtr &&other) noexcept {
        if (this != &other) {
            reset();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }

    T *get() const { return m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Where a creating call stores a new reference; releases the old one.
    T **out() {
        reset();
        return &m_p;
    }
    void **outVoid() { return reinterpret_cast<void **>(out()); }
    void reset() {
        if (m_p)
            m_p->Release();
        m_p = nullptr;
    }
    // The object's interface U (with a new reference), or null.
    template <class U>
    comPtr<U> query(const IID &iid) const {
        comPtr<U> result;
        if (m_p)
            m_p->QueryInterface(iid, result.outVoid());
        return result;
    }

private:
    T *m_p = nullptr;
};
