#include "desktop/shell/dialogs.hpp"

#include <utility>

#include "desktop/app/arguments.hpp"
#include "desktop/app/json_writer.hpp"

namespace lumivane::shell {
namespace {

using app::Json;

template <class T>
using Read = Result<T, std::string>;

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Read<DialogFilter> read_filter(const Json& value) {
  if (!value.is_object()) return err(app::invalid_type(value, "struct DialogFilter"));
  DialogFilter filter;
  const Json* name = member(value, "name");
  if (name == nullptr) return err(app::missing_field("name"));
  auto text = app::read_text(*name);
  if (!text) return err(std::move(text).error());
  filter.name = std::move(text).value();
  const Json* extensions = member(value, "extensions");
  if (extensions == nullptr) return err(app::missing_field("extensions"));
  auto list = app::read_texts(*extensions);
  if (!list) return err(std::move(list).error());
  filter.extensions = std::move(list).value();
  return filter;
}

Read<std::vector<DialogFilter>> read_filters(const Json& options) {
  std::vector<DialogFilter> filters;
  const Json* value = member(options, "filters");
  if (value == nullptr || value->is_null()) return filters;
  if (!value->is_array()) return err(app::invalid_type(*value, "a sequence"));
  for (const Json& item : *value) {
    auto filter = read_filter(item);
    if (!filter) return err(std::move(filter).error());
    filters.push_back(std::move(filter).value());
  }
  return filters;
}

// The `options` object of a dialog call, or the rejection naming it.
Read<const Json*> options_of(const Json& args, std::string_view command) {
  const Json* options = args.is_object() ? member(args, "options") : nullptr;
  if (options == nullptr) {
    return err(app::invalid_args_text(
        "options", command, "command " + std::string(command) + " missing required key options"));
  }
  if (!options->is_object()) {
    return err(app::invalid_args_text("options", command,
                                      app::invalid_type(*options, "struct DialogOptions")));
  }
  return options;
}

std::string reject_options(std::string_view command, std::string reason) {
  return app::invalid_args_text("options", command, reason);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A dot that starts the name (".hidden") or ends it ("photo.") gives no extension.
bool has_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

}  // namespace

Result<OpenDialogRequest, std::string> read_open_options(const app::Json& args) {
  auto options = options_of(args, kOpenCommand);
  if (!options) return err(std::move(options).error());
  OpenDialogRequest request;
  if (const Json* multiple = member(**options, "multiple"); multiple && !multiple->is_null()) {
    auto flag = app::read_bool(*multiple);
    if (!flag) return err(reject_options(kOpenCommand, std::move(flag).error()));
    request.multiple = *flag;
  }
  auto filters = read_filters(**options);
  if (!filters) return err(reject_options(kOpenCommand, std::move(filters).error()));
  request.filters = std::move(filters).value();
  return request;
}

Result<SaveDialogRequest, std::string> read_save_options(const app::Json& args) {
  auto options = options_of(args, kSaveCommand);
  if (!options) return err(std::move(options).error());
  SaveDialogRequest request;
  if (const Json* path = member(**options, "defaultPath"); path && !path->is_null()) {
    auto text = app::read_text(*path);
    if (!text) return err(reject_options(kSaveCommand, std::move(text).error()));
    request.default_path = std::move(text).value();
  }
  auto filters = read_filters(**options);
  if (!filters) return err(reject_options(kSaveCommand, std::move(filters).error()));
  request.filters = std::move(filters).value();
  return request;
}

std::string case_insensitive_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    if (ascii_letter(c)) {
      pattern += '[';
      pattern += lower(c);
      pattern += upper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Literal, not a wildcard of the pattern.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::string with_default_extension(const SaveChoice& choice,
                                   const std::vector<DialogFilter>& filters) {
  const std::string_view name = file_name(choice.path);
  if (has_extension(name) || !choice.filter || *choice.filter >= filters.size()) {
    return choice.path;
  }
  const std::vector<std::string>& extensions = filters[*choice.filter].extensions;
  if (extensions.empty() || extensions.front().empty() || extensions.front() == "*") {
    return choice.path;
  }
  const bool ends_with_dot = name.size() > 1 && name.back() == '.';
  return choice.path + (ends_with_dot ? "" : ".") + extensions.front();
}

std::string open_answer_json(const std::optional<std::vector<std::string>>& paths, bool multiple) {
  if (!paths || paths->empty()) return "null";
  app::JsonWriter w;
  if (multiple) {
    w.strings(*paths);
  } else {
    w.string(paths->front());
  }
  return std::move(w).take().text;
}

std::string save_answer_json(const std::optional<std::string>& path) {
  if (!path) return "null";
  app::JsonWriter w;
  w.string(*path);
  return std::move(w).take().text;
}

void ScriptedDialogs::queue_open(std::optional<std::vector<std::string>> answer) {
  opens_.push_back(std::move(answer));
}

void ScriptedDialogs::queue_save(std::optional<SaveChoice> answer) {
  saves_.push_back(std::move(answer));
}

void ScriptedDialogs::open(OpenDialogRequest, OpenDone done) {
  std::optional<std::vector<std::string>> answer;
  if (!opens_.empty()) {
    answer = std::move(opens_.front());
    opens_.pop_front();
  }
  done(std::move(answer));
}

void ScriptedDialogs::save(SaveDialogRequest, SaveDone done) {
  std::optional<SaveChoice> answer;
  if (!saves_.empty()) {
    answer = std::move(saves_.front());
    saves_.pop_front();
  }
  done(std::move(answer));
}

}  // namespace lumivane::shell
