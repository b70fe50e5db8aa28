// Prints the page's command types (frontend/src/lib/commands.generated.ts)
// from the command table, so that the page and the back end cannot disagree
// on a command's name, its argument keys and types, or its answer.
//
//   lumivane_page_commands                print the types
//   lumivane_page_commands --write FILE   write them to FILE
//   lumivane_page_commands --check FILE   fail when FILE holds anything else

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/app/command_table.hpp"

namespace lumivane::app {
namespace {

template <class T>
using Type = std::type_identity<T>;

// The page's name of each record of the contract, as frontend/src/lib/backend.ts
// declares it. A record without a name here stops this tool from compiling.
constexpr std::string_view record_name(Type<ScanProgress>) { return "ScanProgress"; }
constexpr std::string_view record_name(Type<QaEvent>) { return "QaEvent"; }
constexpr std::string_view record_name(Type<StackEvent>) { return "StackEvent"; }
constexpr std::string_view record_name(Type<VideoEvent>) { return "VideoEvent"; }
constexpr std::string_view record_name(Type<FrameInfo>) { return "FrameInfo"; }
constexpr std::string_view record_name(Type<QaResultDto>) { return "QaResultDto"; }
constexpr std::string_view record_name(Type<ExtensionGroup>) { return "FormatGroup"; }
constexpr std::string_view record_name(Type<StackModeDto>) { return "StackModeDto"; }
constexpr std::string_view record_name(Type<ExportFormat>) { return "ExportFormat"; }
constexpr std::string_view record_name(Type<core::TrailParams>) { return "StreakParamsDto"; }
constexpr std::string_view record_name(Type<core::TrailKnobs>) { return "StreakKnobsDto"; }
constexpr std::string_view record_name(Type<BrushStrokeDto>) { return "BrushStrokeDto"; }

// The types written around another one: T[], T | null, Channel<T>.
template <class T>
struct Wrapped : std::false_type {};
template <class T>
struct Wrapped<std::vector<T>> : std::true_type {};
template <class T>
struct Wrapped<std::optional<T>> : std::true_type {};
template <class T>
struct Wrapped<ChannelArg<T>> : std::true_type {};

// Page type names, with the records and the channel type they need imported.
class TypeNames {
 public:
  template <class T>
  std::string of() {
    if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                         std::is_same_v<T, float>) {
      return "number";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return "null";
    } else if constexpr (Wrapped<T>::value) {
      return wrapped(static_cast<T*>(nullptr));
    } else if constexpr (requires { typename T::first_type; }) {
      return "[" + of<typename T::first_type>() + ", " + of<typename T::second_type>() + "]";
    } else {
      const std::string name(record_name(Type<T>{}));
      records_.insert(name);
      return name;
    }
  }

  const std::set<std::string>& records() const { return records_; }
  bool uses_channel() const { return uses_channel_; }

 private:
  template <class T>
  std::string wrapped(std::vector<T>*) {
    const std::string element = of<T>();
    return element.find(" | ") == std::string::npos ? element + "[]" : "(" + element + ")[]";
  }
  template <class T>
  std::string wrapped(std::optional<T>*) {
    return of<T>() + " | null";
  }
  template <class T>
  std::string wrapped(ChannelArg<T>*) {
    uses_channel_ = true;
    return "Channel<" + of<T>() + ">";
  }

  std::set<std::string> records_;
  bool uses_channel_ = false;
};

constexpr std::size_t kWidth = 100;  // the page's line length

// "key: type" for each field, in reading order.
template <class Args>
std::vector<std::string> arg_members(TypeNames& names) {
  return std::apply(
      [&](const auto&... field) {
        return std::vector<std::string>{
            (std::string(field.key) + ": " +
             names.of<std::remove_cvref_t<decltype(std::declval<Args>().*field.member)>>())...};
      },
      Args::fields);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// One member of the Commands interface, on one line when it fits and broken
// the way the page's formatter breaks a type literal otherwise.
std::string command_member(std::string_view name, const std::vector<std::string>& args,
                           const std::string& answer) {
  const std::string flat_args = args.empty() ? "NoArgs" : "{ " + joined(args, "; ") + " }";
  const std::string line =
      "  " + std::string(name) + ": { args: " + flat_args + "; answer: " + answer + " };\n";
  if (line.size() <= kWidth + 1) return line;
  std::string out = "  " + std::string(name) + ": {\n";
  const std::string args_line = "    args: " + flat_args + ";\n";
  if (args_line.size() <= kWidth + 1) {
    out += args_line;
  } else {
    out += "    args: {\n";
    for (const std::string& arg : args) out += "      " + arg + ";\n";
    out += "    };\n";
  }
  return out + "    answer: " + answer + ";\n  };\n";
}

std::string import_line(const std::set<std::string>& names, std::string_view from) {
  std::vector<std::string> sorted(names.begin(), names.end());
  const std::string line =
      "import type { " + joined(sorted, ", ") + " } from \"" + std::string(from) + "\";\n";
  if (line.size() <= kWidth + 1) return line;
  std::string out = "import type {\n";
  for (const std::string& name : sorted) out += "  " + name + ",\n";
  return out + "} from \"" + std::string(from) + "\";\n";
}

std::string page_commands() {
  TypeNames names;
  std::string members;
  [&]<class... Row>(std::tuple<Row...>*) {
    ((members += command_member(Row::name, arg_members<typename Row::args_type>(names),
                                names.of<typename Row::answer_type>())),
     ...);
  }(static_cast<CommandRows*>(nullptr));

  std::string out =
      "// Generated from desktop/app/command_table.hpp by lumivane_page_commands: do not edit.\n"
      "// After a change of the table or of an argument struct,\n"
      "// `cmake --build build --target page_commands_update` writes it again; the test\n"
      "// app_page_commands_drift fails while the two differ.\n\n";
  if (names.uses_channel()) out += "import type { Channel } from \"./bridge\";\n";
  out += import_line(names.records(), "./backend");
  out +=
      "\n/** The arguments of a command that reads none. */\n"
      "export type NoArgs = Record<string, never>;\n\n"
      "/** Every command of the back end: the arguments it reads and what it answers. */\n"
      "export interface Commands {\n";
  return out + members + "}\n";
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Through a temporary sibling, so a reader never sees half a file.
bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

std::string line_at(const std::string& text, std::size_t number) {
  std::istringstream lines(text);
  std::string line;
  for (std::size_t i = 0; i <= number && std::getline(lines, line); ++i) {
    if (i == number) return line;
  }
  return "(end of file)";
}

// Names the first line where the file and the table part.
int check_file(const std::filesystem::path& path, const std::string& expected) {
  const std::optional<std::string> actual = read_file(path);
  if (!actual) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  if (*actual == expected) return 0;
  std::size_t line = 0;
  for (std::size_t i = 0;
       i < std::min(actual->size(), expected.size()) && (*actual)[i] == expected[i]; ++i) {
    if (expected[i] == '\n') ++line;
  }
  std::cerr << path.string() << " differs from the command table at line " << line + 1
            << ":\n  file:  " << line_at(*actual, line) << "\n  table: " << line_at(expected, line)
            << "\nRun `cmake --build build --target page_commands_update` to write it again.\n";
  return 1;
}

int run(int argc, char** argv) {
  const std::string text = page_commands();
  if (argc == 1) {
    std::cout << text;
    return 0;
  }
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode == "--check") return check_file(argv[2], text);
  if (mode == "--write") {
    if (write_file(argv[2], text)) return 0;
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  std::cerr << "usage: lumivane_page_commands [--write FILE | --check FILE]\n";
  return 2;
}

}  // namespace
}  // namespace lumivane::app

int main(int argc, char** argv) { return lumivane::app::run(argc, argv); }
