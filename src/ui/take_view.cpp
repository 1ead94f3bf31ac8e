/*
 * Turns the recorder's notifications about a take into a scrolling picture of lanes, notes and bar
 * lines. TakeFeed receives observer calls on the MIDI threads, queues them under its own mutex,
 * and wakes a sleeping reader once per sleep. On the UI thread, TakeView drains the queue on a
 * timer into a TakeLayout, which pairs note-ons with note-offs into bars and turns every other
 * message into a tick. Painting maps time to x through Span and XOf, and lanes to rows through
 * RowLanes. Ruler reuses the same mapping to label bars above the view, and FanOut hands each
 * observer call to several observers.
 */
#include "ui/take_view.hpp"

#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPolygonF>
#include <algorithm>
#include <cmath>

#include "ui/device_list.hpp"
#include "ui/text.hpp"
#include "ui/ui_thread.hpp"

namespace veltro::ui {
namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// A lane's pitches map onto this range; notes outside it sit on its edges.
constexpr int kLowPitch = 21;   // A0
constexpr int kHighPitch = 108;  // C8
// At 33 ms the timer gives about 30 repaints a second.
constexpr int kRefreshMs = 33;

// With the channel at most 15 and the pitch at most 127, keys fit the 16 * 128 table each lane
// holds; channel 2, pitch 60 gives 316.
int64_t soundingKey(uint8_t channel, uint8_t pitch) { return int64_t{channel} * 128 + pitch; }

// Forwards each call to every observer it holds, in the order of the vector it was built from.
class FanOutObserver : public recorder::TakeObserver {
 public:
  explicit FanOutObserver(std::vector<std::shared_ptr<recorder::TakeObserver>> all) : all_(std::move(all)) {}
  void TakeStarted(const model::Recording& take, std::chrono::steady_clock::time_point zero) override {
    for (auto& o : all_) o->TakeStarted(take, zero);
  }
  void RecordingStarted() override {
    for (auto& o : all_) o->RecordingStarted();
  }
  void Stored(int64_t device, nanoseconds t, const midi::Message& m) override {
    for (auto& o : all_) o->Stored(device, t, m);
  }
  void Lost(int64_t device) override {
    for (auto& o : all_) o->Lost(device);
  }
  void Back(int64_t device) override {
    for (auto& o : all_) o->Back(device);
  }
  void DeviceAdded(int64_t device, const std::string& name) override {
    for (auto& o : all_) o->DeviceAdded(device, name);
  }
  void TakeEnded() override {
    for (auto& o : all_) o->TakeEnded();
  }

 private:
  const std::vector<std::shared_ptr<recorder::TakeObserver>> all_;
};

}  // namespace

// Assigning a default-constructed layout clears the lanes, notes, ticks and sounding tables of the
// previous take. A tempo that is not positive or not finite, or a meter that is not positive,
// keeps the default of 120 BPM in 4.
void TakeLayout::Begin(const model::Recording& take) {
  *this = TakeLayout();
  if (take.Take.BPM > 0 && std::isfinite(take.Take.BPM)) bpm_ = take.Take.BPM;
  if (take.Take.TimeSigNum > 0) beatsPerBar_ = take.Take.TimeSigNum;
  countIn_ = take.Take.Metronome;
  for (const auto& d : take.Devices) AddLane(d.Name);
}

void TakeLayout::AddLane(std::string name) {
  lanes_.push_back(std::move(name));
  // One slot per channel and pitch; -1 means nothing is sounding there.
  sounding_.emplace_back(16 * 128, -1);
}

void TakeLayout::Add(int64_t lane, nanoseconds t, const midi::Message& m) {
  // A message for an unknown lane, or an empty one, is dropped without extending the extent.
  if (lane < 0 || static_cast<std::size_t>(lane) >= lanes_.size() || m.empty()) return;
  extent_ = std::max(extent_, t);
  const uint8_t status = m[0];
  const uint8_t kind = status & 0xF0;
  auto& sounding = sounding_[static_cast<std::size_t>(lane)];
  // Only a three-byte note message is paired; a shorter one falls through and becomes a tick.
  if ((kind == 0x90 || kind == 0x80) && m.size() == 3) {
    const uint8_t channel = status & 0x0F;
    const int64_t key = soundingKey(channel, m[1]);
    int64_t& open = sounding[static_cast<std::size_t>(key)];
    // Any note-on or note-off ends the open note. A note-on of 60 at 1 s followed by another at 2
    // s ends the first at 2 s and opens a second.
    if (open >= 0) {
      notes_[static_cast<std::size_t>(open)].end = t;
      open = -1;
    }
    if (kind == 0x90 && m[2] > 0) {
      open = static_cast<int64_t>(notes_.size());
      notes_.push_back(NoteBar{lane, channel, m[1], m[2], t, std::nullopt});
    }
    return;
  }
  // Each accepted message that is not a note becomes a tick.
  ticks_.push_back(Tick{lane, t});
}

std::vector<nanoseconds> TakeLayout::BarLines(nanoseconds until) const {
  std::vector<nanoseconds> lines;
  // At 120 BPM with 4 beats, a bar is 60e9 / 120 * 4 = 2e9 ns, which is 2 s.
  const double barNs = 60e9 / bpm_ * static_cast<double>(beatsPerBar_);
  // Written as a negated comparison so that a NaN result also gives no lines; bars shorter than 1
  // ms give none either.
  if (!(barNs >= 1e6)) return lines;
  for (int64_t i = 0;; ++i) {
    const auto at = nanoseconds(static_cast<int64_t>(std::llround(barNs * static_cast<double>(i))));
    // Lines past until end the loop, and the list is capped at about 10001 lines.
    if (at > until || lines.size() > 10000) break;
    lines.push_back(at);
  }
  return lines;
}

void TakeFeed::TakeStarted(const model::Recording& take, std::chrono::steady_clock::time_point zero) {
  // Only the settings and names are read, before any event is stored.
  auto copy = std::make_shared<model::Recording>();
  // Only the settings and device list are copied, so the item does not hold onto the recorder's
  // events.
  copy->Take = take.Take;
  copy->Devices = take.Devices;
  {
    std::lock_guard lock(mu_);
    // Kept so that TakeEnded, which is given no times, can measure the length.
    zero_ = zero;
  }
  // The zero travels in at as time since the steady clock's epoch; Drain turns it back into a time
  // point.
  push(Item{Item::kStarted, 0, zero.time_since_epoch(), {}, std::move(copy), {}});
}

void TakeFeed::RecordingStarted() { push(Item{Item::kRecording, 0, nanoseconds(0), {}, nullptr, {}}); }

void TakeFeed::Stored(int64_t device, nanoseconds timestamp, const midi::Message& message) {
  push(Item{Item::kMessage, device, timestamp, message, nullptr, {}});
}

void TakeFeed::DeviceAdded(int64_t device, const std::string& name) {
  push(Item{Item::kAdded, device, nanoseconds(0), {}, nullptr, name});
}

void TakeFeed::TakeEnded() {
  Clock::time_point zero;
  {
    std::lock_guard lock(mu_);
    zero = zero_;
  }
  // Clamped so that a clock read before zero gives a length of 0, not a negative one.
  push(Item{Item::kEnded, 0, std::max(nanoseconds(0), Clock::now() - zero), {}, nullptr, {}});
}

void TakeFeed::push(Item item) {
  // The wake function is copied under the lock and run only after the lock is released.
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    // Clearing asleep_ means only the first item after Sleep wakes the reader; later items just
    // queue.
    if (asleep_) {
      asleep_ = false;
      wake = wake_;
    }
  }
  if (wake) wake();
}

std::vector<TakeFeed::Item> TakeFeed::Take() {
  std::vector<Item> out;
  std::lock_guard lock(mu_);
  // Swapping hands over the whole batch in order and leaves the queue empty.
  out.swap(items_);
  return out;
}

bool TakeFeed::Sleep() {
  std::lock_guard lock(mu_);
  // Checking and marking under one lock means an item pushed right after this call sees asleep_
  // and wakes the reader.
  asleep_ = items_.empty();
  return asleep_;
}

void TakeFeed::OnWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

std::shared_ptr<recorder::TakeObserver> FanOut(std::vector<std::shared_ptr<recorder::TakeObserver>> observers) {
  // Null observers are dropped, so the fan-out never has to check for them.
  std::erase(observers, nullptr);
  return std::make_shared<FanOutObserver>(std::move(observers));
}

TakeView::TakeView(std::shared_ptr<TakeFeed> feed, QWidget* parent) : QWidget(parent), feed_(std::move(feed)) {
  setObjectName(QStringLiteral("takeView"));
  setMinimumHeight(RowHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &TakeView::tick);
  // The wake may come from a MIDI thread while the view is being destroyed:
  // the guard is only read on the UI thread, where that happens.
  feed_->OnWake([view = QPointer<TakeView>(this)] {
    // Restarts the timer on the UI thread, and only if the view still exists and the timer is
    // idle.
    PostToUi([view] {
      if (view && !view->timer_.isActive()) view->timer_.start();
    });
  });
  // If items are already waiting, ticking starts at once. Otherwise Sleep has marked the feed, and
  // the next push wakes the view.
  if (!feed_->Sleep()) timer_.start();
}

// Clearing the wake stops the feed from posting for a view that is gone.
TakeView::~TakeView() { feed_->OnWake(nullptr); }

// Draining goes on while hidden so the feed never piles up; only the
// painting stops. A finished take is painted again only when something
// changes: a long take has many notes to draw. Between takes nothing moves,
// so the timer sleeps until the feed gets something.
void TakeView::tick() {
  const bool changed = Drain();
  if (isVisible() && (changed || running_)) refresh();
  // Stops only between takes with nothing queued; Sleep then arms the wake that restarts the
  // timer.
  if (!running_ && feed_->Sleep()) timer_.stop();
}

void TakeView::refresh() {
  update();
  if (ruler_) ruler_->update();
}

// Once SetRows has been called, the rows decide the count; before that there is one row per lane.
int TakeView::rowCount() const { return static_cast<int>(rows_ ? rows_->size() : layout_.Lanes().size()); }

// The device rows beside decide the height; the lanes fill it.
QSize TakeView::sizeHint() const { return {480, RowHeight}; }

void TakeView::SetRows(std::vector<std::string> names) {
  // The geometry changes only when the row count does, for instance on the first call.
  const bool more = !rows_ || rows_->size() != names.size();
  rows_ = std::move(names);
  if (more) updateGeometry();
  refresh();
}

// Each row takes the first unused lane of its name. Rows {"A","A"} over lanes {"A","B","A"} give
// {0,2}, and a row with no lane left gets -1.
std::vector<int64_t> TakeView::RowLanes() const {
  const auto& lanes = layout_.Lanes();
  std::vector<int64_t> shown;
  if (!rows_) {
    for (std::size_t i = 0; i < lanes.size(); ++i) shown.push_back(static_cast<int64_t>(i));
    return shown;
  }
  std::vector<bool> used(lanes.size(), false);
  for (const std::string& name : *rows_) {
    int64_t lane = -1;
    for (std::size_t j = 0; j < lanes.size(); ++j) {
      if (!used[j] && lanes[j] == name) {
        used[j] = true;
        lane = static_cast<int64_t>(j);
        break;
      }
    }
    shown.push_back(lane);
  }
  return shown;
}

// The inverse of RowLanes: lanes that no row shows stay at -1.
std::vector<int64_t> TakeView::laneRows() const {
  std::vector<int64_t> rows(layout_.Lanes().size(), -1);
  const std::vector<int64_t> lanes = RowLanes();
  for (std::size_t r = 0; r < lanes.size(); ++r) {
    if (lanes[r] >= 0) rows[static_cast<std::size_t>(lanes[r])] = static_cast<int64_t>(r);
  }
  return rows;
}

bool TakeView::Drain() {
  const std::size_t lanesBefore = layout_.Lanes().size();
  std::vector<TakeFeed::Item> items = feed_->Take();
  for (TakeFeed::Item& item : items) {
    switch (item.kind) {
      case TakeFeed::Item::kStarted:
        layout_.Begin(*item.take);
        running_ = true;
        recording_ = false;
        // Rebuilds the steady-clock zero from the nanoseconds TakeStarted packed into at.
        zero_ = Clock::time_point(std::chrono::duration_cast<Clock::duration>(item.at));
        length_ = nanoseconds(0);
        break;
      case TakeFeed::Item::kRecording:
        recording_ = true;
        break;
      case TakeFeed::Item::kMessage:
        layout_.Add(item.device, item.at, item.message);
        break;
      case TakeFeed::Item::kAdded:
        // Devices are added in order after the existing ones; a lane that is
        // already there is not added twice.
        if (item.device == static_cast<int64_t>(layout_.Lanes().size())) layout_.AddLane(item.name);
        break;
      case TakeFeed::Item::kEnded:
        running_ = false;
        recording_ = false;
        // The length is at least the latest event, even if the measured end came earlier.
        length_ = std::max(item.at, layout_.Extent());
        break;
    }
  }
  // The size hint only follows the lanes while no rows have been set.
  if (!rows_ && layout_.Lanes().size() != lanesBefore) updateGeometry();
  return !items.empty();
}

nanoseconds TakeView::Position() const {
  if (!running_) return length_;
  // The zero of a take with a count-in lies a moment ahead of its start.
  return std::max(nanoseconds(0), Clock::now() - zero_);
}

void TakeView::Show(const model::Recording& take) {
  Drain();  // what the feed still holds belongs to the take shown before
  const std::size_t lanesBefore = layout_.Lanes().size();
  layout_.Begin(take);
  // Track d is drawn on lane d; events of a track beyond the device lanes are dropped by Add's
  // range check.
  for (std::size_t d = 0; d < take.Tracks.size(); ++d) {
    for (const model::RecordedEvent& e : take.Tracks[d]) layout_.Add(static_cast<int64_t>(d), e.Timestamp, e.Message);
  }
  running_ = false;
  recording_ = false;
  length_ = layout_.Extent();
  if (!rows_ && layout_.Lanes().size() != lanesBefore) updateGeometry();
  refresh();
}

std::pair<nanoseconds, nanoseconds> TakeView::Span() const {
  if (running_) {
    const nanoseconds right = Position();
    // The right edge is at least 10 s, so the first 10 s stay put: at position 4 s the span is 0
    // to 10 s, and at 25 s it is 15 s to 25 s.
    return {std::max(nanoseconds(0), right - kWindow), std::max(right, nanoseconds(kWindow))};
  }
  // Zoomed to fit, with a little room after the end.
  const nanoseconds end = std::max(length_, layout_.Extent());
  // A 40 s take gives 0 to 42 s, and an empty take still spans 1 s.
  return {nanoseconds(0), std::max(end + end / 20, nanoseconds(std::chrono::seconds(1)))};
}

double TakeView::XOf(nanoseconds t) const {
  const auto [from, to] = Span();
  // The width is at least 1 so the division never divides by zero. Over 0 to 10 s at 500 px, each
  // pixel is 20 ms, and t = 3 s lands at x = 150.
  const double nsPerPx = static_cast<double>((to - from).count()) / std::max(1, width());
  return static_cast<double>((t - from).count()) / nsPerPx;
}

std::vector<QRectF> TakeView::NoteRects() const {
  std::vector<QRectF> rects;
  const std::vector<int64_t> rowOf = laneRows();
  constexpr double laneH = RowHeight;
  // A note still sounding ends where the playing is, never in the future.
  const nanoseconds openEnd = Position();
  for (const NoteBar& n : layout_.Notes()) {
    // An empty rectangle for a note in a hidden lane keeps the list index-aligned with Notes.
    const int64_t row = rowOf[static_cast<std::size_t>(n.lane)];
    if (row < 0) {
      rects.emplace_back();
      continue;
    }
    const nanoseconds end = std::max(n.start, n.end.value_or(openEnd));
    const int pitch = std::clamp<int>(n.pitch, kLowPitch, kHighPitch);
    // Pitch 21 sits 3 px above the row's bottom and pitch 108 sits 3 px below its top, with linear
    // steps between.
    const double y = static_cast<double>(row) * laneH + laneH - 3 -
                     (laneH - 6) * static_cast<double>(pitch - kLowPitch) / (kHighPitch - kLowPitch);
    const double x0 = XOf(n.start);
    // Bars are 3 px high and at least 2 px wide, so a very short note stays visible.
    rects.emplace_back(x0, y - 1.5, std::max(2.0, XOf(end) - x0), 3);
  }
  return rects;
}

void TakeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  const int rows = rowCount();
  const double width = std::max(1, this->width());
  constexpr double laneH = RowHeight;
  // Lanes level with their rows, alternately shaded as the rows are told apart.
  for (int i = 1; i < rows; i += 2) p.fillRect(QRectF(0, i * laneH, width, laneH), palette().alternateBase());
  // Rows are shaded even when there are no lanes; nothing else is drawn.
  if (layout_.Lanes().empty()) return;

  const auto [from, to] = Span();
  p.setPen(QPen(palette().color(QPalette::Mid), 1));
  for (nanoseconds bar : layout_.BarLines(to)) {
    if (bar < from) continue;
    const double x = XOf(bar);
    p.drawLine(QPointF(x, 0), QPointF(x, height()));
  }
  if (layout_.CountIn()) {
    // The count-in bar, shaded: nothing there is the take's music yet.
    const auto bars = layout_.BarLines(to);
    // The count-in ends at the second bar line; if the span holds only the first, the whole span
    // is shaded.
    const nanoseconds countInEnd = bars.size() > 1 ? bars[1] : to;
    QColor shade = palette().color(QPalette::Mid);
    shade.setAlpha(40);
    if (countInEnd > from) p.fillRect(QRectF(0, 0, XOf(countInEnd), height()), shade);
  }

  const QColor noteColor = palette().color(QPalette::Highlight);
  const std::vector<QRectF> rects = NoteRects();
  for (std::size_t i = 0; i < rects.size(); ++i) {
    // Skips notes of hidden lanes and notes entirely off either edge.
    if (rects[i].isEmpty() || rects[i].right() < 0 || rects[i].left() > width) continue;
    QColor c = noteColor;
    // Opacity runs from 0.25 up to 1.0 at velocity 127.
    c.setAlphaF(0.25 + 0.75 * layout_.Notes()[i].velocity / 127.0);
    p.fillRect(rects[i], c);
  }
  const std::vector<int64_t> rowOf = laneRows();
  p.setPen(QPen(palette().color(QPalette::Text), 1));
  for (const Tick& t : layout_.Ticks()) {
    const int64_t row = rowOf[static_cast<std::size_t>(t.lane)];
    if (row < 0 || t.at < from || t.at > to) continue;
    const double x = XOf(t.at);
    const double bottom = static_cast<double>(row + 1) * laneH;
    // A tick is a 5 px stroke just above its row's bottom edge.
    p.drawLine(QPointF(x, bottom - 6), QPointF(x, bottom - 1));
  }
  // The red position line is drawn only while a take runs.
  if (running_) {
    p.setPen(QPen(QColor(220, 30, 30), 1));
    const double x = XOf(Position());
    p.drawLine(QPointF(x, 0), QPointF(x, height()));
  }
}

Ruler::Ruler(TakeView* view, QWidget* parent) : QWidget(parent), view_(view) {
  setObjectName(QStringLiteral("ruler"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Registering with the view makes each of the view's refreshes repaint the ruler as well.
  view->SetRuler(this);
}

QSize Ruler::sizeHint() const { return {480, fontMetrics().height() + 8}; }

double Ruler::toRuler(double viewX) const {
  // Shifts by the offset between the two widgets within the window, so a mark sits above the same
  // time in the view.
  return viewX + view_->mapTo(window(), QPoint(0, 0)).x() - mapTo(window(), QPoint(0, 0)).x();
}

std::vector<Ruler::Mark> Ruler::Marks() const {
  std::vector<Mark> marks;
  if (!view_ || view_->Layout().Lanes().empty()) return marks;
  const TakeLayout& layout = view_->Layout();
  const auto [from, to] = view_->Span();
  const std::vector<nanoseconds> bars = layout.BarLines(to);
  for (std::size_t k = 0; k < bars.size(); ++k) {
    if (bars[k] < from) continue;
    // Numbered as in the file, whose first bar is the count-in.
    const QString text = layout.CountIn() && k == 0 ? translated("Count-in") : QString::number(k + 1);
    marks.push_back({toRuler(view_->XOf(bars[k])), text});
  }
  return marks;
}

double Ruler::PositionX() const { return view_ ? toRuler(view_->XOf(view_->Position())) : 0; }

void Ruler::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  if (!view_ || view_->Layout().Lanes().empty()) return;
  const double left = toRuler(0);
  const double right = toRuler(view_->width());
  // Clipped to the view's horizontal extent, so labels never run past the lanes.
  p.setClipRect(QRectF(left, 0, right - left, height()));
  p.setPen(palette().color(QPalette::WindowText));
  for (const Mark& m : Marks()) {
    p.drawLine(QPointF(m.x, height() / 2.0), QPointF(m.x, height()));
    p.drawText(QRectF(m.x + 3, 0, 400, height()), Qt::AlignLeft | Qt::AlignVCenter, m.text);
  }
  // The playing position: a marker over the line in the lanes.
  const double x = PositionX();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(220, 30, 30));
  const QPointF tip(x, height());
  // A downward triangle, 10 px wide and 8 px tall, with its tip on the ruler's bottom edge.
  p.drawPolygon(QPolygonF({tip, QPointF(x - 5, height() - 8.0), QPointF(x + 5, height() - 8.0)}));
}

}  // namespace veltro::ui
