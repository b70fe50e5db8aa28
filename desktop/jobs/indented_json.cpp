/*
 * Writes a JsonTree as indented text by recursive descent, appending to a single string.
 * write_value puts down scalars itself and passes objects and arrays to write_container, which
 * calls it back for each child one level deeper. The call stack therefore grows with the nesting
 * of the tree.
 */
#include "desktop/jobs/indented_json.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/support/invariant.hpp"
#include "core/support/json_text.hpp"

namespace lumivane::jobs {
namespace {

// 1e-5 up to but not including 1e16 is written positionally.
constexpr int kLowestPositional = -5;
constexpr int kHighestPositional = 15;

void write_value(std::string& out, const JsonTree& value, std::size_t depth);

void indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// Objects and arrays alike: one member or element a line, one level deeper.
void write_container(std::string& out, const JsonTree& container, std::size_t depth) {
  const bool object = container.is_object();
  // Without this early return an empty container would be split over two lines.
  if (container.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (const auto& item : container.items()) {
    if (!first) out += ',';
    first = false;
    indent(out, depth + 1);
    // items() also gives keys for array elements, their indices, which must not be written.
    if (object) {
      append_json_string(out, item.key());
      out += ": ";
    }
    write_value(out, item.value(), depth + 1);
  }
  // Back at the container's own depth: in {"a": [1]} the 1 is indented by four spaces, the ] by
  // two and the } by none.
  indent(out, depth);
  out += object ? '}' : ']';
}

void write_value(std::string& out, const JsonTree& value, std::size_t depth) {
  using Type = JsonTree::value_t;
  switch (value.type()) {
    case Type::object:
    case Type::array: write_container(out, value, depth); return;
    case Type::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    // Kept apart from the signed case because values above the int64_t maximum would come out
    // negative there.
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Type::number_float:
      out += format_f64_positional(value.get<double>(), kLowestPositional, kHighestPositional);
      return;
    case Type::null:
    case Type::discarded: out += "null"; return;
    case Type::binary: break;
  }
  throw InvariantError("binary value in a JSON document");
}

}  // namespace

JsonTree tree_number(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Widening is exact, but the digits are then those of the double: 0.1f is written as
  // 0.10000000149011612.
  return static_cast<double>(value);
}

std::string write_indented_json(const JsonTree& tree) {
  std::string out;
  write_value(out, tree, 0);
  return out;
}

}  // namespace lumivane::jobs
