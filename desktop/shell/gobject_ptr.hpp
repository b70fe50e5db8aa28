#pragma once
// Owning handles for GLib-style reference-counted objects. Taking a pointer
// is always explicit: adopt() takes over a reference the caller already
// owns (a "transfer full" result), retain() adds a reference of its own.

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace lumivane::shell {

template <class T, void (*Unref)(T*), T* (*Ref)(T*)>
class RefPtr {
 public:
  RefPtr() = default;
  ~RefPtr() { reset(); }

  static RefPtr adopt(T* p) noexcept {
    RefPtr out;
    out.p_ = p;
    return out;
  }
  static RefPtr retain(T* p) noexcept {
    if (p != nullptr) Ref(p);
    return adopt(p);
  }

  RefPtr(const RefPtr& other) noexcept : p_(other.p_) {
    if (p_ != nullptr) Ref(p_);
  }
  RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // Takes the new reference before dropping the old one, so self-assignment is safe.
  RefPtr& operator=(const RefPtr& other) noexcept {
    RefPtr copy(other);
    swap(copy);
    return *this;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    RefPtr moved(std::move(other));
    swap(moved);
    return *this;
  }

  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) Unref(p);
  }
  void swap(RefPtr& other) noexcept { std::swap(p_, other.p_); }

 private:
  T* p_ = nullptr;
};

namespace detail {
template <class T>
void object_unref(T* p) {
  g_object_unref(p);
}
template <class T>
T* object_ref(T* p) {
  return static_cast<T*>(g_object_ref(p));
}
}  // namespace detail

/// Any GObject (widgets included: sink a floating reference with
/// g_object_ref_sink before adopting it).
template <class T>
using GObjectPtr = RefPtr<T, detail::object_unref<T>, detail::object_ref<T>>;

using BytesPtr = RefPtr<GBytes, g_bytes_unref, g_bytes_ref>;

/// g_free for strings and arrays GLib hands over.
struct GFreeDeleter {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace lumivane::shell
