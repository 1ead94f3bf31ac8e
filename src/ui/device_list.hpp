#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace veltro::ui {

// How long a row's indicator stays lit after its latest message.
inline constexpr std::chrono::milliseconds FlashDuration{150};
inline constexpr int IndicatorSize = 14;
// Every row, and the take's lane beside it, is this high: readable, and the
// same for both, so a lane sits level with its device.
inline constexpr int RowHeight = 34;

// Indicator fills, not premultiplied.
inline const QColor IndicatorIdle{60, 60, 60, 255};
inline const QColor IndicatorLit{220, 30, 30, 255};
inline const QColor IndicatorGone{100, 40, 40, 120};  // translucent dark red

// The activity indicator: a filled circle of IndicatorSize × IndicatorSize.
// UI thread only.
class Indicator : public QWidget {
 public:
  explicit Indicator(QWidget* parent = nullptr);
  QColor Color() const { return color_; }
  void SetColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_ = IndicatorIdle;
};

// A plain-text label that fits any name into its width: a name too long is
// cut in the middle ("Arturia Key…MIDI 1") and the full text is its tooltip.
// text() stays the full text. UI thread only.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  // What the label draws at its present width.
  QString Shown() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The number of messages a row's device has stored in the take. UI thread only.
class CountLabel : public QWidget {
 public:
  explicit CountLabel(QWidget* parent = nullptr);
  // Negative: nothing shown.
  void SetCount(int64_t count);
  int64_t Count() const { return count_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int64_t count_ = -1;
};

// One row as its widgets show it.
struct DeviceRowView {
  std::string Text;  // UTF-8
  QColor Fill;
  bool Italic = false;

  friend bool operator==(const DeviceRowView&, const DeviceRowView&) = default;
};

// One row per MIDI input port: a check box that chooses whether the device is
// recorded, an indicator that flashes on each message and a name label; a disconnected row is dimmed, its name italic and
// suffixed, and it ignores further flashes. Row i is the device with index i
// of the name list last given to SetDevices, the list a take starts with.
//
// Threads: create, destroy, SetDevices, Widget and Rows on the UI thread.
// FlashDevice, MarkDisconnected, MarkBack and AddDevice may be called from
// any thread: they only
// queue the change for the UI thread (PostToUi) and never wait. A queued
// change that was posted before a later SetDevices is dropped, since its
// index meant a row of the earlier list.
class DeviceList : public std::enable_shared_from_this<DeviceList> {
 public:
  ~DeviceList();
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  // The vertical box of rows, top-aligned, without margins. The list keeps a
  // guarded pointer: placing the widget in a window hands it to the window,
  // and destroying the list deletes it if it still exists.
  QWidget* Widget() const;

  // Replaces every row by a fresh idle row per name, in order; pending
  // returns to idle are cancelled. Equal names give separate rows. Row i is
  // ticked unless ticked[i] says otherwise (a shorter list ticks the rest),
  // and starts disconnected where gone[i] says so.
  void SetDevices(const std::vector<std::string>& names, const std::vector<bool>& ticked = {},
                  const std::vector<bool>& gone = {});

  // Whether the user may change the ticks: while no take runs.
  void SetChoosable(bool choosable);
  // Called on the UI thread, with no lock of the list held, when the user
  // ticks or unticks a row.
  void SetOnChosen(std::function<void(const std::string& name, bool ticked)> onChosen);
  // Each row's tick, in order.
  std::vector<bool> Ticked() const;
  // The check box of row index, or nullptr.
  QCheckBox* Choice(int64_t index) const;

  // Lights row index for FlashDuration; a new flash restarts the time, and the
  // return to idle belongs to the latest flash only. Ignored for an index
  // outside the rows and for a disconnected row. Bursts from other threads are
  // coalesced into one queued change per row. count, when not negative, is
  // the number of messages the device has stored in the take, shown beside
  // its name until the rows are rebuilt.
  void FlashDevice(int64_t index, int64_t count = -1);

  // Called on the UI thread, with no lock of the list held, with the rows'
  // names in order whenever rows are made or added.
  void SetOnRowsChanged(std::function<void(const std::vector<std::string>& names)> changed);
  // The message count row index shows, or -1.
  int64_t CountOf(int64_t index) const;

  // Turns row index into a disconnected row: gone colour, pending return to
  // idle cancelled, italic name followed by " (" + T("disconnected") + ")".
  // Ignored for an index outside the rows and for a row already marked.
  void MarkDisconnected(int64_t index);

  // Turns a disconnected row index back into a present one: idle colour,
  // upright name without the suffix. Ignored for an index outside the rows
  // and for a row that is not disconnected. Any thread, queued like the rest.
  void MarkBack(int64_t index);

  // Appends a ticked row named name as row index, which must be the next
  // one (the device a take adds after its existing ones); an index already
  // shown is ignored. Any thread, queued like the rest.
  void AddDevice(int64_t index, const std::string& name);

  // What the rows show, in order, read from the widgets in the box.
  std::vector<DeviceRowView> Rows() const;

 private:
  struct deviceRow;
  friend std::shared_ptr<DeviceList> NewDeviceList();

  DeviceList();
  std::unique_ptr<deviceRow> newDeviceRow(const std::string& name, bool ticked);
  // Caller holds mu_.
  void stopAllTimersLocked();
  // Caller holds mu_; nullptr when the rows have been rebuilt since the change
  // was posted, or the index is outside them.
  deviceRow* rowLocked(uint64_t rowsEpoch, int64_t index) const;
  void applyFlash(uint64_t rowsEpoch, int64_t index);
  void rowsChanged();
  void applyDisconnect(uint64_t rowsEpoch, int64_t index);
  // Caller holds mu_.
  void markGoneLocked(deviceRow& row);
  void applyBack(uint64_t rowsEpoch, int64_t index);
  void applyAdd(uint64_t rowsEpoch, int64_t index, const std::string& name);
  void expire(deviceRow* row);

  // Guards rows_, rowsEpoch_ and every row's fields; held on other threads only
  // to read them. Nothing but widget changes, timer starts and stops, and T
  // happen under it.
  mutable std::mutex mu_;
  QPointer<QWidget> container_;
  std::vector<std::unique_ptr<deviceRow>> rows_;
  uint64_t rowsEpoch_ = 0;  // counts SetDevices calls
  bool choosable_ = true;
  std::function<void(const std::string&, bool)> onChosen_;  // UI thread only
  std::function<void(const std::vector<std::string>&)> onRowsChanged_;  // UI thread only
};

// An empty list. UI thread.
std::shared_ptr<DeviceList> NewDeviceList();

}  // namespace veltro::ui
