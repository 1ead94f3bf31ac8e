#include "ui/take_view.hpp"

#include <QPainter>
#include <QPointer>
#include <QPaintEvent>
#include <algorithm>
#include <cmath>

#include "ui/ui_thread.hpp"

namespace veltro::ui {
namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// A lane's pitches map onto this range; notes outside it sit on its edges.
constexpr int kLowPitch = 21;   // A0
constexpr int kHighPitch = 108;  // C8
constexpr int kLaneHeight = 48;
constexpr int kLaneGap = 4;
constexpr int kRefreshMs = 33;

int64_t soundingKey(uint8_t channel, uint8_t pitch) { return int64_t{channel} * 128 + pitch; }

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

void TakeLayout::Begin(const model::Recording& take) {
  *this = TakeLayout();
  if (take.Take.BPM > 0 && std::isfinite(take.Take.BPM)) bpm_ = take.Take.BPM;
  if (take.Take.TimeSigNum > 0) beatsPerBar_ = take.Take.TimeSigNum;
  for (const auto& d : take.Devices) AddLane(d.Name);
}

void TakeLayout::AddLane(std::string name) {
  lanes_.push_back(std::move(name));
  sounding_.emplace_back(16 * 128, -1);
}

void TakeLayout::Add(int64_t lane, nanoseconds t, const midi::Message& m) {
  if (lane < 0 || static_cast<std::size_t>(lane) >= lanes_.size() || m.empty()) return;
  extent_ = std::max(extent_, t);
  const uint8_t status = m[0];
  const uint8_t kind = status & 0xF0;
  auto& sounding = sounding_[static_cast<std::size_t>(lane)];
  if ((kind == 0x90 || kind == 0x80) && m.size() == 3) {
    const uint8_t channel = status & 0x0F;
    const int64_t key = soundingKey(channel, m[1]);
    int64_t& open = sounding[static_cast<std::size_t>(key)];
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
  ticks_.push_back(Tick{lane, t});
}

std::vector<nanoseconds> TakeLayout::BarLines(nanoseconds until) const {
  std::vector<nanoseconds> lines;
  const double barNs = 60e9 / bpm_ * static_cast<double>(beatsPerBar_);
  if (!(barNs >= 1e6)) return lines;
  for (int64_t i = 0;; ++i) {
    const auto at = nanoseconds(static_cast<int64_t>(std::llround(barNs * static_cast<double>(i))));
    if (at > until || lines.size() > 10000) break;
    lines.push_back(at);
  }
  return lines;
}

void TakeFeed::TakeStarted(const model::Recording& take, std::chrono::steady_clock::time_point zero) {
  // Only the settings and names are read, before any event is stored.
  auto copy = std::make_shared<model::Recording>();
  copy->Take = take.Take;
  copy->Devices = take.Devices;
  {
    std::lock_guard lock(mu_);
    zero_ = zero;
  }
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
  push(Item{Item::kEnded, 0, std::max(nanoseconds(0), Clock::now() - zero), {}, nullptr, {}});
}

void TakeFeed::push(Item item) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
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
  out.swap(items_);
  return out;
}

bool TakeFeed::Sleep() {
  std::lock_guard lock(mu_);
  asleep_ = items_.empty();
  return asleep_;
}

void TakeFeed::OnWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

std::shared_ptr<recorder::TakeObserver> FanOut(std::vector<std::shared_ptr<recorder::TakeObserver>> observers) {
  std::erase(observers, nullptr);
  return std::make_shared<FanOutObserver>(std::move(observers));
}

TakeView::TakeView(std::shared_ptr<TakeFeed> feed, QWidget* parent) : QWidget(parent), feed_(std::move(feed)) {
  setObjectName(QStringLiteral("takeView"));
  setMinimumHeight(kLaneHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &TakeView::tick);
  // The wake may come from a MIDI thread while the view is being destroyed:
  // the guard is only read on the UI thread, where that happens.
  feed_->OnWake([view = QPointer<TakeView>(this)] {
    PostToUi([view] {
      if (view && !view->timer_.isActive()) view->timer_.start();
    });
  });
  if (!feed_->Sleep()) timer_.start();
}

TakeView::~TakeView() { feed_->OnWake(nullptr); }

// Draining goes on while hidden so the feed never piles up; only the
// painting stops. A finished take is painted again only when something
// changes: a long take has many notes to draw. Between takes nothing moves,
// so the timer sleeps until the feed gets something.
void TakeView::tick() {
  const bool changed = Drain();
  if (isVisible() && (changed || recording_)) update();
  if (!recording_ && feed_->Sleep()) timer_.stop();
}

QSize TakeView::sizeHint() const {
  const int lanes = std::max<int>(1, static_cast<int>(layout_.Lanes().size()));
  return {480, lanes * (kLaneHeight + kLaneGap)};
}

bool TakeView::Drain() {
  const std::size_t lanesBefore = layout_.Lanes().size();
  std::vector<TakeFeed::Item> items = feed_->Take();
  for (TakeFeed::Item& item : items) {
    switch (item.kind) {
      case TakeFeed::Item::kStarted:
        layout_.Begin(*item.take);
        recording_ = false;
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
        recording_ = false;
        length_ = std::max(item.at, layout_.Extent());
        break;
    }
  }
  if (layout_.Lanes().size() != lanesBefore) updateGeometry();
  return !items.empty();
}

nanoseconds TakeView::Position() const {
  if (!recording_) return length_;
  // The zero of a take with a count-in lies a moment ahead of its start.
  return std::max(nanoseconds(0), Clock::now() - zero_);
}

void TakeView::Show(const model::Recording& take) {
  Drain();  // what the feed still holds belongs to the take shown before
  const std::size_t lanesBefore = layout_.Lanes().size();
  layout_.Begin(take);
  for (std::size_t d = 0; d < take.Tracks.size(); ++d) {
    for (const model::RecordedEvent& e : take.Tracks[d]) layout_.Add(static_cast<int64_t>(d), e.Timestamp, e.Message);
  }
  recording_ = false;
  length_ = layout_.Extent();
  if (layout_.Lanes().size() != lanesBefore) updateGeometry();
  update();
}

std::pair<nanoseconds, nanoseconds> TakeView::Span() const {
  if (recording_) {
    const nanoseconds right = Position();
    return {std::max(nanoseconds(0), right - kWindow), std::max(right, nanoseconds(kWindow))};
  }
  // Zoomed to fit, with a little room after the end.
  const nanoseconds end = std::max(length_, layout_.Extent());
  return {nanoseconds(0), std::max(end + end / 20, nanoseconds(std::chrono::seconds(1)))};
}

double TakeView::XOf(nanoseconds t) const {
  const auto [from, to] = Span();
  const double nsPerPx = static_cast<double>((to - from).count()) / std::max(1, width());
  return static_cast<double>((t - from).count()) / nsPerPx;
}

std::vector<QRectF> TakeView::NoteRects() const {
  std::vector<QRectF> rects;
  const int laneCount = std::max<int>(1, static_cast<int>(layout_.Lanes().size()));
  const double laneH = std::max(8.0, static_cast<double>(height()) / laneCount);
  // A note still sounding ends where the playing is, never in the future.
  const nanoseconds openEnd = Position();
  for (const NoteBar& n : layout_.Notes()) {
    const nanoseconds end = std::max(n.start, n.end.value_or(openEnd));
    const int pitch = std::clamp<int>(n.pitch, kLowPitch, kHighPitch);
    const double y = static_cast<double>(n.lane) * laneH + laneH - 2 -
                     (laneH - 4) * static_cast<double>(pitch - kLowPitch) / (kHighPitch - kLowPitch);
    const double x0 = XOf(n.start);
    rects.emplace_back(x0, y - 1.5, std::max(2.0, XOf(end) - x0), 3);
  }
  return rects;
}

void TakeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  const auto& lanes = layout_.Lanes();
  if (lanes.empty()) return;

  const auto [from, to] = Span();
  const double width = std::max(1, this->width());
  const double nsPerPx = static_cast<double>((to - from).count()) / width;
  auto xOf = [&](nanoseconds t) { return static_cast<double>((t - from).count()) / nsPerPx; };
  const int laneCount = static_cast<int>(lanes.size());
  const double laneH = std::max(8.0, static_cast<double>(height()) / laneCount);
  auto laneTop = [&](int64_t lane) { return static_cast<double>(lane) * laneH; };

  // Lanes, alternately shaded so they can be told apart, and their names.
  for (int i = 0; i < laneCount; ++i) {
    if (i % 2) p.fillRect(QRectF(0, laneTop(i), width, laneH), palette().alternateBase());
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(QRectF(4, laneTop(i) + 2, width - 8, laneH - 4), Qt::AlignLeft | Qt::AlignTop,
               fontMetrics().elidedText(QString::fromStdString(lanes[static_cast<std::size_t>(i)]), Qt::ElideMiddle,
                                        static_cast<int>(width / 2)));
  }

  p.setPen(QPen(palette().color(QPalette::Mid), 1));
  for (nanoseconds bar : layout_.BarLines(to)) {
    if (bar < from) continue;
    const double x = xOf(bar);
    p.drawLine(QPointF(x, 0), QPointF(x, height()));
  }

  const QColor noteColor = palette().color(QPalette::Highlight);
  const std::vector<QRectF> rects = NoteRects();
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (rects[i].right() < 0 || rects[i].left() > width) continue;
    QColor c = noteColor;
    c.setAlphaF(0.25 + 0.75 * layout_.Notes()[i].velocity / 127.0);
    p.fillRect(rects[i], c);
  }
  p.setPen(QPen(palette().color(QPalette::Text), 1));
  for (const Tick& t : layout_.Ticks()) {
    if (t.at < from || t.at > to) continue;
    const double x = xOf(t.at);
    p.drawLine(QPointF(x, laneTop(t.lane) + laneH - 6), QPointF(x, laneTop(t.lane) + laneH - 1));
  }
  if (recording_) {
    p.setPen(QPen(QColor(220, 30, 30), 1));
    const double x = xOf(Position());
    p.drawLine(QPointF(x, 0), QPointF(x, height()));
  }
}


}  // namespace veltro::ui
