#pragma once
// The subcommands of lumivane-bench. Each takes the arguments after its name,
// prints one JSON object per line on stdout, and answers the exit status.

#include <span>
#include <string_view>

namespace lumivane::bench {

int run_analyze(std::span<const std::string_view> args);
int run_quality(std::span<const std::string_view> args);
int run_stack(std::span<const std::string_view> args);
int run_thumbs(std::span<const std::string_view> args);
int run_timelapse(std::span<const std::string_view> args);

}  // namespace lumivane::bench
