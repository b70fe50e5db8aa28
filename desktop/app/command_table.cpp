/*
 * Serves run-time lookups from the header's constant rows, so the returned span and pointers stay
 * valid throughout the program.
 */
#include "desktop/app/command_table.hpp"

namespace lumivane::app {

std::span<const CommandEntry> command_table() noexcept { return kCommandEntries; }

const CommandEntry* find_command(std::string_view name) noexcept {
  const std::size_t index = command_index(name);
  return index < kCommandCount ? &kCommandEntries[index] : nullptr;
}

}  // namespace lumivane::app
