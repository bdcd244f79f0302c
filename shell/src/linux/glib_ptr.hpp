#pragma once

// Owning holders for GLib and GObject memory, so that no success or error path frees by hand.

#include <glib-object.h>
#include <memory>
#include <utility>

namespace shell::glib {

// Owns one reference of a GObject. Copying takes another reference; moving hands the one over.
template <class T> class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Adopts a reference the caller owns (a "transfer full" return value).
    explicit GObjectPtr(T* object) : m_object(object) {}
    GObjectPtr(const GObjectPtr& other)
        : m_object(other.m_object ? static_cast<T*>(g_object_ref(other.m_object)) : nullptr) {}
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GObjectPtr() {
        if (m_object) {
            g_object_unref(m_object);
        }
    }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Gives the reference up to the caller.
    T* release() { return std::exchange(m_object, nullptr); }

  private:
    T* m_object = nullptr;
};

struct Free {
    void operator()(void* memory) const { g_free(memory); }
};
struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct StrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// Memory from g_malloc (strings and buffers that GLib hands over).
template <class T> using Owned = std::unique_ptr<T, Free>;
using CharPtr = Owned<gchar>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

} // namespace shell::glib
