#include "desktop/jobs/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/support/utf8.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/platform/folders.hpp"
#include "desktop/platform/temp_files.hpp"
#include "raw/extensions.hpp"

namespace lumivane::jobs {
namespace {

// --- path components -------------------------------------------------------

enum class ComponentKind : std::uint8_t { Root, CurDir, ParentDir, Name };

struct Component {
  ComponentKind kind;
  std::string_view name;  // the bytes of a Name, empty otherwise
};

// Reads the components of a path one at a time without allocating: a leading
// "/" is the root, a leading "." of a relative path is kept, later "." and
// repeated or trailing "/" are dropped.
class Components {
 public:
  explicit Components(std::string_view path) noexcept : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') {
      pending_ = Component{ComponentKind::Root, {}};
    } else if (rest_ == "." || rest_.starts_with("./")) {
      pending_ = Component{ComponentKind::CurDir, {}};
      rest_.remove_prefix(1);
    }
  }

  std::optional<Component> next() noexcept {
    if (pending_) return std::exchange(pending_, std::nullopt);
    for (;;) {
      while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
      if (rest_.empty()) return std::nullopt;
      const std::size_t end = std::min(rest_.find('/'), rest_.size());
      const std::string_view name = rest_.substr(0, end);
      rest_.remove_prefix(end);
      if (name == ".") continue;
      if (name == "..") return Component{ComponentKind::ParentDir, {}};
      return Component{ComponentKind::Name, name};
    }
  }

 private:
  std::string_view rest_;
  std::optional<Component> pending_;
};

int compare_components(const Component& a, const Component& b) noexcept {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  const int c = a.name.compare(b.name);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool path_less(std::string_view a, std::string_view b) noexcept { return compare_paths(a, b) < 0; }

// The last component when it is a name (a path ending in "/", "." or ".."
// names no file of its own).
std::optional<std::string_view> file_name(std::string_view path) noexcept {
  Components components(path);
  std::optional<Component> last;
  while (auto c = components.next()) last = c;
  if (!last || last->kind != ComponentKind::Name) return std::nullopt;
  return last->name;
}

// --- extension classes -----------------------------------------------------

constexpr std::array<std::string_view, 6> kStillExtensions = {"jpg",  "jpeg", "tif",
                                                              "tiff", "png",  "bmp"};
constexpr std::array<std::string_view, 13> kRefusedExtensions = {
    "heic", "heif", "webp", "avif", "gif", "jxl", "psd", "psb", "jp2", "exr", "hdr", "svg", "ico"};

// The part after the last "."; a name whose only "." leads and ".." have none.
std::optional<std::string_view> extension_of(std::string_view name) noexcept {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view lowered) noexcept {
  return std::find(set.begin(), set.end(), lowered) != set.end();
}

// --- the walk --------------------------------------------------------------

struct Refusal {
  std::string path;
  std::string message;
};

struct FolderId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderId&) const = default;
};

struct WalkLists {
  std::vector<std::string> candidates;
  std::vector<Refusal> refusals;
  std::set<FolderId> folders;  // walked so far: a folder reached twice is read once
};

using platform::DirPtr;

struct FolderEntry {
  std::string name;
  bool is_folder = false;
};

void classify_input(const std::string& path, WalkLists& lists, bool given_directly) {
  switch (classify_extension(path)) {
    case InputClass::Candidate:
      // The page knows paths only as UTF-8 text: a name that is not would
      // come back as another path, so it is never probed or listed as "ok".
      if (!is_valid_utf8(path)) {
        lists.refusals.push_back({path, kNameNotUtf8});
        return;
      }
      lists.candidates.push_back(path);
      return;
    case InputClass::Refused: lists.refusals.push_back({path, kFormatNotSupportedAsInput}); return;
    case InputClass::Other:
      if (given_directly) lists.refusals.push_back({path, kUnsupportedFileType});
      return;
  }
}

// The kind of one entry: a folder, a link (never followed) or anything else.
// Answers nothing when the entry cannot be read.
enum class EntryKind { Folder, Link, Other };
std::optional<EntryKind> entry_kind(DIR* dir, const dirent& entry) noexcept {
  switch (entry.d_type) {
    case DT_DIR: return EntryKind::Folder;
    case DT_LNK: return EntryKind::Link;
    case DT_UNKNOWN: break;
    default: return EntryKind::Other;
  }
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// The entries of one open folder, links left out. The listing is read to the
// end before any entry is walked, so a deep tree holds one folder open at a
// time.
std::vector<FolderEntry> read_dir_entries(DIR* dir) {
  std::vector<FolderEntry> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::optional<EntryKind> kind = entry_kind(dir, *entry);
    if (!kind || *kind == EntryKind::Link) continue;
    entries.push_back({std::string(name), *kind == EntryKind::Folder});
  }
  return entries;
}

std::string child_path(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// Opens the folder (a link as its last component is followed only when
// `follow_link` is set) and registers it; answers null when it cannot be
// opened or was walked before.
DirPtr open_new_folder(const std::string& path, bool follow_link, WalkLists& lists) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const platform::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !lists.folders.insert({st.st_dev, st.st_ino}).second) {
    return nullptr;
  }
  return platform::open_listing(fd.get());
}

void walk_folder(const std::string& path, bool follow_link, WalkLists& lists) {
  std::vector<FolderEntry> entries;
  {
    const DirPtr dir = open_new_folder(path, follow_link, lists);
    if (!dir) return;
    entries = read_dir_entries(dir.get());
  }
  for (const FolderEntry& entry : entries) {
    const std::string child = child_path(path, entry.name);
    if (entry.is_folder) {
      walk_folder(child, false, lists);
    } else {
      classify_input(child, lists, false);
    }
  }
}

void walk_input(const std::string& path, WalkLists& lists, bool given_directly) {
  struct stat st {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  if (found && S_ISDIR(st.st_mode)) {
    walk_folder(path, true, lists);
  } else if (!found && errno == ENAMETOOLONG) {
    // Whatever its extension, no decoder could open it either.
    lists.refusals.push_back({path, kFileNameTooLong});
  } else {
    classify_input(path, lists, given_directly);
  }
}

// --- rows ------------------------------------------------------------------

std::uint64_t modification_time(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

ScanEntry scan_entry_from_probe(core::ImageProbe probe) {
  ScanOk row;
  row.path = path_display_text(probe.path.native());
  row.mtime = modification_time(probe.path);
  row.probe = std::move(probe);
  return row;
}

void collect_scan_entries(std::vector<core::ImageProbe>& probes, std::vector<ScanEntry>& rows) {
  for (core::ImageProbe& probe : probes) rows.push_back(scan_entry_from_probe(std::move(probe)));
}

void scan_error_entries(const std::vector<Refusal>& refusals, std::vector<ScanEntry>& rows) {
  for (const Refusal& r : refusals) rows.push_back(ScanError{path_display_text(r.path), r.message});
}

void sort_candidates(std::vector<std::string>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), path_less);
  const auto same = [](const std::string& a, const std::string& b) {
    return compare_paths(a, b) == 0;
  };
  candidates.erase(std::unique(candidates.begin(), candidates.end(), same), candidates.end());
}

void sort_refusals(std::vector<Refusal>& refusals) {
  std::stable_sort(refusals.begin(), refusals.end(), [](const Refusal& a, const Refusal& b) {
    const int c = compare_paths(a.path, b.path);
    return c != 0 ? c < 0 : a.message < b.message;
  });
  const auto same = [](const Refusal& a, const Refusal& b) {
    return compare_paths(a.path, b.path) == 0 && a.message == b.message;
  };
  refusals.erase(std::unique(refusals.begin(), refusals.end(), same), refusals.end());
}

constexpr std::uint64_t kProgressEvery = 16;

}  // namespace

int compare_paths(std::string_view a, std::string_view b) noexcept {
  Components ca(a);
  Components cb(b);
  for (;;) {
    const std::optional<Component> x = ca.next();
    const std::optional<Component> y = cb.next();
    if (!x || !y) return x ? 1 : (y ? -1 : 0);
    if (const int c = compare_components(*x, *y); c != 0) return c;
  }
}

InputClass classify_extension(std::string_view path) noexcept {
  const std::optional<std::string_view> name = file_name(path);
  if (!name) return InputClass::Other;
  const std::optional<std::string_view> ext = extension_of(*name);
  if (!ext || !is_valid_utf8(*ext)) return InputClass::Other;
  // Every known extension is short ASCII; a longer one cannot match.
  std::array<char, 8> buf{};
  if (ext->size() > buf.size()) return InputClass::Other;
  for (std::size_t i = 0; i < ext->size(); ++i) {
    const char c = (*ext)[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lowered(buf.data(), ext->size());
  if (contains(kStillExtensions, lowered) || contains(raw::kRawExtensions, lowered)) {
    return InputClass::Candidate;
  }
  if (contains(kRefusedExtensions, lowered)) return InputClass::Refused;
  return InputClass::Other;
}

std::string path_display_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(path, i, cp);
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      ++i;
    } else {
      out.append(path.substr(i, len));
      i += len;
    }
  }
  return out;
}

void sort_probes(std::vector<core::ImageProbe>& probes) {
  std::stable_sort(probes.begin(), probes.end(),
                   [](const core::ImageProbe& a, const core::ImageProbe& b) {
                     if (a.taken_at != b.taken_at) {
                       if (!a.taken_at || !b.taken_at) return !a.taken_at;
                       return *a.taken_at < *b.taken_at;
                     }
                     return path_less(a.path.native(), b.path.native());
                   });
}

std::vector<ScanEntry> scan_inputs(std::span<const std::string> paths, ScanProgressFn progress) {
  WalkLists lists;
  for (const std::string& path : paths) walk_input(path, lists, true);
  sort_candidates(lists.candidates);
  sort_refusals(lists.refusals);

  const std::uint64_t total = lists.candidates.size();
  progress(0, total);
  std::vector<core::ImageProbe> probes;
  std::vector<Refusal> failures;
  std::uint64_t done = 0;
  for (const std::string& candidate : lists.candidates) {
    auto probe = probe_input(candidate);
    if (probe) {
      probes.push_back(std::move(probe).value());
      // Rows show the path as the scan reached it, whatever the reader kept.
      probes.back().path = candidate;
    } else {
      failures.push_back({candidate, std::move(probe).error()});
    }
    ++done;
    if (done % kProgressEvery == 0 || done == total) progress(done, total);
  }

  sort_probes(probes);
  std::vector<ScanEntry> rows;
  rows.reserve(probes.size() + lists.refusals.size() + failures.size());
  collect_scan_entries(probes, rows);
  scan_error_entries(lists.refusals, rows);
  scan_error_entries(failures, rows);
  return rows;
}

}  // namespace lumivane::jobs
