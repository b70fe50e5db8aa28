#include "desktop/app/state.hpp"

namespace lumivane::app {

JobId AppState::take_job_id() noexcept {
  // Unsigned arithmetic: the counter and the id wrap together.
  return next_job_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t advance_generation(std::atomic<std::uint64_t>& counter) noexcept {
  return counter.fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace lumivane::app
