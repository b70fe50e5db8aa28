#pragma once
// Giving up on a camera-raw call: a job (a stack's cancel flag, an
// analysis's generation, the thumbnail pool stopping) says once, on the
// thread that decodes, when its decodes are no longer wanted, and the
// decoder's calls to its helper made on that thread stop waiting for a
// worker that may never answer.

#include "core/support/function_ref.hpp"

namespace lumivane::raw {

/// While one lives, the helper calls made on this thread ask `cancelled` a
/// few times a second as they wait, and when it answers true the worker is
/// killed and the call fails with "raw: the camera-raw decode was
/// cancelled". The innermost scope of a thread counts: a pool thread that
/// takes up another job's decode while it waits answers to that job's. Not
/// copyable; `cancelled` must outlive the scope and may be asked from this
/// thread only.
class CancelScope {
 public:
  explicit CancelScope(FunctionRef<bool()> cancelled) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  FunctionRef<bool()> cancelled_;
  const CancelScope* outer_;

  friend bool cancel_requested();
};

/// Whether the innermost scope of this thread asks to give up; false
/// without one.
bool cancel_requested();

}  // namespace lumivane::raw
