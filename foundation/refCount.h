#pragma once
// Reference counting of objects shared between threads: refCountBaseMT keeps
// the count under its own mutex, refPtr<T> holds one reference and deletes
// the object when the last reference goes.
//
// A refPtr object itself is not locked: one refPtr is used by one thread at a
// time, and threads share an object by holding separate refPtrs to it.

#include "foundation/syncObjects.h"

class refCountBaseMT {
public:
    refCountBaseMT() = default;
    virtual ~refCountBaseMT() = default;
    refCountBaseMT(const refCountBaseMT &) = delete;
    refCountBaseMT &operator=(const refCountBaseMT &) = delete;

    void incRef() {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        ++m_refCount;
    }

    // Returns the new count; never deletes anything itself.
    int decRef() {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        return --m_refCount;
    }

private:
    int m_refCount = 0;            // guarded by m_lock
    ZEV_namespace::mutex m_lock;   // guards m_refCount
};

// One pointer to a T derived from refCountBaseMT, or null; while it points at
// an object it holds one of its references.
template <typename T>
class refPtr {
public:
    refPtr(T *p = nullptr) : m_p(p) { take(m_p); }
    refPtr(const refPtr &other) : m_p(other.m_p) { take(m_p); }
    ~refPtr() { release(m_p); }

    // The new reference is taken before the old one is released, so an
    // object reached only through the old one (p = p->next) stays alive.
    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): the same pointer changes nothing
    refPtr &operator=(const refPtr &other) {
        if (m_p != other.m_p) {
            T *old = m_p;
            take(other.m_p);
            m_p = other.m_p;
            release(old);
        }
        return *this;
    }

    T *get() const { return m_p; }
    T *operator->() const { return m_p; }
    T &operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const refPtr &other) const { return m_p == other.m_p; }
    bool operator!=(const refPtr &other) const { return m_p != other.m_p; }

private:
    static void take(T *p) {
        if (p != nullptr) {
            p->incRef();
        }
    }
    static void release(T *p) {
        if (p != nullptr && p->decRef() == 0) {
            delete p;
        }
    }

    T *m_p;
};
