// Embedded-browser stand-in: reference counting. Objects handed to the framework derive from
// CefBaseRefCounted and implement its three operations with IMPLEMENT_REFCOUNTING; CefRefPtr holds them.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

// Interface of every framework-held object: only Release deletes, so the destructor is protected
// and nothing outside can delete through a base pointer.
class CefBaseRefCounted {
public:
    virtual void AddRef() const = 0;
    // True when this call released the last reference (the object is then deleted).
    virtual bool Release() const = 0;
    // True while exactly one reference is held.
    virtual bool HasOneRef() const = 0;

protected:
    virtual ~CefBaseRefCounted() = default;
};

// The count behind IMPLEMENT_REFCOUNTING.
class CefRefCount {
public:
    // Relaxed is enough because a new reference is always copied from one the caller already
    // holds.
    void AddRef() const { m_count.fetch_add(1, std::memory_order_relaxed); }
    // True only on the step from 1 to 0; acquire-release makes writes by other holders, done
    // before their own release, visible to the thread that then deletes.
    bool Release() const { return m_count.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool HasOneRef() const { return m_count.load(std::memory_order_acquire) == 1; }

private:
    // Starts at zero: the first CefRefPtr that takes the object raises it to one.
    mutable std::atomic<int> m_count{0};
};

// Placed at the end of a class body, so members after it are private and the use site supplies the
// final semicolon. Once Release returns true the object is gone and must not be touched.
#define IMPLEMENT_REFCOUNTING(ClassName)                                                                               \
public:                                                                                                                \
    void AddRef() const override                                                                                       \
    {                                                                                                                  \
        m_cefRefCount.AddRef();                                                                                        \
    }                                                                                                                  \
    bool Release() const override                                                                                      \
    {                                                                                                                  \
        if (m_cefRefCount.Release()) {                                                                                 \
            delete static_cast<const ClassName*>(this);                                                                \
            return true;                                                                                               \
        }                                                                                                              \
        return false;                                                                                                  \
    }                                                                                                                  \
    bool HasOneRef() const override                                                                                    \
    {                                                                                                                  \
        return m_cefRefCount.HasOneRef();                                                                              \
    }                                                                                                                  \
                                                                                                                       \
private:                                                                                                               \
    CefRefCount m_cefRefCount

// Each non-null CefRefPtr stands for exactly one reference on its object.
template <class T> class CefRefPtr {
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) { }
    // Adds a reference: a fresh object goes from 0 to 1, and passing this from inside a member
    // function also counts as one holder.
    CefRefPtr(T* object)
        : m_object(object)
    {
        retain();
    }
    CefRefPtr(const CefRefPtr& other)
        : m_object(other.m_object)
    {
        retain();
    }
    // Takes the reference over with no change to the count; the source is left null.
    CefRefPtr(CefRefPtr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    // Shares one object under a base type when U* converts to T*; the copy adds its own reference.
    template <class U>
    CefRefPtr(const CefRefPtr<U>& other)
        : m_object(other.get())
    {
        retain();
    }
    ~CefRefPtr() { release(); }

    // The parameter is a copy or move that has already taken its reference; after the swap it
    // carries the old object away and releases it on leaving scope, so self-assignment is
    // harmless.
    CefRefPtr& operator=(CefRefPtr other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Lets a CefRefPtr stand in for a raw pointer in calls and conditions; the raw pointer it
    // gives carries no reference of its own.
    operator T*() const { return m_object; }

private:
    void retain()
    {
        if (m_object)
            m_object->AddRef();
    }
    // Leaves m_object as it is, since only the destructor calls this.
    void release()
    {
        if (m_object)
            m_object->Release();
    }

    T* m_object = nullptr;
};
