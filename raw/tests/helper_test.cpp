// The helper process behind the decoder: a worker that dies costs its own
// file alone, a server that died is started again, and the messages between
// them are read with every bound checked.
#include "raw/helper/server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/tests/child_process.hpp"
#include "fuzz/raw_resident.hpp"
#include "raw/cancel.hpp"
#include "raw/decoder.hpp"
#include "raw/helper/wire.hpp"
#include "raw/pipeline.hpp"
#include "raw/tests/dng_fixture.hpp"

namespace lumivane::raw {
namespace helper_tests {

struct ProcessFacts {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
  char state = '?';
};

// Every process of the machine we can read, from /proc/<pid>/stat.
std::vector<ProcessFacts> processes() {
  std::vector<ProcessFacts> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
      continue;
    }
    ProcessFacts p;
    p.pid = std::stoi(name);
    p.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> p.state >> p.parent;
    found.push_back(p);
  }
  return found;
}

std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> pids;
  for (const ProcessFacts& p : processes()) {
    if (p.parent == parent && p.name == name && p.state != 'Z') pids.push_back(p.pid);
  }
  return pids;
}

pid_t helper_server() {
  const auto servers = children_named(::getpid(), helper::kServerName);
  return servers.size() == 1 ? servers.front() : 0;
}

// Waits until `pid` has ended (a zombie or gone).
void await_end(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    bool running = false;
    for (const ProcessFacts& p : processes()) running = running || (p.pid == pid && p.state != 'Z');
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "process " << pid << " did not end";
}

class RawHelper : public testing::DngFolder {};

TEST_F(RawHelper, AWorkerThatDiesCostsItsFileAloneAndTheNextFileDecodes) {
  const auto good = write("good.dng", flat(32, 24));
  ASSERT_TRUE(decode_raw_frame(good));
  const pid_t server = helper_server();
  ASSERT_NE(server, 0);

  // As LibRaw aborting inside the worker while it unpacks.
  auto decoder = RawDecoder::open(good);
  ASSERT_TRUE(decoder) << decoder.error().text();
  const auto workers = children_named(server, helper::kWorkerName);
  ASSERT_FALSE(workers.empty());
  for (const pid_t w : workers) ::kill(w, SIGABRT);
  const std::string failed = "raw: the camera-raw decoder failed on this file";
  auto unpacked = decoder->unpack();
  EXPECT_EQ(unpacked ? std::string("samples") : unpacked.error().text(), failed);
  auto described = decoder->describe();
  EXPECT_EQ(described ? std::string("a description") : described.error().text(), failed);
  auto developed = decoder->develop_default(RawImage{}, Rect{0, 0, 32, 24});
  EXPECT_EQ(developed ? std::string("a picture") : developed.error().text(), failed);
  EXPECT_FALSE(decoder->embedded_picture().has_value());

  // The server lives on and forks the next worker.
  auto frame = decode_raw_frame(good);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->width(), 32u);
  EXPECT_EQ(helper_server(), server);
}

TEST_F(RawHelper, AServerThatDiedIsStartedAgain) {
  const auto good = write("good.dng", flat(32, 24));
  ASSERT_TRUE(probe_raw(good));
  const pid_t server = helper_server();
  ASSERT_NE(server, 0);
  ::kill(server, SIGKILL);
  await_end(server);
  auto probe = probe_raw(good);
  ASSERT_TRUE(probe) << probe.error().text();
  EXPECT_EQ(probe->width, 32u);
  const pid_t again = helper_server();
  EXPECT_NE(again, 0);
  EXPECT_NE(again, server);
}

// The GLIBC_TUNABLES entry of a running process's environment; empty
// when it has none.
std::string tunables_of(pid_t pid) {
  constexpr std::string_view kName = "GLIBC_TUNABLES=";
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.starts_with(kName)) return entry.substr(kName.size());
  }
  return {};
}

// LibRaw's buffers take huge pages in the helper, and a choice of the
// user's own about them stands.
TEST(RawHelperTunables, HugePagesJoinTheUsersTunablesUnlessTheyChoseOtherwise) {
  struct Case {
    const char* name;
    const char* ours;
    const char* server;
  };
  const Case cases[] = {
      {"none of the user's", "GLIBC_TUNABLES=", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
      {"other tunables", "GLIBC_TUNABLES=glibc.malloc.check=0",
       "GLIBC_TUNABLES=glibc.malloc.check=0:glibc.malloc.hugetlb=1"},
      {"the user's own choice", "GLIBC_TUNABLES=glibc.malloc.hugetlb=0",
       "GLIBC_TUNABLES=glibc.malloc.hugetlb=0"},
      {"the user's choice among others", "GLIBC_TUNABLES=glibc.malloc.hugetlb=2:glibc.a=1",
       "GLIBC_TUNABLES=glibc.malloc.hugetlb=2:glibc.a=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper::tunables_with_huge_pages(c.ours), c.server) << c.name;
  }
}

TEST_F(RawHelper, TheServerStartsWithTheTunablesItWasGiven) {
  // glibc rewrites the entry in its process's memory as it parses it, so
  // only a single tunable reads back as it was set.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
  };
  const auto good = write("good.dng", flat(32, 24));
  const char* before = std::getenv("GLIBC_TUNABLES");
  const std::string saved = before != nullptr ? before : "";
  for (const auto& [ours, server_has] : cases) {
    if (ours != nullptr) {
      ::setenv("GLIBC_TUNABLES", ours, 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    // The next decode starts a server with the environment as it is now.
    if (const pid_t running = helper_server(); running != 0) {
      ::kill(running, SIGKILL);
      await_end(running);
    }
    ASSERT_TRUE(probe_raw(good));
    const pid_t server = helper_server();
    ASSERT_NE(server, 0);
    EXPECT_EQ(tunables_of(server), server_has);
  }
  if (before != nullptr) {
    ::setenv("GLIBC_TUNABLES", saved.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

TEST_F(RawHelper, AnOpenDecoderKeepsItsWorkerAndClosingItEndsIt) {
  const auto good = write("good.dng", flat(32, 24));
  ASSERT_TRUE(probe_raw(good));
  const pid_t server = helper_server();
  std::vector<RawDecoder> open;
  for (int i = 0; i < 3; ++i) {
    auto decoder = RawDecoder::open(good);
    ASSERT_TRUE(decoder) << decoder.error().text();
    open.push_back(std::move(decoder).value());
  }
  const auto workers = children_named(server, helper::kWorkerName);
  EXPECT_GE(workers.size(), 3u);
  for (RawDecoder& d : open) {
    auto raw = d.unpack();
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(raw->samples.size(), 32u * 24u);
  }
  open.clear();
  for (const pid_t w : workers) await_end(w);
}

// The fuzzing mode: one worker takes file after file, a death shows as that
// session's, and a new worker takes the next file.
TEST_F(RawHelper, AResidentWorkerTakesFileAfterFileAndOneThatDiedIsReplaced) {
  const auto good = write("good.dng", flat(32, 24));
  ASSERT_TRUE(probe_raw(good));
  const pid_t server = helper_server();
  ASSERT_NE(server, 0);
  for (const pid_t w : children_named(server, helper::kWorkerName)) await_end(w);
  struct Resident {
    Resident() { helper::use_resident_worker(true); }
    ~Resident() { helper::use_resident_worker(false); }
  } resident;

  std::vector<pid_t> first;
  for (int i = 0; i < 3; ++i) {
    auto frame = decode_raw_frame(good);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->width(), 32u);
    EXPECT_TRUE(helper::resident_worker_survived());
    const auto workers = children_named(server, helper::kWorkerName);
    if (i == 0) first = workers;
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(workers, first);
  }
  ASSERT_EQ(first.size(), 1u);

  {
    auto decoder = RawDecoder::open(good);
    ASSERT_TRUE(decoder) << decoder.error().text();
    ::kill(first.front(), SIGABRT);
    auto unpacked = decoder->unpack();
    EXPECT_EQ(unpacked ? std::string("samples") : unpacked.error().text(),
              "raw: the camera-raw decoder failed on this file");
  }
  EXPECT_FALSE(helper::resident_worker_survived());
  // Asked once: the next question is about the sessions after it.
  EXPECT_TRUE(helper::resident_worker_survived());

  auto frame = decode_raw_frame(good);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_TRUE(helper::resident_worker_survived());
  const auto replaced = children_named(server, helper::kWorkerName);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced.front(), first.front());

  // Off again: the resident worker ends and sessions get their own.
  helper::use_resident_worker(false);
  await_end(replaced.front());
  ASSERT_TRUE(decode_raw_frame(good));
  EXPECT_TRUE(helper::resident_worker_survived());
}

// LibRaw develops what the caller hands it: the unpacked samples changed in
// place, or a copy of its own.
TEST_F(RawHelper, TheDecodersDevelopmentReadsTheSamplesItIsGiven) {
  const auto path = write("flat.dng", flat(32, 24, 2000));
  const auto mean_of = [](const formats::Rgb16Image& image) {
    double sum = 0;
    for (const std::uint16_t v : image.rgb) sum += v;
    return sum / static_cast<double>(image.rgb.size());
  };
  const Rect whole{0, 0, 32, 24};
  const auto develop = [&](auto change) {
    auto decoder = RawDecoder::open(path);
    EXPECT_TRUE(decoder) << decoder.error().text();
    auto raw = decoder->unpack();
    EXPECT_TRUE(raw) << raw.error().text();
    auto picture = change(*decoder, *raw);
    EXPECT_TRUE(picture) << picture.error().text();
    return picture ? mean_of(*picture) : -1.0;
  };
  const double plain =
      develop([&](RawDecoder& d, RawImage& raw) { return d.develop_default(raw, whole); });
  // The top half taken down to the black level.
  const auto darken = [](RawImage& raw) {
    for (std::size_t i = 0; i < raw.samples.size() / 2; ++i) raw.samples[i] = 256;
  };
  const double darker_in_place = develop([&](RawDecoder& d, RawImage& raw) {
    darken(raw);
    return d.develop_default(raw, whole);
  });
  const double darker_copy = develop([&](RawDecoder& d, RawImage& raw) {
    RawImage copy = raw;
    darken(copy);
    return d.develop_default(copy, whole);
  });
  EXPECT_GT(plain, 0.0);
  EXPECT_LT(darker_in_place, plain * 0.75);
  EXPECT_DOUBLE_EQ(darker_copy, darker_in_place);
}

TEST(RawHelperMessages, DescriptionsComeBackWholeAndCutOnesAreRefused) {
  RawImage raw;
  raw.width = 6000;
  raw.height = 4000;
  raw.components = 1;
  raw.photometric = Photometric::Cfa;
  raw.cfa.name = "RGGB";
  raw.cfa.width = 2;
  raw.cfa.height = 2;
  for (std::size_t i = 0; i < raw.cfa.table.size(); ++i) {
    raw.cfa.table[i] = static_cast<std::uint8_t>(i % 3);
  }
  raw.black_levels = {512, 513, 514, 515};
  raw.white_levels = {16383, 16383, 16383, 16000};
  raw.crop_area = Rect{8, 8, 5984, 3984};
  raw.wb_coeffs = {2.0f, 1.0f, 1.5f, 1.0f};
  raw.colour_matrices = {{21, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {17, {9, 8, 7}}};
  RawMetadata metadata;
  metadata.date_time_original = "2024:01:02 03:04:05";
  metadata.iso = 1600;
  metadata.exposure_s = 30.0f;
  metadata.orientation = 6;

  helper::Writer out;
  helper::put_metadata(out, metadata);
  helper::put_description(out, raw);
  helper::put_error(out, RawError::decode("Corrupted data or unexpected EOF"));
  const std::vector<std::uint8_t> bytes(out.bytes().begin(), out.bytes().end());

  helper::Reader in(bytes);
  const RawMetadata m = helper::get_metadata(in);
  const RawImage r = helper::get_description(in);
  const RawError e = helper::get_error(in);
  ASSERT_TRUE(in.good());
  EXPECT_EQ(m.date_time_original, metadata.date_time_original);
  EXPECT_EQ(m.create_date, std::nullopt);
  EXPECT_EQ(m.iso, metadata.iso);
  EXPECT_EQ(m.exposure_s, metadata.exposure_s);
  EXPECT_EQ(m.aperture, std::nullopt);
  EXPECT_EQ(m.orientation, metadata.orientation);
  EXPECT_EQ(r.width, raw.width);
  EXPECT_EQ(r.height, raw.height);
  EXPECT_EQ(r.cfa.name, raw.cfa.name);
  EXPECT_EQ(r.cfa.table, raw.cfa.table);
  EXPECT_EQ(r.black_levels, raw.black_levels);
  EXPECT_EQ(r.white_levels, raw.white_levels);
  EXPECT_EQ(r.crop_area, raw.crop_area);
  EXPECT_EQ(r.active_area, std::nullopt);
  EXPECT_EQ(r.wb_coeffs, raw.wb_coeffs);
  ASSERT_EQ(r.colour_matrices.size(), 2u);
  EXPECT_EQ(r.colour_matrices[1].illuminant, 17);
  EXPECT_EQ(r.colour_matrices[1].values, (std::vector<float>{9, 8, 7}));
  EXPECT_EQ(e, RawError::decode("Corrupted data or unexpected EOF"));

  // Every shorter message runs out somewhere and is refused.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    helper::Reader part(std::span<const std::uint8_t>(bytes).first(cut));
    (void)helper::get_metadata(part);
    (void)helper::get_description(part);
    (void)helper::get_error(part);
    EXPECT_FALSE(part.good()) << cut;
  }
}

// --- workers that stop answering ----------------------------------------------

// LUMIVANE_RAW_TEST_STALL for the decoders opened while it lives.
class StallHook {
 public:
  explicit StallHook(const char* value) {
    if (value != nullptr) ::setenv("LUMIVANE_RAW_TEST_STALL", value, 1);
  }
  ~StallHook() { ::unsetenv("LUMIVANE_RAW_TEST_STALL"); }
  StallHook(const StallHook&) = delete;
  StallHook& operator=(const StallHook&) = delete;
};

// A worker that never answers: stopped from outside while it waits for the
// request, stopped by itself while it serves it, or spinning as LibRaw
// looping on a file does.
struct Stalled {
  const char* name;
  const char* hook;  // none: SIGSTOP from the test once the file is open
};
const Stalled kStalls[] = {
    {"stopped from outside", nullptr},
    {"stopped while it unpacks", "unpack:stop"},
    {"spinning while it unpacks", "unpack:spin"},
};

// A worker stalled as `how` says on an open decoder of `path`, and that
// decoder's unpack; the workers that ran before have ended first.
template <class Unpack>
std::string unpack_stalled(const std::filesystem::path& path, const Stalled& how, Unpack&& unpack) {
  const StallHook hook(how.hook);
  if (!probe_raw(path)) return "no probe";
  const pid_t server = helper_server();
  for (const pid_t w : children_named(server, helper::kWorkerName)) await_end(w);
  auto decoder = RawDecoder::open(path);
  if (!decoder) return decoder.error().text();
  if (how.hook == nullptr) {
    for (const pid_t w : children_named(server, helper::kWorkerName)) ::kill(w, SIGSTOP);
  }
  const std::string text = unpack(*decoder);
  // The decoder is still open: only a killed worker has ended.
  for (const pid_t w : children_named(server, helper::kWorkerName)) await_end(w);
  return text;
}

std::string text_of(const Result<RawImage, RawError>& unpacked) {
  return unpacked ? std::string("samples") : unpacked.error().text();
}

TEST_F(RawHelper, AWorkerPastTheCallsDeadlineIsKilledAndItsFileAloneFails) {
  const auto good = write("good.dng", flat(32, 24));
  // Short for the stalled unpack alone: a loaded machine may take longer for
  // the calls around it.
  const auto unpack = [](RawDecoder& d) {
    set_call_deadline(std::chrono::milliseconds(300));
    const std::string text = text_of(d.unpack());
    set_call_deadline(kCallDeadline);
    return text;
  };
  for (const Stalled& how : kStalls) {
    SCOPED_TRACE(how.name);
    EXPECT_EQ(unpack_stalled(good, how, unpack),
              "raw: the camera-raw decoder took too long on this file and was stopped");
    auto frame = decode_raw_frame(good);
    ASSERT_TRUE(frame) << frame.error().text();
  }
}

TEST_F(RawHelper, ACancelledCallKillsItsWorkerAndFailsWithTheCancelledText) {
  const auto good = write("good.dng", flat(32, 24));
  for (const Stalled& how : kStalls) {
    SCOPED_TRACE(how.name);
    const auto unpack = [](RawDecoder& d) {
      std::atomic<bool> stop{false};
      std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
      });
      const auto cancelled = [&] { return stop.load(); };
      std::string text;
      {
        const CancelScope scope(cancelled);
        text = text_of(d.unpack());
      }
      stopper.join();
      return text;
    };
    EXPECT_EQ(unpack_stalled(good, how, unpack), "raw: the camera-raw decode was cancelled");
    auto frame = decode_raw_frame(good);
    ASSERT_TRUE(frame) << frame.error().text();
  }
  // A scope that gives up from the start fails a probe whose worker would
  // answer, and one that never does changes nothing.
  const auto always = [] { return true; };
  const auto never = [] { return false; };
  {
    const CancelScope scope(always);
    auto probe = probe_raw(good);
    EXPECT_EQ(probe ? std::string("a probe") : probe.error().text(),
              "raw: the camera-raw decode was cancelled");
    // The innermost scope counts.
    const CancelScope inner(never);
    EXPECT_TRUE(probe_raw(good));
  }
  EXPECT_TRUE(probe_raw(good));
}

// The program ends (killed, so nothing of it runs any more) while a worker
// of its helper is stalled: the server ends with its control socket, and the
// worker with the server.
TEST_F(RawHelper, AStalledWorkerEndsWithTheProgram) {
  if (!core::testing::kChildMayStartThreads)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
  const auto good = write("good.dng", flat(32, 24));
  const std::pair<const char*, char> cases[] = {{"unpack:stop", 'T'}, {"unpack:spin", 'R'}};
  for (const auto& [hook, state] : cases) {
    SCOPED_TRACE(hook);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::setenv("LUMIVANE_RAW_TEST_STALL", hook, 1);
      auto decoder = RawDecoder::open(good);
      if (decoder) (void)decoder->unpack();
      ::_exit(0);
    }
    // The program's server and its worker, once that worker has stalled.
    pid_t server = 0;
    pid_t worker = 0;
    for (int i = 0; i < 2000 && worker == 0; ++i) {
      const auto servers = children_named(program, helper::kServerName);
      server = servers.empty() ? 0 : servers.front();
      for (const ProcessFacts& p : processes()) {
        if (server != 0 && p.parent == server && p.name == helper::kWorkerName &&
            p.state == state) {
          worker = p.pid;
        }
      }
      if (worker == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    ASSERT_NE(worker, 0);
    await_end(server);
    await_end(worker);
  }
}

TEST(RawHelperServer, ForksOnlyInAProcessOfOneThread) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(helper::single_threaded());
  done = true;
  other.join();
  // A forked child has the forking thread alone, as the server has; under
  // ThreadSanitizer its runtime starts a thread of its own in the child.
  if (core::testing::kChildMayStartThreads) {
    EXPECT_EQ(core::testing::in_child([] { return helper::single_threaded() ? "one" : "more"; }),
              "one");
  }
}

}  // namespace helper_tests
}  // namespace lumivane::raw
