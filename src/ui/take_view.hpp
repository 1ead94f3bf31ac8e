#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include "midi/message.hpp"
#include "model/recording.hpp"
#include "recorder/recorder.hpp"

namespace veltro::ui {

// A note as the take view draws it: from its note-on to its note-off, or
// still sounding (no end yet).
struct NoteBar {
  int64_t lane = 0;
  uint8_t channel = 0;
  uint8_t pitch = 0;
  uint8_t velocity = 0;
  std::chrono::nanoseconds start{0};
  std::optional<std::chrono::nanoseconds> end;

  friend bool operator==(const NoteBar&, const NoteBar&) = default;
};

// Any other message: a tick on its lane.
struct Tick {
  int64_t lane = 0;
  std::chrono::nanoseconds at{0};

  friend bool operator==(const Tick&, const Tick&) = default;
};

// What a take looks like, built message by message: one lane per device
// (a device added during the take gets its lane after the others),
// notes paired on-to-off per channel and pitch (a note-on of velocity 0 is a
// note-off; a note-off without its note-on is dropped; a second note-on of a
// sounding pitch ends the first). No lock: one thread builds and reads it.
class TakeLayout {
 public:
  void Begin(const model::Recording& take);
  void AddLane(std::string name);
  void Add(int64_t lane, std::chrono::nanoseconds t, const midi::Message& m);

  const std::vector<std::string>& Lanes() const { return lanes_; }
  const std::vector<NoteBar>& Notes() const { return notes_; }
  const std::vector<Tick>& Ticks() const { return ticks_; }
  double BPM() const { return bpm_; }
  int64_t BeatsPerBar() const { return beatsPerBar_; }
  // The take's first bar is the metronome's count-in.
  bool CountIn() const { return countIn_; }
  // The latest time among the events, or 0.
  std::chrono::nanoseconds Extent() const { return extent_; }
  // The bar lines from 0 up to and including until, from the take's meter.
  std::vector<std::chrono::nanoseconds> BarLines(std::chrono::nanoseconds until) const;

 private:
  std::vector<std::string> lanes_;
  std::vector<NoteBar> notes_;
  std::vector<Tick> ticks_;
  // Index into notes_ of the sounding note per lane, channel and pitch.
  std::vector<std::vector<int64_t>> sounding_;
  double bpm_ = 120;
  int64_t beatsPerBar_ = 4;
  bool countIn_ = false;
  std::chrono::nanoseconds extent_{0};
};

// The take's messages on their way from the MIDI threads to the view: the
// Recorder hands them over with its lock held, so this only appends under a
// lock of its own; the view takes the batch on the UI thread. A reader that
// has gone to sleep is woken by the next item, so an idle window polls
// nothing.
class TakeFeed : public recorder::TakeObserver {
 public:
  struct Item {
    enum Kind { kStarted, kRecording, kMessage, kAdded, kEnded } kind;
    int64_t device = 0;
    std::chrono::nanoseconds at{0};
    midi::Message message;
    std::shared_ptr<const model::Recording> take;  // kStarted: its settings and devices
    std::string name;                                // kAdded: the new device's port
  };
  // kStarted: at is the take's zero on the steady clock, since its epoch;
  // kEnded: at is the take's length, from its zero to Stop.

  void TakeStarted(const model::Recording& take, std::chrono::steady_clock::time_point zero) override;
  void RecordingStarted() override;
  void Stored(int64_t device, std::chrono::nanoseconds timestamp, const midi::Message& message) override;
  void Lost(int64_t) override {}
  void DeviceAdded(int64_t device, const std::string& name) override;
  void TakeEnded() override;

  // Everything handed over since the last call, in order. Any thread.
  std::vector<Item> Take();
  // The reader stops looking until woken; false, and no sleep, when items
  // are waiting. Any thread.
  bool Sleep();
  // wake runs once for the first item after Sleep, on the thread handing it
  // over, after the feed's lock is released but maybe with the Recorder's
  // held: it must only post, never block nor call the Recorder.
  void OnWake(std::function<void()> wake);

 private:
  void push(Item item);

  std::mutex mu_;  // guards the fields below
  std::vector<Item> items_;
  bool asleep_ = false;
  std::function<void()> wake_;
  std::chrono::steady_clock::time_point zero_{};  // of the running take
};

// The lanes beside the device rows: each row's device's notes in the take as
// bars (pitch as height, velocity as shade), other messages as ticks, and bar
// lines from the take's meter, each lane RowHeight high and level with its
// row. While recording the last Window seconds scroll past the playing
// position (the count-in's bar first); after the take the whole take is
// shown, zoomed to fit, until the next one begins. UI thread only; it reads
// the feed on a timer that runs while a take runs or the feed has something
// to drain, and paints only while visible.
class TakeView : public QWidget {
 public:
  static constexpr std::chrono::seconds kWindow{10};

  TakeView(std::shared_ptr<TakeFeed> feed, QWidget* parent = nullptr);

  TakeView(const TakeView&) = delete;
  TakeView& operator=(const TakeView&) = delete;
  ~TakeView() override;

  // Takes what the feed holds now (the timer does it, shown or hidden);
  // whether anything came.
  bool Drain();
  // Shows a whole take that did not come through the feed (a capture, a
  // recovered journal), until the next one begins.
  void Show(const model::Recording& take);
  // Whether the refresh timer runs: while idle and drained it does not.
  bool Ticking() const { return timer_.isActive(); }
  const TakeLayout& Layout() const { return layout_; }
  bool Recording() const { return recording_; }
  // A take runs, counting in or recording.
  bool Running() const { return running_; }
  // The time span drawn from the left edge to the right one.
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Span() const;
  // The playing position, from the take's zero (the first click of the
  // count-in, as in the file): now while a take runs, its end after Stop.
  std::chrono::nanoseconds Position() const;
  // Where time t is drawn, in pixels from the left edge.
  double XOf(std::chrono::nanoseconds t) const;
  // Where each note of Layout().Notes() is drawn, in the same order; a note
  // of a lane no row shows gets an empty rectangle.
  std::vector<QRectF> NoteRects() const;
  // The device rows beside the lanes, by port name: row i shows the take's
  // first lane of that name not shown above it. Until called, row i shows
  // lane i.
  void SetRows(std::vector<std::string> names);
  // The lane each row shows, or -1.
  std::vector<int64_t> RowLanes() const;
  // Repainted with the view, as its time changes.
  void SetRuler(QWidget* ruler) { ruler_ = ruler; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void tick();
  void refresh();  // the lanes and the ruler
  // The row of each lane, or -1.
  std::vector<int64_t> laneRows() const;
  int rowCount() const;

  const std::shared_ptr<TakeFeed> feed_;
  TakeLayout layout_;
  QTimer timer_;
  bool running_ = false;    // from the take's start (its count-in) to Stop
  bool recording_ = false;  // from the count-in's end to Stop
  std::chrono::steady_clock::time_point zero_{};
  std::chrono::nanoseconds length_{0};  // of the last take, once it ended
  std::optional<std::vector<std::string>> rows_;
  QPointer<QWidget> ruler_;
};

// Above the lanes: the bar numbers from the take's meter (the count-in bar
// named as such) and the playing position, at the view's times. UI thread
// only.
class Ruler : public QWidget {
 public:
  struct Mark {
    double x = 0;  // in the ruler
    QString text;
    friend bool operator==(const Mark&, const Mark&) = default;
  };

  explicit Ruler(TakeView* view, QWidget* parent = nullptr);
  // The bars' starts shown now, left to right.
  std::vector<Mark> Marks() const;
  // Where the playing position is drawn, in the ruler.
  double PositionX() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double toRuler(double viewX) const;
  QPointer<TakeView> view_;
};

// A take observer that passes everything on to each of several.
std::shared_ptr<recorder::TakeObserver> FanOut(std::vector<std::shared_ptr<recorder::TakeObserver>> observers);

}  // namespace veltro::ui
