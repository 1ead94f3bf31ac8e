/*
 * Tests DeviceList through its public calls. SetDevices rebuilds the rows at once, while
 * FlashDevice, MarkDisconnected, MarkBack and AddDevice only queue changes, which RunPosted then
 * applies. Rows gives a comparable snapshot of each row's text, fill colour and italic flag.
 * WaitUntil polls for a row to return to idle, and QElapsedTimer bounds how soon that may happen.
 * Further tests cover the indicator's painting, calls from other threads, and how the list and its
 * widget outlive each other.
 */
#include "ui/device_list.hpp"

#include <chrono>
#include <ostream>
#include <thread>

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPixmap>

#include <gtest/gtest.h>

#include "ui/ui_test_env.hpp"

namespace veltro::ui {

// Lets gtest print a DeviceRowView in failure messages as its text, rgba fill and italic mark. It
// sits in the type's own namespace so that argument-dependent lookup finds it.
void PrintTo(const DeviceRowView& row, std::ostream* os) {
  *os << "{\"" << row.Text << "\", rgba(" << row.Fill.red() << "," << row.Fill.green() << "," << row.Fill.blue() << ","
      << row.Fill.alpha() << ")" << (row.Italic ? ", italic}" : "}");
}

namespace {

using namespace std::chrono_literals;
using testing::RunPosted;
using testing::WaitUntil;
using Rows = std::vector<DeviceRowView>;

// The three helpers build the expected rows for each state; only a gone row is italic.
DeviceRowView idle(std::string text) { return {std::move(text), IndicatorIdle, false}; }
DeviceRowView lit(std::string text) { return {std::move(text), IndicatorLit, false}; }
DeviceRowView gone(std::string text) { return {std::move(text), IndicatorGone, true}; }

class DeviceListTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh, empty list held by shared_ptr, the way NewDeviceList returns
  // it.
  std::shared_ptr<DeviceList> list = NewDeviceList();

  // at() throws for a row that no longer exists, so a missing row fails the test instead of
  // reading past the end.
  QColor fill(size_t row) const { return list->Rows().at(row).Fill; }
};

TEST_F(DeviceListTest, RowsFollowTheLastNameListInOrderAndEqualNamesGiveTwoRows) {
  // Before any SetDevices call, the list has no rows.
  EXPECT_EQ(list->Rows(), Rows{});
  list->SetDevices({"Keys", "Pads", "Keys"});
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), idle("Pads"), idle("Keys")}));
  list->SetDevices({"Drums"});
  EXPECT_EQ(list->Rows(), (Rows{idle("Drums")}));
  list->SetDevices({});
  EXPECT_EQ(list->Rows(), Rows{});
  // Clearing the rows also empties the layout, so old row widgets are not left behind.
  EXPECT_EQ(list->Widget()->layout()->count(), 0);
}

TEST_F(DeviceListTest, PortNamesAreShownLiterallyNotAsMarkup) {
  // The tags and ampersand here would be rendered or eaten by a rich-text label.
  list->SetDevices({"<b>Keys</b> & Co"});
  EXPECT_EQ(list->Rows(), (Rows{idle("<b>Keys</b> & Co")}));
  auto labels = list->Widget()->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  // Qt::PlainText is what keeps the name shown exactly as typed.
  EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
}

TEST_F(DeviceListTest, FlashLightsOnlyItsRowAndReturnsToIdleNoSoonerThanTheFlashTime) {
  list->SetDevices({"Keys", "Pads"});
  QElapsedTimer sinceFlash;
  sinceFlash.start();
  list->FlashDevice(1);
  // Even on the UI thread, FlashDevice only queues; nothing changes until RunPosted.
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), idle("Pads")})) << "the call only queues";
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), lit("Pads")}));

  // The test stops here if the row never goes back to idle within WaitUntil's limit.
  ASSERT_TRUE(WaitUntil([&] { return fill(1) == IndicatorIdle; }));
  // The row must stay lit for at least the whole flash time measured from the call.
  EXPECT_GE(sinceFlash.elapsed(), FlashDuration.count());
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), idle("Pads")}));
}

TEST_F(DeviceListTest, AFlashWhileLitRestartsTheFlashTime) {
  list->SetDevices({"Keys"});
  list->FlashDevice(0);
  RunPosted();
  // A predicate that never holds turns WaitUntil into a plain 100 ms wait, partway into the first
  // flash.
  WaitUntil([] { return false; }, 100ms);
  // On a very slow run the first flash may have ended already; the bound
  // below holds either way.
  QElapsedTimer sinceSecond;
  sinceSecond.start();
  list->FlashDevice(0);
  RunPosted();
  EXPECT_EQ(fill(0), IndicatorLit);
  ASSERT_TRUE(WaitUntil([&] { return fill(0) == IndicatorIdle; }));
  // Had the first flash's timer kept running, idle would come about 100 ms early and this bound
  // would fail.
  EXPECT_GE(sinceSecond.elapsed(), FlashDuration.count());
}

TEST_F(DeviceListTest, DisconnectedRowIsDimmedItalicSuffixedAndIgnoresFlashes) {
  list->SetDevices({"Keys", "Pads"});
  list->FlashDevice(0);
  RunPosted();
  // The row is lit when it is marked, so the mark must also end its pending flash.
  list->MarkDisconnected(0);
  RunPosted();
  const Rows expected{gone("Keys (disconnected)"), idle("Pads")};
  EXPECT_EQ(list->Rows(), expected);

  // The pending return to idle was cancelled with the mark.
  WaitUntil([] { return false; }, 3 * FlashDuration);
  EXPECT_EQ(list->Rows(), expected);

  // The flash and the mark are queued together. The row must end gone, with no later return to
  // idle from that flash.
  list->FlashDevice(0);
  list->MarkDisconnected(0);
  RunPosted();
  WaitUntil([] { return false; }, 2 * FlashDuration);
  EXPECT_EQ(list->Rows(), expected);
}

TEST_F(DeviceListTest, ARowThatIsBackShowsItsPlainNameAgainAndFlashes) {
  list->SetDevices({"Keys", "Pads"});
  list->MarkBack(0);  // never gone: nothing to undo
  list->MarkDisconnected(1);
  // MarkBack right after MarkDisconnected undoes it before either is applied, leaving a plain idle
  // row.
  list->MarkBack(1);
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), idle("Pads")}));

  list->MarkDisconnected(1);
  // A flash on a gone row is ignored: the row stays gone and is not lit.
  list->FlashDevice(1);
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), gone("Pads (disconnected)")}));
  list->MarkBack(1);
  RunPosted();
  // Once the row is back, flashes light it again.
  list->FlashDevice(1);
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), lit("Pads")}));
  // Gone and back again: still one suffix at a time.
  list->MarkDisconnected(1);
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), gone("Pads (disconnected)")}));
}

TEST_F(DeviceListTest, AddedDevicesGetTickedRowsAfterTheOthersInTheirOrder) {
  // The second list ticks rows by position; here Keys is left unticked.
  list->SetDevices({"Keys"}, {false});
  // Made unchoosable before the adds, so the added rows' choice boxes come out disabled.
  list->SetChoosable(false);
  list->AddDevice(1, "Drums");
  list->AddDevice(1, "Drums");  // already there
  // AddDevice takes only the index equal to the row count when the change runs. Trace: after Drums
  // there are 2 rows, so index 3 is dropped, while Pads at 2 fits.
  list->AddDevice(3, "Far");    // not the next row
  list->AddDevice(2, "Pads");
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys")})) << "the calls only queue";
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), idle("Drums"), idle("Pads")}));
  // Added rows come ticked, whatever the earlier rows are.
  EXPECT_EQ(list->Ticked(), (std::vector<bool>{false, true, true}));
  EXPECT_FALSE(list->Choice(1)->isEnabled()) << "chosen before the take, not during it";
  list->FlashDevice(2);
  list->MarkDisconnected(1);
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), gone("Drums (disconnected)"), lit("Pads")}));

  // Index 1 would be the next row after the rebuild too. It is still dropped, because it was
  // queued for the rows before the rebuild.
  list->AddDevice(1, "Late");  // queued before the rebuild: meant the old rows
  list->SetDevices({"Keys"});
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys")}));
}

TEST_F(DeviceListTest, IndicesOutsideTheRowsAreIgnored) {
  list->SetDevices({"Keys", "Pads"});
  // Both ends of int64 are included, so the range check must not overflow while converting.
  for (int64_t index : {int64_t{-1}, int64_t{2}, INT64_MAX, INT64_MIN}) {
    list->FlashDevice(index);
    list->MarkDisconnected(index);
    list->MarkBack(index);
  }
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), idle("Pads")}));
}

// Checks that a rebuild starts every row plain, with no marks or running flash timers carried over
// from the earlier rows.
TEST_F(DeviceListTest, SetDevicesDropsMarksTimersAndChangesQueuedForTheEarlierRows) {
  list->SetDevices({"Keys", "Pads"});
  list->FlashDevice(0);
  list->MarkDisconnected(1);
  RunPosted();
  ASSERT_EQ(list->Rows(), (Rows{lit("Keys"), gone("Pads (disconnected)")}));

  list->FlashDevice(0);  // queued before the rebuild: meant the old row 0
  list->SetDevices({"Keys", "Pads"});
  RunPosted();
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), idle("Pads")}));
  // Waits past the flash time so that any surviving timer from the old lit row would show by now.
  WaitUntil([] { return false; }, 2 * FlashDuration);
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), idle("Pads")}));
}

TEST_F(DeviceListTest, CallsFromOtherThreadsOnlyQueueAndLandInOrder) {
  list->SetDevices({"Keys", "Pads", "Drums"});
  std::thread midi([&] {
    for (int i = 0; i < 1000; ++i) list->FlashDevice(0);
  });
  std::thread poller([&] {
    list->MarkDisconnected(1);
    list->FlashDevice(1);
  });
  midi.join();
  poller.join();
  // The other threads' calls have returned, but none has taken effect before RunPosted.
  EXPECT_EQ(list->Rows(), (Rows{idle("Keys"), idle("Pads"), idle("Drums")}));
  RunPosted();
  // The poller's mark and flash land in the order they were made, so row 1 ends gone rather than
  // lit.
  EXPECT_EQ(list->Rows(), (Rows{lit("Keys"), gone("Pads (disconnected)"), idle("Drums")}));
  ASSERT_TRUE(WaitUntil([&] { return fill(0) == IndicatorIdle; }));
}

TEST_F(DeviceListTest, IndicatorPaintsAFilledCircleOfItsColour) {
  list->SetDevices({"Keys"});
  QWidget* container = list->Widget();
  // A size and an activated layout place the indicator, so it can be grabbed at its real position.
  container->resize(200, 40);
  container->layout()->activate();
  Indicator* led = nullptr;
  for (QWidget* child : container->findChildren<QWidget*>()) {
    // The list holds one row, so at most one Indicator is found.
    if (auto* candidate = dynamic_cast<Indicator*>(child)) led = candidate;
  }
  ASSERT_NE(led, nullptr);
  EXPECT_EQ(led->size(), QSize(IndicatorSize, IndicatorSize));

  auto centrePixel = [&] {
    // grab() renders the container off screen; mapTo turns indicator coordinates into pixels of
    // that image.
    QImage image = container->grab().toImage();
    return image.pixelColor(led->mapTo(container, led->rect().center()));
  };
  auto cornerPixel = [&] {
    QImage image = container->grab().toImage();
    return image.pixelColor(led->mapTo(container, QPoint(0, 0)));
  };
  EXPECT_EQ(centrePixel(), IndicatorIdle);
  // The indicator's top-left corner lies outside the circle, so it must not carry the fill colour.
  EXPECT_NE(cornerPixel(), IndicatorIdle) << "a circle leaves the corners unpainted";
  list->FlashDevice(0);
  RunPosted();
  EXPECT_EQ(centrePixel(), IndicatorLit);
}

TEST(DeviceListLifetime, ChangesQueuedForADestroyedListAreDropped) {
  auto list = NewDeviceList();
  int rowsChanged = 0;
  list->SetOnRowsChanged([&](const std::vector<std::string>&) { ++rowsChanged; });
  list->SetDevices({"Keys"});
  list->FlashDevice(0);
  list->MarkDisconnected(0);
  // QPointer turns null once its widget is deleted, so it can observe the widget without owning
  // it.
  const QPointer<QWidget> widget = list->Widget();
  const std::weak_ptr<DeviceList> watch = list;
  list.reset();
  // Queued changes must not hold shared ownership of the list.
  EXPECT_TRUE(watch.expired()) << "a queued change keeps the list alive";
  EXPECT_TRUE(widget.isNull());
  // Running the queue after destruction must neither touch the list nor call its rows-changed
  // callback.
  RunPosted();
  EXPECT_EQ(rowsChanged, 0);
}

TEST(DeviceListLifetime, TheListSurvivesTheWindowThatHeldItsWidget) {
  auto list = NewDeviceList();
  auto* window = new QWidget;
  (new QHBoxLayout(window))->addWidget(list->Widget());
  list->SetDevices({"Keys"});
  list->FlashDevice(0);
  RunPosted();
  delete window;
  // The list notices its widget is gone and reports null instead of a dangling pointer.
  EXPECT_EQ(list->Widget(), nullptr);
  list->SetDevices({"Keys", "Pads"});
  list->FlashDevice(0);
  RunPosted();
  // With no widget, later calls keep no rows and do not crash.
  EXPECT_EQ(list->Rows(), Rows{});
  // Waits past two flash times, so any flash timer that had been started would fire now.
  WaitUntil([] { return false; }, 2 * FlashDuration);
}

}  // namespace
}  // namespace veltro::ui
