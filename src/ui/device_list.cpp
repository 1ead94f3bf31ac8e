/*
 * Builds and updates the rows of MIDI input devices: a check box, an activity indicator, an elided
 * name and a message count per row. Calls from other threads take mu_ only briefly, record the
 * current rows epoch, and post an apply step to the UI thread through PostToUi with a weak
 * pointer, so a step posted after the list is destroyed is dropped. Each apply step looks its row
 * up again through rowLocked, so a step meant for a row set that SetDevices has since replaced is
 * ignored. Flashes coalesce through flashQueued and pendingCount, and each row's single-shot timer
 * returns the indicator to idle only for the latest flash.
 */
#include "ui/device_list.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/text.hpp"
#include "ui/ui_thread.hpp"

namespace veltro::ui {

// The fixed square size makes the ellipse drawn in paintEvent a circle.
Indicator::Indicator(QWidget* parent) : QWidget(parent) { setFixedSize(IndicatorSize, IndicatorSize); }

void Indicator::SetColor(const QColor& color) {
  // A repeated colour skips the repaint; during a busy take, flashes set IndicatorLit over and
  // over.
  if (color == color_) return;
  color_ = color;
  update();
}

void Indicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(rect());
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  // The Ignored horizontal policy lets the layout give the label less than its text's width;
  // paintEvent elides whatever does not fit.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Returns the full text when it fits in the contents width; otherwise the middle is replaced by an
// ellipsis.
QString ElidedLabel::Shown() const { return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width()); }

QSize ElidedLabel::minimumSizeHint() const {
  // Room for a few characters around the ellipsis; the rest is elided.
  return {fontMetrics().horizontalAdvance(QStringLiteral("MMMM\u2026MMMM")), QLabel::minimumSizeHint().height()};
}

// The label draws its elided text itself instead of using QLabel's own drawing, so text() keeps
// the full name.
void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(contentsRect(), static_cast<int>(alignment()), Shown());
}

// Fixed horizontally: the width always comes from sizeHint, so a growing count never shifts the
// name.
CountLabel::CountLabel(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred); }

void CountLabel::SetCount(int64_t count) {
  if (count == count_) return;
  count_ = count;
  update();
}

QSize CountLabel::sizeHint() const {
  // Room for a busy take's count without the row's layout moving.
  return {fontMetrics().horizontalAdvance(QStringLiteral("0000000")), fontMetrics().height()};
}

void CountLabel::paintEvent(QPaintEvent*) {
  // The default count of -1 leaves a new row's count blank until the first count arrives.
  if (count_ < 0) return;
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::PlaceholderText));
  // The number is formatted in the default locale, with its group separators.
  painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, QLocale().toString(static_cast<qlonglong>(count_)));
}

// Every widget pointer is a QPointer because Qt may delete the widgets with their box or window; a
// deleted widget then reads as null.
struct DeviceList::deviceRow {
  QPointer<QCheckBox> choice;
  QPointer<Indicator> led;
  QPointer<QLabel> name;
  QPointer<CountLabel> count;
  int64_t pendingCount = -1;  // the latest count handed over, under mu_
  QPointer<QWidget> box;
  QString label;  // the port's name, shown again when the device is back
  // Restarted by every flash; lives on the UI thread, so its expiry runs
  // there in turn with the queued flashes.
  std::unique_ptr<QTimer> timer;
  // Set by markGoneLocked and cleared by applyBack; while set, flashes are dropped.
  bool gone = false;
  // Set when FlashDevice posts an applyFlash and cleared when that applyFlash runs, so at most one
  // flash per row is in the queue.
  bool flashQueued = false;
  // Bumped by every flash and every cancel; the expiry applies only when the
  // flash that armed the timer is still the latest.
  uint64_t gen = 0;
  // The gen value taken by the latest applyFlash that started the timer.
  uint64_t armedGen = 0;
};

// The container has no parent; it belongs to the list until it is placed in a window.
DeviceList::DeviceList() : container_(new QWidget) {
  auto* layout = new QVBoxLayout(container_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setAlignment(Qt::AlignTop);
}

// Timers are stopped and rows freed before the container is deleted. delete on a null QPointer,
// meaning a window already deleted the container, does nothing.
DeviceList::~DeviceList() {
  std::lock_guard lock(mu_);
  stopAllTimersLocked();
  rows_.clear();
  delete container_.data();
}

// The constructor is private and posted tasks use weak_from_this, so every list must be owned by a
// shared_ptr made here.
std::shared_ptr<DeviceList> NewDeviceList() { return std::shared_ptr<DeviceList>(new DeviceList); }

QWidget* DeviceList::Widget() const { return container_.data(); }

std::unique_ptr<DeviceList::deviceRow> DeviceList::newDeviceRow(const std::string& name, bool ticked) {
  auto row = std::make_unique<deviceRow>();
  row->box = new QWidget(container_);
  row->box->setFixedHeight(RowHeight);
  auto* layout = new QHBoxLayout(row->box);
  layout->setContentsMargins(4, 0, 4, 0);
  row->choice = new QCheckBox(row->box);
  row->choice->setChecked(ticked);
  // The check box reads choosable_, so a row added during a take starts disabled like the rest.
  row->choice->setEnabled(choosable_);
  row->choice->setToolTip(translated("Record this device"));
  row->choice->setAccessibleName(qs(name));
  // Queued: the handler may rebuild the rows, this box included.
  QObject::connect(row->choice, &QCheckBox::toggled, row->choice, [this, name](bool on) {
    PostToUi([weak = weak_from_this(), name, on] {
      auto self = weak.lock();
      if (!self) return;
      // The callback is copied under mu_ and called after the lock is released, so onChosen may
      // call back into the list, for example SetDevices, without locking the non-recursive mutex
      // twice.
      std::function<void(const std::string&, bool)> onChosen;
      {
        std::lock_guard lock(self->mu_);
        onChosen = self->onChosen_;
      }
      if (onChosen) onChosen(name, on);
    });
  });
  row->led = new Indicator(row->box);
  row->led->SetColor(IndicatorIdle);
  // Port names are shown as they are, never as markup.
  row->name = new ElidedLabel(row->box);
  row->label = qs(name);
  row->name->setText(row->label);
  // The tooltip carries the full name, because the label itself may show it elided.
  row->name->setToolTip(WrappedTooltip(row->name->text()));
  row->name->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  row->count = new CountLabel(row->box);
  row->count->setToolTip(translated("Messages recorded in this take"));
  layout->addWidget(row->choice, 0, Qt::AlignVCenter);
  layout->addWidget(row->led, 0, Qt::AlignVCenter);
  layout->addWidget(row->name, 1);
  layout->addWidget(row->count, 0);

  // The timer has no Qt parent and is owned by the row. The connection's context is the timer, so
  // the raw row pointer in the lambda is never used after the row and its timer are freed.
  row->timer = std::make_unique<QTimer>();
  row->timer->setSingleShot(true);
  row->timer->setTimerType(Qt::PreciseTimer);
  row->timer->setInterval(FlashDuration);
  deviceRow* raw = row.get();
  QObject::connect(row->timer.get(), &QTimer::timeout, row->timer.get(), [this, raw] { expire(raw); });
  return row;
}

// Only active timers have an expiry pending; bumping gen also makes any expiry that slips through
// ignore the row.
void DeviceList::stopAllTimersLocked() {
  for (auto& row : rows_) {
    if (row->timer->isActive()) {
      row->timer->stop();
      ++row->gen;
    }
  }
}

// The epoch check discards stale indices. For example, FlashDevice(2) posted under epoch 5,
// followed by SetDevices (epoch 6), gets nullptr in applyFlash.
DeviceList::deviceRow* DeviceList::rowLocked(uint64_t rowsEpoch, int64_t index) const {
  if (rowsEpoch != rowsEpoch_ || index < 0 || index >= static_cast<int64_t>(rows_.size())) {
    return nullptr;
  }
  return rows_[static_cast<size_t>(index)].get();
}

void DeviceList::SetDevices(const std::vector<std::string>& names, const std::vector<bool>& ticked,
                            const std::vector<bool>& gone) {
  std::lock_guard lock(mu_);
  stopAllTimersLocked();
  // Row boxes are children of container_ and would stay in its layout if they were not deleted
  // here.
  for (auto& row : rows_) delete row->box.data();
  rows_.clear();
  // The epoch rises even when the container is gone, so changes posted before this call are still
  // dropped.
  ++rowsEpoch_;
  if (container_.isNull()) return;
  auto* layout = static_cast<QVBoxLayout*>(container_->layout());
  for (size_t i = 0; i < names.size(); ++i) {
    // A short ticked list ticks the rest: three names with ticked {false} give rows 0 unticked and
    // rows 1 and 2 ticked.
    rows_.push_back(newDeviceRow(names[i], i >= ticked.size() || ticked[i]));
    if (i < gone.size() && gone[i]) markGoneLocked(*rows_.back());
    layout->addWidget(rows_.back()->box);
    // Shown now, not from the event loop: the window fits itself to the rows
    // at once, and a layout counts only shown widgets.
    rows_.back()->box->show();
  }
  container_->updateGeometry();
  // rowsChanged is posted rather than called, because it runs onRowsChanged_ without the lock
  // while this function holds mu_.
  PostToUi([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->rowsChanged();
  });
}

void DeviceList::rowsChanged() {
  std::function<void(const std::vector<std::string>&)> changed;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    changed = onRowsChanged_;
    // label is the plain port name, without the disconnected suffix.
    for (const auto& row : rows_) names.push_back(row->label.toStdString());
  }
  if (changed) changed(names);
}

void DeviceList::SetOnRowsChanged(std::function<void(const std::vector<std::string>& names)> changed) {
  std::lock_guard lock(mu_);
  onRowsChanged_ = std::move(changed);
}

int64_t DeviceList::CountOf(int64_t index) const {
  std::lock_guard lock(mu_);
  // The epoch is not checked; a deleted count widget, like a blank count, gives -1.
  if (index < 0 || index >= static_cast<int64_t>(rows_.size()) || !rows_[static_cast<size_t>(index)]->count) return -1;
  return rows_[static_cast<size_t>(index)]->count->Count();
}

// Example: FlashDevice(1, 10), (1, 11) and (1, 12) before the UI thread runs post one applyFlash,
// which shows 12.
void DeviceList::FlashDevice(int64_t index, int64_t count) {
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    deviceRow* row = rowLocked(rowsEpoch_, index);
    if (row == nullptr || row->gone) return;
    // A negative count keeps the count handed over earlier.
    if (count >= 0) row->pendingCount = count;
    // A flash already queued for this row will light it and show the latest
    // count; one post is enough.
    if (row->flashQueued) return;
    row->flashQueued = true;
    epoch = rowsEpoch_;
  }
  PostToUi([weak = weak_from_this(), epoch, index] {
    if (auto self = weak.lock()) self->applyFlash(epoch, index);
  });
}

void DeviceList::applyFlash(uint64_t rowsEpoch, int64_t index) {
  std::lock_guard lock(mu_);
  deviceRow* row = rowLocked(rowsEpoch, index);
  if (row == nullptr) return;
  // flashQueued is cleared before the gone check, so the row can queue flashes again after a
  // MarkBack.
  row->flashQueued = false;
  if (row->gone) return;
  if (row->count && row->pendingCount >= 0) row->count->SetCount(row->pendingCount);
  // Restarting an active single-shot timer gives a full FlashDuration again, so a steady stream
  // keeps the row lit until FlashDuration after its last flash.
  row->armedGen = ++row->gen;
  if (row->led) row->led->SetColor(IndicatorLit);
  row->timer->start();
}

// Runs on the UI thread from the row's own timer. A gone row or a newer gen leaves the colour as
// it is.
void DeviceList::expire(deviceRow* row) {
  std::lock_guard lock(mu_);
  if (row->gone || row->armedGen != row->gen) return;
  if (row->led) row->led->SetColor(IndicatorIdle);
}

// The index is checked here so an index outside the rows posts nothing; the apply step checks it
// again along with the epoch.
void DeviceList::MarkDisconnected(int64_t index) {
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    if (rowLocked(rowsEpoch_, index) == nullptr) return;
    epoch = rowsEpoch_;
  }
  PostToUi([weak = weak_from_this(), epoch, index] {
    if (auto self = weak.lock()) self->applyDisconnect(epoch, index);
  });
}

void DeviceList::applyDisconnect(uint64_t rowsEpoch, int64_t index) {
  std::lock_guard lock(mu_);
  deviceRow* row = rowLocked(rowsEpoch, index);
  // A row already gone is left alone, so the suffix is never added twice.
  if (row == nullptr || row->gone) return;
  markGoneLocked(*row);
}

void DeviceList::markGoneLocked(deviceRow& row) {
  row.gone = true;
  // Stopping the timer and bumping gen make sure no pending return to idle replaces the gone
  // colour.
  row.timer->stop();
  ++row.gen;
  if (row.led) row.led->SetColor(IndicatorGone);
  if (QLabel* name = row.name) {
    // Bold, underline and fixed pitch are cleared along with setting italic; applyBack restores
    // only the italic setting.
    QFont font = name->font();
    font.setItalic(true);
    font.setBold(false);
    font.setUnderline(false);
    font.setFixedPitch(false);
    name->setFont(font);
    // The suffix is built from label, not from the shown text, so "keys" becomes "keys
    // (disconnected)" however often the row is marked.
    name->setText(row.label + " (" + translated("disconnected") + ")");
    name->setEnabled(false);  // dimmed
    name->setToolTip(WrappedTooltip(name->text()));
  }
}

void DeviceList::MarkBack(int64_t index) {
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    if (rowLocked(rowsEpoch_, index) == nullptr) return;
    epoch = rowsEpoch_;
  }
  PostToUi([weak = weak_from_this(), epoch, index] {
    if (auto self = weak.lock()) self->applyBack(epoch, index);
  });
}

void DeviceList::applyBack(uint64_t rowsEpoch, int64_t index) {
  std::lock_guard lock(mu_);
  deviceRow* row = rowLocked(rowsEpoch, index);
  if (row == nullptr || !row->gone) return;
  row->gone = false;
  // A row marked back shows idle rather than lit, because flashes that came in while it was gone
  // were dropped.
  if (row->led) row->led->SetColor(IndicatorIdle);
  if (row->name) {
    QFont font = row->name->font();
    font.setItalic(false);
    row->name->setFont(font);
    row->name->setEnabled(true);
    row->name->setText(row->label);
    row->name->setToolTip(WrappedTooltip(row->label));
  }
}

void DeviceList::AddDevice(int64_t index, const std::string& name) {
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    epoch = rowsEpoch_;
  }
  // The row is checked for on the UI thread: an add queued just before it
  // would make this index the next one.
  PostToUi([weak = weak_from_this(), epoch, index, name] {
    if (auto self = weak.lock()) self->applyAdd(epoch, index, name);
  });
}

void DeviceList::applyAdd(uint64_t rowsEpoch, int64_t index, const std::string& name) {
  std::lock_guard lock(mu_);
  // Only the next index is appended. With 3 rows, index 3 adds a row; index 2 (already shown) or 5
  // (a gap) does nothing.
  if (rowsEpoch != rowsEpoch_ || index != static_cast<int64_t>(rows_.size()) || container_.isNull()) return;
  rows_.push_back(newDeviceRow(name, true));
  static_cast<QVBoxLayout*>(container_->layout())->addWidget(rows_.back()->box);
  rows_.back()->box->show();
  container_->updateGeometry();
  // Posted for the same reason as in SetDevices: the lock is held here.
  PostToUi([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->rowsChanged();
  });
}

// Existing rows change now; rows made later read choosable_.
void DeviceList::SetChoosable(bool choosable) {
  std::lock_guard lock(mu_);
  choosable_ = choosable;
  for (auto& row : rows_) {
    if (row->choice) row->choice->setEnabled(choosable);
  }
}

void DeviceList::SetOnChosen(std::function<void(const std::string& name, bool ticked)> onChosen) {
  std::lock_guard lock(mu_);
  onChosen_ = std::move(onChosen);
}

std::vector<bool> DeviceList::Ticked() const {
  std::lock_guard lock(mu_);
  std::vector<bool> ticked;
  // A deleted check box counts as unticked.
  for (const auto& row : rows_) ticked.push_back(row->choice && row->choice->isChecked());
  return ticked;
}

QCheckBox* DeviceList::Choice(int64_t index) const {
  std::lock_guard lock(mu_);
  if (index < 0 || index >= static_cast<int64_t>(rows_.size())) return nullptr;
  return rows_[static_cast<size_t>(index)]->choice;
}

// Reads the layout's widgets rather than rows_, so it reports what is actually on screen.
std::vector<DeviceRowView> DeviceList::Rows() const {
  std::lock_guard lock(mu_);
  std::vector<DeviceRowView> views;
  if (container_.isNull()) return views;
  QLayout* layout = container_->layout();
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* box = layout->itemAt(i)->widget();
    // Items without a layout of their own are not row boxes and are skipped.
    if (box == nullptr || box->layout() == nullptr) continue;
    // By type: the widgets have no Q_OBJECT for findChild to tell apart.
    Indicator* led = nullptr;
    QLabel* name = nullptr;
    for (int k = 0; k < box->layout()->count(); ++k) {
      QWidget* w = box->layout()->itemAt(k)->widget();
      if (auto* l = dynamic_cast<Indicator*>(w)) led = l;
      // CountLabel derives from QWidget rather than QLabel, so the row's only QLabel is its name.
      if (auto* n = dynamic_cast<QLabel*>(w)) name = n;
    }
    if (led == nullptr || name == nullptr) continue;
    views.push_back({name->text().toStdString(), led->Color(), name->font().italic()});
  }
  return views;
}

}  // namespace veltro::ui
