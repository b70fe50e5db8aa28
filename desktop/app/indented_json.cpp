/*
 * Turns a JsonTree into indented JSON text, two spaces per level. write_indented_json starts
 * write_value at depth 0, and write_value picks the text form by node type. Objects and arrays
 * call back into write_value one level deeper, so the recursion follows the nesting of the tree.
 * The whole walk appends to one string handed down by reference.
 */
#include "desktop/app/indented_json.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/support/invariant.hpp"
#include "desktop/app/json_writer.hpp"

namespace lumivane::app {
namespace {

// 1e-5 up to but not including 1e16 is written positionally.
constexpr int kLowestPositional = -5;
constexpr int kHighestPositional = 15;

// Declared ahead because the object and array writers below recurse through it.
void write_value(std::string& out, const JsonTree& value, std::size_t depth);

void indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// depth is the level of the object itself: members sit at depth + 1 and the closing brace returns
// to depth. At depth 0, a single member a holding 1 gives an opening brace, a line break, two
// spaces, "a": 1, a line break and the closing brace.
void write_object(std::string& out, const JsonTree& object, std::size_t depth) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [name, member] : object.items()) {
    if (!first) out += ',';
    first = false;
    indent(out, depth + 1);
    append_json_string(out, name);
    out += ": ";
    write_value(out, member, depth + 1);
  }
  indent(out, depth);
  out += '}';
}

void write_array(std::string& out, const JsonTree& array, std::size_t depth) {
  // Without this early return the closing indent would put a line break inside the empty brackets.
  if (array.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const JsonTree& element : array) {
    if (!first) out += ',';
    first = false;
    indent(out, depth + 1);
    write_value(out, element, depth + 1);
  }
  indent(out, depth);
  out += ']';
}

void write_value(std::string& out, const JsonTree& value, std::size_t depth) {
  using Type = JsonTree::value_t;
  switch (value.type()) {
    case Type::object: write_object(out, value, depth); return;
    case Type::array: write_array(out, value, depth); return;
    case Type::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    // Read as unsigned in its own case, because values above 2^63-1 do not fit the signed read.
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

// JSON has no NaN or infinity, so these become null. Widening to double is exact: 0.1f is stored
// as about 0.100000001, not as 0.1.
JsonTree tree_number(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

std::string write_indented_json(const JsonTree& tree) {
  std::string out;
  write_value(out, tree, 0);
  return out;
}

}  // namespace lumivane::app
