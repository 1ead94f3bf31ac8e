#include "journal/journal.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/durable_file.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "journal/files.hpp"
#include "journal/format.hpp"

namespace veltro::journal {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The writer wakes this often while a take runs: well inside the 250 ms
// within which data must reach the operating system.
constexpr auto kWriteEvery = 100ms;
// Data written is forced to the disk within this (and at each take's end).
constexpr auto kSyncEvery = 1s;
// Events waiting for a writer stuck in I/O: about 32 MiB, some minutes of a
// heavy take. Beyond it the take's journal gives up rather than grow.
constexpr size_t kMaxQueued = size_t{1} << 20;
// Ended takes whose files stay locked until their owner discards them; older
// ones are let go (their journals stay) so a session never runs out of files.
constexpr size_t kMaxHeldEnded = 16;
// Events of one batch the queue holds without growing: several batches of
// a heavy take (8 ports at 2,000 messages/s give 1,600 per batch).
constexpr size_t kBatchRoom = size_t{1} << 14;

// "take-20260102T130405Z-4242-1.journal": sorts by start, unique per process.
std::string fileName(std::chrono::system_clock::time_point started, uint64_t take) {
  const std::time_t t = std::chrono::system_clock::to_time_t(started);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[96];
  const size_t n = std::strftime(buf, sizeof buf, "take-%Y%m%dT%H%M%SZ", &utc);
  std::snprintf(buf + n, sizeof buf - n, "-%ld-%llu%s", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(take), std::string(kJournalExtension).c_str());
  return buf;
}

}  // namespace

Result<fs::path> TakesDir() {
  auto base = UserFolderPath(UserFolder::kState);
  if (!base) return Fail(base.error());
  return *base / "Veltro" / "takes";
}

namespace {

// One event handed from a Recorder thread to the writer.
struct Op {
  enum Kind : uint8_t { kStart, kRecording, kMessage, kLost, kBack, kAdded, kEnd, kDiscard, kFlush };
  Kind kind;
  midi::Message message;
  uint64_t take;
  int64_t device;  // the flush's number for kFlush
  int64_t ns;      // timestamp, time since recording began, or wall-clock ns (kRecording)
  std::string name = {};  // kAdded's device
};

struct PendingStart {
  uint64_t take;
  format::Header header;
  fs::path path;
};

// The writer's side of one take.
struct TakeFile {
  fs::path path;
  OwnedFile file;
  bool failed = false;
  bool running = true;
  format::Encoder encoder;
  std::optional<Clock::time_point> unsyncedSince;
};

}  // namespace

struct Journal::Shared {
  fs::path dir;
  std::optional<Error> dirError;
  FailureHandler onFailure;

  mutable std::mutex mu;  // guards everything down to the writer's own state
  std::condition_variable wake;
  std::condition_variable flushed;
  std::vector<Op> ops;
  std::vector<PendingStart> starts;
  bool urgent = false;
  bool stopping = false;
  bool writerDone = false;
  uint64_t lastTake = 0;
  std::optional<uint64_t> current;
  bool dropping = false;  // the current take is no longer journaled
  std::optional<uint64_t> overflowed;
  // Marks are timed as the take's messages are, from beat 0 of a count-in
  // rather than the downbeat, or a recovered take comes out short of it.
  std::optional<Clock::time_point> takeZero;
  std::optional<uint64_t> lastEnded;
  std::map<uint64_t, fs::path> paths;
  uint64_t flushRequested = 0;
  uint64_t flushDone = 0;

  // Writer thread only.
  std::map<uint64_t, TakeFile> files;
  std::thread writer;

  void pushLocked(const Op& op) { ops.push_back(op); }
  void wakeLocked() {
    urgent = true;
    wake.notify_one();
  }
  int64_t sinceZeroLocked() const { return takeZero ? std::max<int64_t>((Clock::now() - *takeZero).count(), 0) : 0; }

  void run();
  uint64_t process(const std::vector<Op>& batch, std::vector<PendingStart>& newTakes, std::optional<uint64_t> overflow,
                   bool last);
  void open(uint64_t take, PendingStart& start);
  void fail(uint64_t take, TakeFile& f, Error error);
};

std::shared_ptr<Journal> Journal::New(Options options) {
  auto shared = std::make_unique<Shared>();
  if (options.Dir.empty()) {
    if (auto dir = TakesDir()) {
      shared->dir = *dir;
    } else {
      shared->dirError = Error::WithContext("journal folder: ", dir.error());
    }
  } else {
    shared->dir = options.Dir;
  }
  shared->onFailure = std::move(options.OnFailure);
  shared->ops.reserve(kBatchRoom);
  Shared* s = shared.get();
  shared->writer = std::thread([s] { s->run(); });
  return std::shared_ptr<Journal>(new Journal(std::move(shared)));
}

Journal::Journal(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

Journal::~Journal() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->wakeLocked();
  }
  shared_->writer.join();
}

void Journal::TakeStarted(const model::Recording& take, std::chrono::steady_clock::time_point zero) {
  Shared& s = *shared_;
  PendingStart start{
      .take = 0, .header = {.Started = std::chrono::system_clock::now(), .Take = take.Take, .Devices = {}}, .path = {}};
  start.header.Devices.reserve(take.Devices.size());
  for (const auto& d : take.Devices) start.header.Devices.push_back(d.Name);

  std::lock_guard lock(s.mu);
  start.take = ++s.lastTake;
  if (!s.dir.empty()) start.path = s.dir / fileName(start.header.Started, start.take);
  s.paths[start.take] = start.path;
  if (s.paths.size() > kRememberedPaths) s.paths.erase(s.paths.begin());
  // A take that never ended (no Recorder does that) is closed without its mark.
  s.current = start.take;
  s.dropping = false;
  s.takeZero = zero;
  s.starts.push_back(std::move(start));
  s.pushLocked({.kind = Op::kStart, .message = {}, .take = *s.current, .device = 0, .ns = 0});
  s.wakeLocked();
}

void Journal::RecordingStarted() {
  Shared& s = *shared_;
  const auto wall = std::chrono::system_clock::now();
  std::lock_guard lock(s.mu);
  if (!s.current || s.dropping) return;
  s.pushLocked({.kind = Op::kRecording,
                .message = {},
                .take = *s.current,
                .device = 0,
                .ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count()});
}

void Journal::Stored(int64_t device, std::chrono::nanoseconds timestamp, const midi::Message& message) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (!s.current || s.dropping) return;
  if (s.ops.size() >= kMaxQueued) {
    s.dropping = true;
    s.overflowed = *s.current;
    s.wakeLocked();
    return;
  }
  s.pushLocked(
      {.kind = Op::kMessage, .message = message, .take = *s.current, .device = device, .ns = timestamp.count()});
}

void Journal::Lost(int64_t device) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (!s.current || s.dropping) return;
  s.pushLocked({.kind = Op::kLost, .message = {}, .take = *s.current, .device = device, .ns = s.sinceZeroLocked()});
}

void Journal::Back(int64_t device) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (!s.current || s.dropping) return;
  s.pushLocked({.kind = Op::kBack, .message = {}, .take = *s.current, .device = device, .ns = s.sinceZeroLocked()});
}

void Journal::DeviceAdded(int64_t device, const std::string& name) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (!s.current || s.dropping) return;
  s.pushLocked({.kind = Op::kAdded, .message = {}, .take = *s.current, .device = device, .ns = 0, .name = name});
}

void Journal::TakeEnded() {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (!s.current) return;
  // Queued even for a dropped take: the writer then frees what it holds.
  s.pushLocked({.kind = Op::kEnd, .message = {}, .take = *s.current, .device = 0, .ns = s.sinceZeroLocked()});
  s.lastEnded = s.current;
  s.current.reset();
  s.dropping = false;
  s.takeZero.reset();
  s.wakeLocked();
}

std::optional<TakeId> Journal::LastEnded() const {
  std::lock_guard lock(shared_->mu);
  if (!shared_->lastEnded) return std::nullopt;
  return TakeId{*shared_->lastEnded};
}

std::optional<TakeId> Journal::Current() const {
  std::lock_guard lock(shared_->mu);
  if (!shared_->current) return std::nullopt;
  return TakeId{*shared_->current};
}

fs::path Journal::PathOf(TakeId take) const {
  std::lock_guard lock(shared_->mu);
  const auto it = shared_->paths.find(static_cast<uint64_t>(take));
  return it == shared_->paths.end() ? fs::path() : it->second;
}

void Journal::Discard(TakeId take) {
  Shared& s = *shared_;
  const auto id = static_cast<uint64_t>(take);
  std::lock_guard lock(s.mu);
  if (s.current == id) s.dropping = true;
  s.pushLocked({.kind = Op::kDiscard, .message = {}, .take = id, .device = 0, .ns = 0});
  s.wakeLocked();
}

void Journal::Flush() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  const uint64_t number = ++s.flushRequested;
  s.pushLocked({.kind = Op::kFlush, .message = {}, .take = 0, .device = static_cast<int64_t>(number), .ns = 0});
  s.wakeLocked();
  s.flushed.wait(lock, [&] { return s.flushDone >= number || s.writerDone; });
}

void Journal::Shared::run() {
  // The queue and this batch swap, so both keep their room.
  std::vector<Op> batch;
  batch.reserve(kBatchRoom);
  std::vector<PendingStart> newTakes;
  std::unique_lock lock(mu);
  for (;;) {
    bool active = false;
    for (const auto& [id, f] : files) active = active || (f.running && !f.failed);
    const auto due = [&] { return stopping || urgent; };
    if (active) {
      wake.wait_for(lock, kWriteEvery, due);
    } else {
      wake.wait(lock, due);
    }
    urgent = false;
    batch.swap(ops);
    newTakes.swap(starts);
    const auto overflow = std::exchange(overflowed, std::nullopt);
    const bool last = stopping;
    lock.unlock();

    const uint64_t flushedUpTo = process(batch, newTakes, overflow, last);
    batch.clear();
    newTakes.clear();

    lock.lock();
    if (flushedUpTo > flushDone) {
      flushDone = flushedUpTo;
      flushed.notify_all();
    }
    if (last && ops.empty()) break;
  }
  writerDone = true;
  flushed.notify_all();
  lock.unlock();
  files.clear();  // closes them, which lets go of their locks
}

uint64_t Journal::Shared::process(const std::vector<Op>& batch, std::vector<PendingStart>& newTakes,
                                  std::optional<uint64_t> overflow, bool last) {
  uint64_t flushedUpTo = 0;
  size_t nextStart = 0;
  for (const Op& op : batch) {
    if (op.kind == Op::kFlush) {
      flushedUpTo = std::max(flushedUpTo, static_cast<uint64_t>(op.device));
      continue;
    }
    if (op.kind == Op::kStart) {
      size_t held = 0;
      for (auto it = files.rbegin(); it != files.rend(); ++it) {
        it->second.running = false;
        if (++held > kMaxHeldEnded) it->second.file = OwnedFile();
      }
      open(op.take, newTakes.at(nextStart++));
      continue;
    }
    const auto it = files.find(op.take);
    if (it == files.end()) continue;
    TakeFile& f = it->second;
    if (op.kind == Op::kDiscard) {
      // Unlinked while still locked, so no reader takes it up in between. A
      // file that was never made (its folder could not be) is not missed.
      if (!f.path.empty() && ::unlink(f.path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        LogLine("remove take journal " + QuotePath(f.path.string()) + ": " + ErrnoText(errno));
      }
      files.erase(it);
      continue;
    }
    if (op.kind == Op::kEnd) f.running = false;
    if (f.failed) continue;
    switch (op.kind) {
      case Op::kRecording:
        f.encoder.RecordingBegan(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(op.ns))));
        break;
      case Op::kMessage:
        f.encoder.Message(op.device, std::chrono::nanoseconds(op.ns), op.message);
        break;
      case Op::kLost:
        f.encoder.Lost(op.device, std::chrono::nanoseconds(op.ns));
        break;
      case Op::kBack:
        f.encoder.Back(op.device, std::chrono::nanoseconds(op.ns));
        break;
      case Op::kAdded:
        f.encoder.DeviceAdded(op.device, op.name);
        break;
      case Op::kEnd:
        f.encoder.End(std::chrono::nanoseconds(op.ns));
        break;
      default:
        break;
    }
  }
  if (overflow) {
    if (auto it = files.find(*overflow); it != files.end()) {
      fail(*overflow, it->second,
           Error("journal writer fell behind: more than " + std::to_string(kMaxQueued) + " events waiting"));
    }
  }

  const auto now = Clock::now();
  for (auto& [id, f] : files) {
    if (f.failed) continue;
    f.encoder.Seal();
    if (!f.encoder.Bytes().empty()) {
      if (auto written = f.file.WriteAll(f.encoder.Bytes()); !written) {
        fail(id, f, Error::WithContext("write take journal " + QuotePath(f.path.string()) + ": ", written.error()));
        continue;
      }
      f.encoder.Clear();
      if (!f.unsyncedSince) f.unsyncedSince = now;
    }
    const bool syncNow =
        !f.running || flushedUpTo > 0 || last || (f.unsyncedSince && now - *f.unsyncedSince >= kSyncEvery);
    if (f.unsyncedSince && syncNow) {
      if (auto synced = f.file.SyncData(); !synced) {
        fail(id, f, Error::WithContext("sync take journal " + QuotePath(f.path.string()) + ": ", synced.error()));
        continue;
      }
      f.unsyncedSince.reset();
    }
    if (!f.running) {
      f.encoder.Release();
    } else if (f.file.Deleted()) {
      fail(id, f, Error("take journal " + QuotePath(f.path.string()) + " was deleted"));
    }
  }
  return flushedUpTo;
}

void Journal::Shared::open(uint64_t take, PendingStart& start) {
  TakeFile& f = files[take];
  f.path = start.path;
  if (dirError) return fail(take, f, *dirError);
  auto file = CreateLocked(dir, start.path);
  if (!file) return fail(take, f, file.error());
  f.file = std::move(*file);
  f.encoder.Start(start.header);
  if (auto written = f.file.WriteAll(f.encoder.Bytes()); !written) {
    return fail(take, f,
                Error::WithContext("write take journal " + QuotePath(f.path.string()) + ": ", written.error()));
  }
  f.encoder.Clear();
  if (auto published = f.file.Publish(); !published) return fail(take, f, published.error());
}

void Journal::Shared::fail(uint64_t take, TakeFile& f, Error error) {
  if (f.failed) return;
  f.failed = true;
  f.encoder.Release();
  {
    std::lock_guard lock(mu);
    if (current == take) dropping = true;
  }
  LogLine("crash protection is off for this take: " + error.Text());
  if (onFailure) onFailure(TakeId{take}, error);
}

}  // namespace veltro::journal
