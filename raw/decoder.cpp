#include "raw/decoder.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "core/support/fresh_samples.hpp"
#include "core/support/os_error.hpp"
#include "formats/stdio_file.hpp"
#include "raw/helper/channel.hpp"
#include "raw/helper/server.hpp"
#include "raw/helper/wire.hpp"
#include "raw/local_decoder.hpp"

namespace lumivane::raw {

using helper::Answer;
using helper::Awaited;
using helper::Fd;
using helper::Message;
using helper::Op;
using helper::Reader;
using helper::Writer;

namespace {

std::atomic<std::int64_t> call_deadline_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kCallDeadline).count()};

// The test hook that makes a worker stall before it answers one kind of
// request: LUMIVANE_RAW_TEST_STALL=OP:HOW, OP one of open, unpack, picture
// and develop, HOW spin (a busy loop, as LibRaw looping on a file) or stop
// (SIGSTOP to itself). Read at every open, so that a test sets it for the
// decoders it opens next; anything else is no stall.
std::pair<std::uint8_t, helper::Stall> stall_hook() {
  const char* value = std::getenv("LUMIVANE_RAW_TEST_STALL");
  if (value == nullptr) return {0, helper::Stall::None};
  const std::string_view hook(value);
  const auto colon = hook.find(':');
  if (colon == std::string_view::npos) return {0, helper::Stall::None};
  const std::string_view op = hook.substr(0, colon);
  const std::string_view how = hook.substr(colon + 1);
  const Op ops[] = {Op::Open, Op::Unpack, Op::Picture, Op::Develop};
  const std::string_view names[] = {"open", "unpack", "picture", "develop"};
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    if (op != names[i]) continue;
    if (how == "spin") return {static_cast<std::uint8_t>(ops[i]), helper::Stall::Spin};
    if (how == "stop") return {static_cast<std::uint8_t>(ops[i]), helper::Stall::Stop};
  }
  return {0, helper::Stall::None};
}

}  // namespace

void set_call_deadline(std::chrono::milliseconds deadline) noexcept {
  call_deadline_ms.store(deadline.count());
}

SharedSamples::~SharedSamples() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
}

struct RawDecoder::State {
  Fd session;
  helper::Worker worker;
  RawMetadata metadata;
  RawImage description;  // without samples
  // The unpacked samples' mapping, which the worker reads back on develop.
  std::weak_ptr<SharedSamples> samples;
  bool dead = false;

  // One request and its answer; a worker that died or answered nonsense
  // ends the session with the failure text, one that is still at it when
  // the call is cancelled or past its deadline is killed. `meanwhile` runs
  // once the request is on its way.
  Result<Message, RawError> call(
      const Writer& request, int fd = -1, FunctionRef<void()> meanwhile = [] {}) {
    if (dead || !helper::send_message(session.get(), request.bytes(), fd)) return failure();
    meanwhile();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(call_deadline_ms.load());
    switch (helper::await_message(session.get(), deadline)) {
      case Awaited::Ready: break;
      case Awaited::Cancelled: return given_up(helper::kHelperCancelled);
      case Awaited::Late: return given_up(helper::kHelperTimedOut);
    }
    if (auto answer = helper::receive_message(session.get())) return std::move(*answer);
    return failure();
  }

  Result<Message, RawError> given_up(const char* text) {
    worker.kill();
    end_session();
    return err(RawError::decode(text));
  }

  Result<Message, RawError> failure() {
    end_session();
    return err(RawError::decode(helper::kHelperFailed));
  }

  void end_session() {
    dead = true;
    session = Fd{};
  }
};

RawDecoder::RawDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
RawDecoder::RawDecoder(RawDecoder&&) noexcept = default;
RawDecoder& RawDecoder::operator=(RawDecoder&&) noexcept = default;
RawDecoder::~RawDecoder() = default;

namespace {

// What every answer starts with: Ok, or the worker's error.
Result<void, RawError> answer_status(Reader& in) {
  const auto answer = in.get<Answer>();
  if (answer == Answer::Ok && in.good()) return Ok{};
  if (answer == Answer::Failed) {
    RawError error = helper::get_error(in);
    if (in.good()) return err(std::move(error));
  }
  return err(RawError::decode(helper::kHelperFailed));
}

}  // namespace

Result<RawDecoder, RawError> RawDecoder::open(const std::filesystem::path& path,
                                              DecoderOptions options) {
  Fd file(formats::open_regular_for_reading(path));
  if (!file) {
    return err(RawError::io(errno == EINVAL ? std::string(formats::kNotARegularFile)
                                            : os_error_text(errno)));
  }
  auto session = helper::start_session();
  if (!session) return err(std::move(session).error());
  auto state = std::make_unique<State>();
  state->session = std::move(session->socket);
  state->worker = std::move(session->worker);
  const auto [stall_op, stall] = stall_hook();
  Writer request;
  request.put(Op::Open);
  request.put<std::uint8_t>(options.metadata ? 1 : 0);
  request.put<std::uint32_t>(options.max_raw_memory_mb);
  request.put(stall_op);
  request.put(stall);
  auto answer = state->call(request, file.get());
  if (!answer) return err(std::move(answer).error());
  Reader in(answer->bytes);
  if (auto status = answer_status(in); !status) return err(std::move(status).error());
  state->metadata = helper::get_metadata(in);
  state->description = helper::get_description(in);
  if (!in.good()) return err(state->failure().error());
  return RawDecoder(std::move(state));
}

Result<RawDecoder, RawError> RawDecoder::open_bytes(std::span<const std::uint8_t> bytes,
                                                    DecoderOptions options) {
  // The worker reads a file; the bytes become one without a name.
  auto buffer = helper::make_shared_buffer(std::max<std::size_t>(bytes.size(), 1));
  if (!buffer) return err(std::move(buffer).error());
  if (!bytes.empty()) std::memcpy(buffer->mapping.data(), bytes.data(), bytes.size());
  if (::ftruncate(buffer->fd.get(), static_cast<off_t>(bytes.size())) != 0) {
    return err(RawError::io(os_error_text(errno)));
  }
  buffer->mapping = helper::Mapping{};
  const std::string path = "/proc/self/fd/" + std::to_string(buffer->fd.get());
  return open(path, options);
}

const RawMetadata& RawDecoder::metadata() const noexcept { return state_->metadata; }

Result<RawImage, RawError> RawDecoder::describe() const {
  if (state_->dead) return err(RawError::decode(helper::kHelperFailed));
  return state_->description;
}

Result<RawImage, RawError> RawDecoder::unpack(FunctionRef<void()> meanwhile,
                                              FunctionRef<void()> answered) {
  Writer request;
  request.put(Op::Unpack);
  auto answer = state_->call(request, -1, meanwhile);
  if (!answer) return err(std::move(answer).error());
  Reader in(answer->bytes);
  if (auto status = answer_status(in); !status) return err(std::move(status).error());
  RawImage raw = helper::get_description(in);
  const auto count = in.get<std::uint64_t>();
  if (!in.good() || !answer->fd || count != raw.width * raw.components * raw.height) {
    return err(state_->failure().error());
  }
  answered();
  // Mapped page by page on the pool's threads: one thread populating the
  // whole mosaic was a wait of several milliseconds before the development.
  auto mapping = helper::map_sealed(answer->fd.get(), count * sizeof(std::uint16_t), true, false);
  if (!mapping) return err(state_->failure().error());
  prefault_on_pool(mapping->data(), mapping->bytes());
  state_->description = raw;  // before the samples, which are not copied
  const std::size_t bytes = mapping->bytes();
  auto shared = std::make_shared<SharedSamples>(mapping->release(), bytes);
  state_->samples = shared;
  raw.samples = adopt_samples(std::move(shared), count);
  return raw;
}

std::optional<formats::Rgb8Image> RawDecoder::embedded_picture() {
  Writer request;
  request.put(Op::Picture);
  auto answer = state_->call(request);
  if (!answer) return std::nullopt;
  Reader in(answer->bytes);
  if (in.get<Answer>() != Answer::Ok) return std::nullopt;
  EmbeddedBytes picture;
  picture.jpeg = in.get<std::uint8_t>() != 0;
  picture.width = in.get<std::uint32_t>();
  picture.height = in.get<std::uint32_t>();
  picture.colours = in.get<std::uint32_t>();
  const auto size = in.get<std::uint64_t>();
  if (!in.good() || !answer->fd) return std::nullopt;
  const auto mapping = helper::map_sealed(answer->fd.get(), size, false);
  if (!mapping) return std::nullopt;
  picture.bytes = {static_cast<const std::uint8_t*>(mapping->data()), mapping->bytes()};
  return picture_from_bytes(picture);
}

Result<formats::Rgb16Image, RawError> RawDecoder::develop_default(const RawImage& raw,
                                                                  const Rect& output) {
  // The worker reads the unpacked samples where they are; any others are
  // handed over in a buffer of their own.
  const auto shared = state_->samples.lock();
  const bool unpacked_samples = shared != nullptr && !raw.samples.empty() &&
                                static_cast<const void*>(raw.samples.data()) == shared->data();
  const bool u16 = raw.format == SampleFormat::U16;
  Writer request;
  request.put(Op::Develop);
  request.put<std::uint8_t>(unpacked_samples ? 1 : 0);
  request.put(raw.width);
  request.put(raw.height);
  request.put(raw.components);
  request.put(static_cast<std::uint64_t>(u16 ? raw.samples.size() : 0));
  helper::SharedBuffer given;
  if (u16 && !unpacked_samples && !raw.samples.empty()) {
    auto buffer = helper::make_shared_buffer(raw.samples.size() * sizeof(std::uint16_t));
    if (!buffer) return err(std::move(buffer).error());
    std::memcpy(buffer->mapping.data(), raw.samples.data(),
                raw.samples.size() * sizeof(std::uint16_t));
    if (!helper::seal_size(buffer->fd.get())) return err(RawError::io(os_error_text(errno)));
    given = std::move(buffer).value();
  }
  auto answer = state_->call(request, given.fd.get());
  if (!answer) return err(std::move(answer).error());
  Reader in(answer->bytes);
  if (auto status = answer_status(in); !status) return err(std::move(status).error());
  const auto layout = in.get<DevelopedLayout>();
  const std::size_t count = std::size_t{layout.width} * layout.height * layout.colours;
  if (!in.good() || !answer->fd || count == 0) return err(state_->failure().error());
  const auto mapping = helper::map_sealed(answer->fd.get(), count * sizeof(std::uint16_t), false);
  if (!mapping) return err(state_->failure().error());
  return crop_developed(static_cast<const std::uint16_t*>(mapping->data()), layout, output);
}

}  // namespace lumivane::raw
