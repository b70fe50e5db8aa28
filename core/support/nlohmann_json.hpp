#pragma once
// nlohmann's JSON, included through here so that its heavy members (the
// parser and lexer over text, the serializer, the value's own members) are
// compiled once, in nlohmann_json.cpp and nlohmann_ordered_json.cpp, instead
// of again in every file that reads or writes JSON, where they took a large
// share of the unoptimised sanitizer builds' compile time. The code is
// nlohmann's either way; only the place it is compiled in moves.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

// The instances for one object type (std::map for nlohmann::json,
// nlohmann::ordered_map for ordered_json): EXTERN is `extern` for the
// declarations below and empty in the two files that define them. Only the
// const iterator is named: the mutable one has members that do not compile
// on their own. The parsers read text through a pointer or a string's iterator
// (parse of a char*, string_view or std::string).
#define LUMIVANE_JSON_INSTANCES(EXTERN, ObjectMap)                                              \
  EXTERN template class nlohmann::basic_json<ObjectMap>;                                        \
  EXTERN template class nlohmann::detail::iter_impl<const nlohmann::basic_json<ObjectMap>>;     \
  EXTERN template class nlohmann::detail::serializer<nlohmann::basic_json<ObjectMap>>;          \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<nlohmann::basic_json<ObjectMap>>; \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<                         \
      nlohmann::basic_json<ObjectMap>>;                                                         \
  EXTERN template class nlohmann::detail::lexer<                                                \
      nlohmann::basic_json<ObjectMap>, nlohmann::detail::iterator_input_adapter<const char*>>;  \
  EXTERN template class nlohmann::detail::parser<                                               \
      nlohmann::basic_json<ObjectMap>, nlohmann::detail::iterator_input_adapter<const char*>>;  \
  EXTERN template class nlohmann::detail::lexer<                                                \
      nlohmann::basic_json<ObjectMap>,                                                          \
      nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                   \
  EXTERN template class nlohmann::detail::parser<                                               \
      nlohmann::basic_json<ObjectMap>,                                                          \
      nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

LUMIVANE_JSON_INSTANCES(extern, std::map)
LUMIVANE_JSON_INSTANCES(extern, nlohmann::ordered_map)
