#include <cstdio>

#include "bench/lumivane_bench/subcommands.hpp"

namespace lumivane::bench {

int run_stack(std::span<const std::string_view>) {
  std::fputs("lumivane-bench stack: not built yet\n", stderr);
  return 1;
}

}  // namespace lumivane::bench
