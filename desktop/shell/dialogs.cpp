/*
 * Translates between the page's JSON and the file dialogs, and picks the folder in which a save
 * dialog opens. The option readers check the arguments value by value and stop at the first
 * malformed one, with a rejection text in place of a request. After the dialog, the picked path
 * can be given a missing extension and is written back as JSON, with null for a cancel.
 * SaveFolders remembers folders during the run and tests them only when one is needed.
 * ScriptedDialogs replays queued answers in order through the same interface as real dialogs.
 */
#include "desktop/shell/dialogs.hpp"

#include <sys/stat.h>

#include <utility>

#include "desktop/app/arguments.hpp"
#include "desktop/app/json_writer.hpp"

namespace lumivane::shell {
namespace {

using app::Json;

// The filter readers fail with the bare reason, which the public readers wrap through
// reject_options. options_of wraps its own errors, so those are passed on as they are.
template <class T>
using Read = Result<T, std::string>;

// Null means the key is absent; a key whose value is JSON null still gives a pointer. The pointer
// leads into `object`, which must outlive it.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Both members are required, though the extension list may be empty. Members other than these two
// are ignored.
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
  // Absent, null and an empty list all mean no filters. One malformed filter, by contrast, rejects
  // the whole call.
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
  // Arguments that are no object count as lacking `options`; an `options` of null is present and
  // fails the type test below instead.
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
// Works on ASCII letters alone, whatever the locale, so the bytes of other UTF-8 characters pass
// through unchanged.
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

bool is_folder(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts as one. An empty path, the mark of a
  // folder not yet known, is no folder.
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder part of an absolute path, "/" for a file at the root; empty for
// a relative one, which would be read against the working directory.
std::string folder_of(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  const std::size_t slash = path.rfind('/');
  // "/p/a.png" gives "/p". For "/a.png" the last slash is at 0, and cutting there would leave
  // nothing, so one character is kept.
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads a document up to the first entry of its top-level "lights" list and
// stops there.
class FirstLight final : public app::Json::json_sax_t {
 public:
  // Set only when the first entry is a string; every other way for the reading to end leaves it
  // empty.
  std::optional<std::string> found;

  bool key(string_t& name) override {
    // Depth 1 is the inside of the top-level object, so a "lights" key nested deeper is not taken
    // for the list.
    in_lights_key_ = depth_ == 1 && name == "lights";
    return true;
  }
  bool start_object(std::size_t) override { return enter(false); }
  bool start_array(std::size_t) override { return enter(true); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool string(string_t& value) override {
    if (!in_lights_list()) return scalar();
    found = std::move(value);
    // False ends the parse. For {"lights":["/a.fit","/b.fit"]} the object makes the depth 1, the
    // list makes it 2, and "/a.fit" stops the reading before "/b.fit" is seen.
    return false;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Reached only for damage ahead of the first light, since text after it is never parsed.
    return false;
  }

 private:
  // `lights_open_` is never cleared: leaving the list ends the parse, and so does a container
  // inside it. Depth 2 with the flag set is therefore always the list itself.
  bool in_lights_list() const { return depth_ == 2 && lights_open_; }
  bool enter(bool array) {
    if (depth_ == 1 && in_lights_key_) {
      if (!array) return false;  // not a list: no first light
      lights_open_ = true;
    } else if (in_lights_list()) {
      return false;  // the first entry is no path
    }
    // The key's value has begun, so the flag must not carry over to a later value.
    in_lights_key_ = false;
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    // The list ended empty: there is nothing more to read.
    return !(depth_ == 1 && lights_open_);
  }
  bool scalar() {
    // A number, boolean or null as first entry ends the search with nothing found. Elsewhere, as
    // in "lights": null, reading goes on.
    if (in_lights_list()) return false;
    in_lights_key_ = false;
    return true;
  }

  int depth_ = 0;
  bool in_lights_key_ = false;
  bool lights_open_ = false;
};

}  // namespace

// Only the text after the file name's last dot counts, so "/p/Run.LMV" is a project. A name
// without a dot, or with nothing after it, is an image.
SaveKind save_kind(std::string_view default_path) noexcept {
  const std::string_view name = file_name(default_path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return SaveKind::image;
  const std::string_view extension = name.substr(dot + 1);
  for (std::string_view video : {"mp4", "avi"}) {
    if (equals_ignoring_case(extension, video)) return SaveKind::video;
  }
  for (std::string_view project : {"lmv", "lumivane"}) {
    if (equals_ignoring_case(extension, project)) return SaveKind::project;
  }
  return SaveKind::image;
}

void SaveFolders::saved(SaveKind kind, std::string_view path) {
  // A relative path yields no folder and leaves the remembered one in place.
  if (std::string folder = folder_of(path); !folder.empty()) {
    // The kind's value is the index, so kSaveKinds must grow with the enumeration.
    last_[static_cast<std::size_t>(kind)] = std::move(folder);
  }
}

void SaveFolders::first_light(std::string_view path) {
  if (std::string folder = folder_of(path); !folder.empty()) light_folder_ = std::move(folder);
}

// A remembered folder that has vanished is passed over but not forgotten: once it exists again, it
// is chosen again. Entries not set yet are empty and fail the folder test.
std::string SaveFolders::folder_for(SaveKind kind) const {
  if (const std::string& last = last_[static_cast<std::size_t>(kind)]; is_folder(last)) return last;
  if (is_folder(light_folder_)) return light_folder_;
  for (const std::string& fallback : fallbacks_) {
    if (!fallback.empty() && fallback.front() == '/' && is_folder(fallback)) return fallback;
  }
  return {};
}

std::optional<std::string> first_light_of_document(std::string_view json_text) {
  FirstLight reader;
  // The result is of no use here, because the parse also reports false after stopping early on
  // success. Only `found` tells whether there was a light.
  app::Json::sax_parse(json_text, &reader);
  return std::move(reader.found);
}

Result<OpenDialogRequest, std::string> read_open_options(const app::Json& args) {
  auto options = options_of(args, kOpenCommand);
  if (!options) return err(std::move(options).error());
  OpenDialogRequest request;
  // An explicit null is treated like an absent key and keeps the default, false.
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

// Each ASCII letter becomes a two-letter set and other characters stay as they are: "tar.gz" gives
// "*.[tT][aA][rR].[gG][zZ]".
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
      // A set of one character matches just that character, so "c*" gives "*.[cC][*]".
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
  // The bounds test guards the indexing below. `filters` must be the list the dialog was shown
  // with, or the index picks the wrong extension.
  if (has_extension(name) || !choice.filter || *choice.filter >= filters.size()) {
    return choice.path;
  }
  const std::vector<std::string>& extensions = filters[*choice.filter].extensions;
  // "*" stands for every file and names no extension that could be added.
  if (extensions.empty() || extensions.front().empty() || extensions.front() == "*") {
    return choice.path;
  }
  // A dot already typed is reused: with "png", both "/p/photo" and "/p/photo." become
  // "/p/photo.png".
  const bool ends_with_dot = name.size() > 1 && name.back() == '.';
  return choice.path + (ends_with_dot ? "" : ".") + extensions.front();
}

std::string open_answer_json(const std::optional<std::vector<std::string>>& paths, bool multiple) {
  // An empty selection reads as a cancel, so the page never gets an empty list.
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

// An empty optional queues a deliberate cancel, which takes its turn among the other answers.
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
    // Removed before `done` runs, so a callback that opens another dialog gets the next answer.
    // `done` is called before open returns.
    opens_.pop_front();
  }
  done(std::move(answer));
}

void ScriptedDialogs::save(SaveDialogRequest request, SaveDone done) {
  // Recorded ahead of the answer, so the callback already finds its own request in
  // save_requests().
  save_requests_.push_back(std::move(request));
  std::optional<SaveChoice> answer;
  if (!saves_.empty()) {
    answer = std::move(saves_.front());
    saves_.pop_front();
  }
  done(std::move(answer));
}

}  // namespace lumivane::shell
