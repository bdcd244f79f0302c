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

// Calls `release` on the pointer it is given: the deleter of every holder below.
template <auto release> struct Release {
    template <class T> void operator()(T* pointer) const { release(pointer); }
};
// A holder of one `T` that `release` frees.
template <class T, auto release> using Ptr = std::unique_ptr<T, Release<release>>;

// Memory from g_malloc (strings and buffers that GLib hands over).
template <class T> using Owned = Ptr<T, g_free>;
using CharPtr = Owned<gchar>;
using BytesPtr = Ptr<GBytes, g_bytes_unref>;
using StrvPtr = Ptr<gchar*, g_strfreev>;
using ErrorPtr = Ptr<GError, g_error_free>;
using VariantPtr = Ptr<GVariant, g_variant_unref>;
using VariantIterPtr = Ptr<GVariantIter, g_variant_iter_free>;
using UriPtr = Ptr<GUri, g_uri_unref>;

// Hands a holder to a function that gives its result through a `T**` (a GError, a GVariant of
// g_variant_get): the holder takes what was written there when the call's full expression ends.
//
//     glib::ErrorPtr error;
//     if (!g_file_set_contents(path, data, size, glib::out(error))) { ... error->message ... }
template <class Holder> class OutParam {
  public:
    using pointer = typename Holder::pointer;
    explicit OutParam(Holder& holder) : m_holder(holder) {}
    OutParam(const OutParam&) = delete;
    OutParam& operator=(const OutParam&) = delete;
    ~OutParam() {
        if (m_written != nullptr) {
            m_holder.reset(m_written);
        }
    }
    operator pointer*() { return &m_written; }

  private:
    Holder& m_holder;
    pointer m_written = nullptr;
};
template <class Holder> OutParam<Holder> out(Holder& holder) {
    return OutParam<Holder>(holder);
}

} // namespace shell::glib
