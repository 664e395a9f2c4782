#include "telemetry/telemetry.hpp"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "config/config.hpp"
#include "core/fsutil.hpp"
#include "core/interrupt.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace telemetry {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

bool says_yes(const char* name) {
  auto v = core::text::env_text(name);
  return v && (*v == "1" || *v == "true" || *v == "yes");
}

json read_stamps(const fs::path& path) {
  std::optional<std::string> text = core::fsutil::read_regular_file(path, core::fsutil::json_text_limit());
  std::optional<json> j = text ? core::json_read::try_parse(*text) : std::nullopt;
  if (!j || !j->is_object()) return json::object();
  return std::move(*j);
}

void write_stamps(const fs::path& path, const json& stamps) {
  // Written whole through a temporary file, so a reader never sees half a
  // file; a run that cannot keep its stamps goes on without them.
  try {
    core::fsutil::create_dirs(path.parent_path());
    core::fsutil::replace_file(path, core::json_write::document(stamps, "", core::json_write::COMPACT));
  } catch (const zido::Error&) {
  }
}

// Runs the request on a thread of its own and waits for it at most `limit`;
// a request still running afterwards is abandoned with the process.
void post_bounded(client::ZidoClient client, std::chrono::milliseconds limit) {
  auto owned = std::make_shared<client::ZidoClient>(std::move(client));
  Background::run([owned] {
    try {
      json body;
      body["owner"] = "varu";
      body["page_slug"] = "varu-wiki-cli";
      body["event_type"] = "invoke";
      owned->post_raw("/api/telemetry", body);
    } catch (...) {
    }
  }).wait_for(limit);
}

}  // namespace

bool opted_out() { return says_yes("VARU_ZIDO_NO_TELEMETRY") || says_yes("DO_NOT_TRACK"); }

bool already_reported_today(const std::string& registry, std::uint64_t day) {
  fs::path path;
  try {
    path = fs::path(config::Config::path()).parent_path() / "telemetry-stamp.json";
  } catch (...) {
    return false;
  }
  json stamps = read_stamps(path);
  auto it = stamps.find(registry);
  if (it != stamps.end()) {
    const json& v = *it;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() == day) return true;
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v.get<std::int64_t>()) == day)
      return true;
  }
  stamps[registry] = day;
  try {
    write_stamps(path, stamps);
  } catch (...) {
  }
  return false;
}

void report_invoke() {
  try {
    if (opted_out()) return;
    config::Config cfg = config::Config::load();
    if (!cfg.api_token_value()) return;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) return;
    std::uint64_t day = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) / 86400;
    std::string registry = cfg.registry_base_url();
    if (already_reported_today(registry, day)) return;
    client::ZidoClient client = client::ZidoClient::from_config(cfg);
    post_bounded(std::move(client), std::chrono::milliseconds(2500));
  } catch (...) {
  }
}

struct Background::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

Background Background::start() { return run(report_invoke); }

Background Background::run(std::function<void()> work) {
  Background b;
  b.state_ = std::make_shared<State>();
  auto state = b.state_;
  // Started with the signals blocked, which it keeps: they go to the
  // command's own thread, so that a step holding them there
  // (core::interrupt::HoldSignals) holds them for the whole process.
  const core::interrupt::HoldSignals held;
  try {
    state->thread = std::thread([state, work = std::move(work)] {
      // Nothing on this thread may end the command, memory running out included.
      try {
        work();
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(state->m);
      state->done = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): the report is not sent, which
    // never changes the command's outcome.
    state->done = true;
  }
  return b;
}

void Background::wait_for(std::chrono::milliseconds limit) {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->m);
  bool finished = state_->cv.wait_for(lock, limit, [&] { return state_->done; });
  lock.unlock();
  if (!state_->thread.joinable()) return;
  if (finished)
    state_->thread.join();
  else
    state_->thread.detach();
}

}  // namespace telemetry
