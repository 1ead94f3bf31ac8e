#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the recorder's callbacks report during a take, kept for the main loop
// to show. Any thread; every call takes the one mutex and calls nothing out.
namespace veltro::cli {

class Progress {
 public:
  explicit Progress(std::vector<std::string> names);

  // What the port watcher told, in order, for the main loop's lines.
  enum class Change { kLost, kBack, kAdded };
  struct Notice {
    Change What;
    std::string Name;
    friend bool operator==(const Notice&, const Notice&) = default;
  };

  void SetCount(int64_t device, int64_t count);
  void SetLost(int64_t device);
  void SetBack(int64_t device);
  // The Recorder numbers added devices in turn, so device is the next index;
  // any other is ignored.
  void AddDevice(int64_t device, const std::string& name);
  std::vector<Notice> TakeNotices();
  // True for the first beat after the count-in.
  bool SetBeat(int64_t beat, bool countIn);
  // Keeps the first error only.
  void SetCaptureError(std::string text);
  void SetUnprotected();

  struct Snapshot {
    std::vector<std::string> Names;
    std::vector<int64_t> Counts;
    std::vector<bool> Lost;
    int64_t Beat = -1;
    bool CountInOver = false;
    std::optional<std::string> CaptureError;
    bool Unprotected = false;
  };
  Snapshot Read() const;

 private:
  bool inRange(int64_t device) const;

  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<Notice> notices_;
  std::vector<int64_t> counts_;
  std::vector<bool> lost_;
  int64_t beat_ = -1;
  bool countInOver_ = false;
  std::optional<std::string> captureError_;
  bool unprotected_ = false;
};

}  // namespace veltro::cli
