// The window as a musician meets it: the take view, any number of devices,
// the keyboard and where dialogs open.
#include <sys/stat.h>

#include <QAbstractFileIconProvider>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolTip>

#include "temp_dir.hpp"
#include "ui/app_fixture.hpp"
#include "ui/recovery_dialog.hpp"
#include "ui/tempo_dialog.hpp"
#include "ui/text.hpp"
#include "ui/window_size.hpp"

namespace veltro::ui {
namespace {

using namespace std::chrono_literals;
using testing::RunPosted;
using testing::WaitUntil;

using WindowTest = testing::AppFixture;

// Maps the widget's own origin into the coordinates of `in` and keeps only the height, so widgets
// under different parents can be compared top to top; Qt's mapTo expects `in` to be an ancestor of
// `w`.
int topOf(const QWidget* w, const QWidget* in) { return w->mapTo(in, QPoint(0, 0)).y(); }

TEST_F(WindowTest, TheLanesSitBesideTheDeviceRowsBelowTheRulerAndShowTheTakeWhileRecordingAndAfterStop) {
  connectPorts({"Keys"});
  TakeView* view = app->Take();
  ASSERT_NE(view, nullptr);
  QWidget* content = window.centralWidget();
  EXPECT_TRUE(view->isVisible());
  const QWidget* row = app->Devices().Choice(0)->parentWidget();
  // Both tops are taken in the central widget's coordinates, so the take view and the first device
  // row start at the same height even though they have different parents.
  EXPECT_EQ(topOf(view, content), topOf(row, content)) << "level with the first row";
  // The view's left edge must be at or past the first row's right edge, mapped into the same
  // coordinates, so the lanes sit beside the rows rather than under them.
  EXPECT_GE(view->mapTo(content, QPoint(0, 0)).x(), row->mapTo(content, QPoint(row->width(), 0)).x());
  EXPECT_TRUE(app->DeviceScroll()->isAncestorOf(view)) << "scrolling with the rows";
  // Reading downward, the order is record button, then ruler, then the scrolling list of rows and
  // lanes.
  EXPECT_LT(topOf(app->TakeRuler(), content), topOf(app->DeviceScroll(), content));
  EXPECT_LT(topOf(app->RecordButton(), content), topOf(app->TakeRuler(), content)) << "the transport on top";

  record("120", false);
  waitListening({"Keys"});
  drv.Push("Keys", {0x90, 60, 100});
  drv.Push("Keys", {0xB0, 64, 127});
  // The note-off carries a time 20 ms after now, so the note ends later than it begins.
  drv.Push("Keys", {0x80, 60, 0}, std::chrono::steady_clock::now() + 20ms);
  // The note-on and note-off pair into one note bar, and the controller message 0xB0 is the only
  // other message, leaving it as the single tick.
  ASSERT_TRUE(WaitUntil([&] { return view->Layout().Notes().size() == 1 && view->Layout().Ticks().size() == 1; }));
  EXPECT_TRUE(view->Recording());
  EXPECT_EQ(view->Layout().Lanes(), std::vector<std::string>{"Keys"});
  // The journal still gets every message beside the view.
  EXPECT_EQ(journalFiles().size(), 1u);

  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  app->StopButton()->click();
  // Stop is asynchronous, so the test waits for the view to leave recording before it reads the
  // finished note.
  ASSERT_TRUE(WaitUntil([&] { return !view->Recording(); }));
  const NoteBar note = view->Layout().Notes().at(0);
  EXPECT_EQ(note.pitch, 60);
  EXPECT_EQ(note.velocity, 100);
  // The end is set only because the note-off arrived before Stop.
  ASSERT_TRUE(note.end.has_value());
  // The whole take, zoomed to fit, while the save dialog is open.
  const auto [from, to] = view->Span();
  // The span starting at zero and reaching at least the note's end shows the take is zoomed to
  // fit.
  EXPECT_EQ(from, 0ns);
  EXPECT_GE(to, *note.end);
  EXPECT_EQ(saveDialogs.size(), 1u);

  // Until the next take begins.
  saveDialogs.back().Done("/tmp/veltro-window-test-never-written.mid");
  RunPosted();
  // After the save is answered and the posted work has run, the view still holds its one note, so
  // a save alone does not clear the take.
  QTest::qWait(100);
  EXPECT_EQ(view->Layout().Notes().size(), 1u);
  record("120", false);
  ASSERT_TRUE(WaitUntil([&] { return view->Recording(); }));
  // Starting a new take is what empties the view.
  EXPECT_EQ(view->Layout().Notes(), std::vector<NoteBar>{});
}

TEST_F(WindowTest, EachDeviceIsOneRowWithItsCountAndLaneAndKeepsItsRowWhenUnpluggedWhileANewOneComesLast) {
  connectPorts({"Keys", "Pads"});
  record("120", false);
  waitListening({"Keys", "Pads"});
  drv.Push("Pads", {0x90, 60, 100});
  drv.Push("Pads", {0x80, 60, 0});
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().CountOf(1) == 2; }));
  // CountOf gives -1 for a row that has had no message yet, as opposed to a count of zero.
  EXPECT_EQ(app->Devices().CountOf(0), -1) << "nothing from Keys yet";
  const TakeView* view = app->Take();
  ASSERT_TRUE(WaitUntil([&] { return view->Layout().Notes().size() == 1; }));
  // The note rect and the Pads row's top are both compared in the coordinates of the view's parent
  // widget, so the note has to fall within the band of the row of the device that played it.
  const QRectF note = view->NoteRects().at(0);
  const QWidget* padsRow = app->Devices().Choice(1)->parentWidget();
  const int padsTop = padsRow->mapTo(view->parentWidget(), QPoint(0, 0)).y();
  EXPECT_GE(note.top(), padsTop);
  EXPECT_LE(note.bottom(), padsTop + padsRow->height()) << "the note in the lane level with its device";

  drv.RemovePort("Keys");
  drv.AddPort("Drums");
  ASSERT_TRUE(WaitUntil([&] {
    const auto rows = app->Devices().Rows();
    // The test also waits for the Pads indicator to settle back to idle after its two messages, so
    // the exact comparison below does not race the indicator.
    return rows.size() == 3 && rows[0].Italic && rows[1].Fill == IndicatorIdle;
  }));
  EXPECT_EQ(app->Devices().Rows(), (std::vector<DeviceRowView>{{"Keys (disconnected)", IndicatorGone, true},
                                                               {"Pads", IndicatorIdle, false},
                                                               {"Drums", IndicatorIdle, false}}));
  // During the take, each row keeps its own lane: Keys 0, Pads 1 and the new Drums 2, even though
  // Keys has gone.
  ASSERT_TRUE(WaitUntil([&] { return view->RowLanes() == std::vector<int64_t>{0, 1, 2}; }));
  app->StopButton()->click();
  RunPosted();
}

TEST_F(WindowTest, ADeviceThatLeftKeepsItsRowBesideItsLaneWhileItsTakeIsShownAndANewOneComesLast) {
  using Rows = std::vector<DeviceRowView>;
  connectPorts({"Keys", "Pads"});
  record("120", false);
  waitListening({"Keys", "Pads"});
  drv.Push("Keys", {0x90, 60, 100});
  drv.Push("Keys", {0x80, 60, 0});
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().CountOf(0) == 2; }));
  drv.RemovePort("Keys");
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().at(0).Italic; }));
  app->StopButton()->click();
  RunPosted();

  // Idle again, the lists that follow keep the take's departed device in its
  // place, and a device that appears comes last and flashes its own row.
  drv.AddPort("Drums");
  const Rows afterTake{
      {"Keys (disconnected)", IndicatorGone, true}, {"Pads", IndicatorIdle, false}, {"Drums", IndicatorIdle, false}};
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows() == afterTake; }))
      << ::testing::PrintToString(app->Devices().Rows());
  const TakeView* view = app->Take();
  // Drums arrived after the take, so its row has no lane in the take being shown and maps to -1,
  // while Keys and Pads keep lanes 0 and 1.
  EXPECT_EQ(view->RowLanes(), (std::vector<int64_t>{0, 1, -1}));
  // Keys left before Stop, yet its note is still drawn, because its row still maps to lane 0.
  EXPECT_FALSE(view->NoteRects().at(0).isEmpty()) << "the note drawn in its device's lane";
  waitListening({"Drums"});
  drv.Push("Drums", {0x90, 36, 100});
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().at(2).Fill == IndicatorLit; }));
  // The take's save dialog is still unanswered at this point, and the window already reads Ready.
  EXPECT_EQ(app->View().Status, "Ready");

  // Saved, the take stays in view: the device comes back to its row and
  // leaves it again.
  saveDialogs.back().Done((tempDir() / "take.mid").string());
  RunPosted();
  drv.AddPort("Keys");
  // The returning port takes back its old first row instead of being added as a new row at the
  // end.
  ASSERT_TRUE(WaitUntil([&] { return !app->Devices().Rows().at(0).Italic; }));
  EXPECT_EQ(app->Devices().Rows().at(0).Text, "Keys");
  drv.RemovePort("Keys");
  // Removing Keys again restores exactly the rows seen right after the take.
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows() == afterTake; }));

  // The next take is of the devices present.
  record("120", false);
  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  // Once the new take has begun, the departed Keys row is dropped and only the ports present
  // remain.
  EXPECT_EQ(app->Devices().Rows(), (Rows{{"Pads", IndicatorIdle, false}, {"Drums", IndicatorIdle, false}}));
}

TEST_F(WindowTest, ACountInTakeShowsItsBarOnTheRulerAndTheNotesAfterIt) {
  connectPorts({"Keys"});
  record("240", true);  // a bar of count-in lasts 1 s
  waitListening({"Keys"});
  const TakeView* view = app->Take();
  // Running holds during the count-in, before Recording turns true, and the ruler's first mark is
  // the count-in bar.
  ASSERT_TRUE(WaitUntil([&] { return view->Running(); }));
  ASSERT_FALSE(app->TakeRuler()->Marks().empty());
  EXPECT_EQ(app->TakeRuler()->Marks()[0].text, QStringLiteral("Count-in"));
  ASSERT_TRUE(WaitUntil([&] { return view->Recording(); }));
  drv.Push("Keys", {0x90, 60, 100});
  ASSERT_TRUE(WaitUntil([&] { return view->Layout().Notes().size() == 1; }));
  // The note's start is measured from the beginning of the take, count-in included, so it cannot
  // come before the 1 s bar.
  EXPECT_GE(view->Layout().Notes()[0].start, 1s) << "after the count-in bar, as in the file";
  // The play position has already moved past the note it just drew.
  EXPECT_GE(view->Position(), view->Layout().Notes()[0].start);
  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  app->StopButton()->click();
  RunPosted();
  ASSERT_TRUE(WaitUntil([&] { return !view->Running(); }));
  // After Stop, Elapsed keeps the take's length instead of going back to zero.
  EXPECT_NE(app->View().Elapsed, "00:00.000") << "the take's length stays shown";
  saveDialogs.back().Done(std::nullopt);
  answer("Discard");
}

TEST_F(WindowTest, ALongDeviceNameIsCutInTheMiddleWithTheWholeNameAsItsTooltip) {
  const std::string longName = "Arturia KeyStep 37 MIDI In " + std::string(200, 'x') + " port 1 client 24:0";
  connectPorts({longName, "Keys"});
  QList<ElidedLabel*> labels = app->DeviceScroll()->findChildren<ElidedLabel*>();
  ASSERT_EQ(labels.size(), 2u);
  // Sorting by text length, longest first, makes labels[0] the long name without relying on the
  // order findChildren returns.
  std::sort(labels.begin(), labels.end(), [](auto* a, auto* b) { return a->text().size() > b->text().size(); });
  const QString shown = labels[0]->Shown();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Arturia"))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QStringLiteral("24:0"))) << shown.toStdString();
  // U+2026 is the horizontal ellipsis that marks where the middle was cut.
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_EQ(labels[0]->toolTip(), WrappedTooltip(qs(longName)));
  EXPECT_EQ(labels[1]->Shown(), QStringLiteral("Keys"));
  // The window did not widen to the name.
  EXPECT_LE(window.frameGeometry().width(), window.screen()->availableGeometry().width());
  // The cut is only in the label: the device row still carries the whole name.
  EXPECT_EQ(app->Devices().Rows().at(0).Text, longName);
}

TEST_F(WindowTest, ManyDevicesScrollWithinTheScreenAndTheWindowShrinksBackWhenTheyLeave) {
  connectPorts({"Keys", "Pads"});
  const int twoDevices = window.height();
  std::vector<std::string> many;
  // The 80 added ports plus Keys and Pads make the 82 rows waited for below.
  for (int i = 0; i < 80; ++i) many.push_back("Port " + std::to_string(i));
  for (const auto& name : many) drv.AddPort(name);
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().size() == 82; }));
  // This runs the posted layout and resize work before the window's height is checked.
  RunPosted();
  const QRect area = window.screen()->availableGeometry();
  EXPECT_LE(window.frameGeometry().height(), area.height());
  // A scroll bar maximum above zero shows that the rows are taller than the list's viewport.
  EXPECT_GT(app->DeviceScroll()->verticalScrollBar()->maximum(), 0);

  for (const auto& name : many) drv.RemovePort(name);
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().size() == 2; }));
  // When the 80 ports leave, the window goes back to exactly its two-device height.
  ASSERT_TRUE(WaitUntil([&] { return window.height() == twoDevices; }));

  // A height the user chose is where it shrinks back to, not below.
  window.resize(window.width(), twoDevices + 60);
  drv.AddPort("Drums");
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().size() == 3; }));
  RunPosted();
  EXPECT_EQ(window.height(), twoDevices + 60);
}

// Every row lies whole inside the part of the list shown.
bool allRowsShown(const App& app, size_t count) {
  // For each of the first `count` rows, the row's rectangle is mapped into viewport coordinates
  // and must lie wholly inside the viewport's rect; a row cut off at either edge returns false.
  // `count` must not exceed the number of rows.
  const QWidget* viewport = app.DeviceScroll()->viewport();
  for (size_t i = 0; i < count; ++i) {
    const QWidget* row = app.Devices().Choice(static_cast<int64_t>(i))->parentWidget();
    const QRect at(row->mapTo(viewport, QPoint(0, 0)), row->size());
    if (!viewport->rect().contains(at)) return false;
  }
  return true;
}

std::vector<std::string> portNames(int count) {
  std::vector<std::string> names;
  // Names are numbered from 1, so portNames(3) gives "Port 1", "Port 2", "Port 3".
  for (int i = 0; i < count; ++i) names.push_back("Port " + std::to_string(i + 1));
  return names;
}

TEST_F(WindowTest, AFreshWindowWithTwelveDevicesShowsEveryRow) {
  PlaceWindow(window, std::nullopt);  // no settings file
  connectPorts(portNames(12));
  RunPosted();
  // On failure, the message prints the window and viewport heights to show how short the list
  // fell.
  EXPECT_TRUE(allRowsShown(*app, 12)) << "window " << window.height() << ", list "
                                      << app->DeviceScroll()->viewport()->height();
}

TEST_F(WindowTest, StopDoesNotResizeTheWindowAndItShrinksBackWhenDevicesLeaveAfterATake) {
  PlaceWindow(window, std::nullopt);
  connectPorts({"Keys", "Pads", "Drums"});
  RunPosted();
  const int threeDevices = window.height();
  // Nine more ports on top of the three make the twelve rows waited for below.
  const std::vector<std::string> more = portNames(9);
  for (const auto& name : more) drv.AddPort(name);
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().size() == 12; }));
  RunPosted();
  const int twelveDevices = window.height();

  record("120", false);
  ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
  app->StopButton()->click();
  RunPosted();
  ASSERT_TRUE(WaitUntil([&] { return !app->Take()->Recording(); }));
  RunPosted();
  // Stopping the take leaves the height as it was with twelve devices.
  EXPECT_EQ(window.height(), twelveDevices) << "at Stop";
  saveDialogs.back().Done((tempDir() / "take.mid").string());
  RunPosted();

  for (const auto& name : more) drv.RemovePort(name);
  ASSERT_TRUE(WaitUntil([&] { return app->Devices().Rows().size() == 3; }));
  // Even after a take, removing the nine ports brings the height back to its three-device value.
  ASSERT_TRUE(WaitUntil([&] { return window.height() == threeDevices; }))
      << window.height() << " instead of " << threeDevices;
}

TEST_F(WindowTest, ALongNamesTooltipIsWrappedWithinTheScreen) {
  // The name is one 120-character run and one 80-character run joined by a single space, so
  // wrapping has to break inside an unbroken run.
  const std::string longName = std::string(120, 'k') + " " + std::string(80, 'x');
  connectPorts({longName});
  const QString tip = app->DeviceScroll()->findChildren<ElidedLabel*>().at(0)->toolTip();
  QToolTip::showText(window.mapToGlobal(QPoint(10, 10)), tip, &window);
  QWidget* shown = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // Qt's own tooltip widget is found among the top-level widgets by its object name.
      if (w->objectName() == QStringLiteral("qtooltip_label") && w->isVisible()) shown = w;
    }
    return shown != nullptr;
  }));
  EXPECT_TRUE(window.screen()->availableGeometry().contains(shown->geometry())) << shown->geometry().width() << " wide";
  // Whole, with nothing but line breaks added.
  const QString plain =
      QTextDocumentFragment::fromHtml(tip).toPlainText().remove(QLatin1Char('\n')).remove(QChar::LineSeparator);
  EXPECT_EQ(plain.toStdString(), longName);
  QToolTip::hideText();
}

TEST_F(WindowTest, RecordAndStopHaveMnemonicsAndShortcutsShownInTheirTooltips) {
  EXPECT_EQ(app->RecordButton()->text(), QStringLiteral("&Record"));
  EXPECT_EQ(app->StopButton()->text(), QStringLiteral("&Stop"));
  // The tooltips are expected to name the same keys the keyboard test below presses.
  EXPECT_EQ(app->RecordButton()->toolTip(), QStringLiteral("Record (Ctrl+R)"));
  EXPECT_EQ(app->StopButton()->toolTip(), QStringLiteral("Stop (Ctrl+., Esc)"));
}

TEST_F(WindowTest, EveryKeyForRecordOpensTheSettingsAndEveryKeyForStopEndsTheTake) {
  connectPorts({"Keys"});
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Each case pairs a key that opens the settings for Record with a key that stops the take that
  // follows.
  const struct {
    const char* what;
    Qt::Key recordKey;
    Qt::KeyboardModifiers recordMods;
    Qt::Key stopKey;
    Qt::KeyboardModifiers stopMods;
  } cases[] = {
      {"shortcuts", Qt::Key_R, Qt::ControlModifier, Qt::Key_Period, Qt::ControlModifier},
      {"mnemonics", Qt::Key_R, Qt::AltModifier, Qt::Key_S, Qt::AltModifier},
      {"escape stops", Qt::Key_R, Qt::ControlModifier, Qt::Key_Escape, Qt::NoModifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The count is taken first so each case expects exactly one new save dialog.
    const size_t dialogsBefore = saveDialogs.size();
    QTest::keyClick(&window, c.recordKey, c.recordMods);
    // The Record key opens a dialog before anything is recorded; the message prints the active
    // window and focus widget if it does not.
    ASSERT_TRUE(WaitUntil([&] { return testing::OpenDialogOf(window) != nullptr; }))
        << "active " << QApplication::activeWindow() << " window " << &window << " focus "
        << QApplication::focusWidget();
    confirmSettings("120", false);
    ASSERT_TRUE(WaitUntil([&] { return app->View().StopEnabled; }));
    // The window is activated again because the settings dialog had taken the focus, and the Stop
    // key has to reach the window.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, c.stopKey, c.stopMods);
    ASSERT_TRUE(WaitUntil([&] { return saveDialogs.size() == dialogsBefore + 1; }));
    // Cancelling the save raises the discard question, and answering Discard returns the window to
    // idle for the next case.
    saveDialogs.back().Done(std::nullopt);
    RunPosted();
    answer("Discard");
    ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  }
}

TEST_F(WindowTest, EnterAndReturnPressTheFocusedButton) {
  connectPorts({"Keys"});
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    app->RecordButton()->setFocus();
    // Enter is the keypad key, so it is sent together with the keypad modifier.
    QTest::keyClick(app->RecordButton(), key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QDialog* dialog = testing::OpenDialogOf(window);
    ASSERT_NE(dialog, nullptr) << key;
    // Rejecting the dialog closes it, so the next key starts with no dialog open.
    dialog->reject();
    RunPosted();
  }
}

TEST(DialogPlacement, EveryDialogOpensCentredOnTheWindow) {
  QWidget window;
  window.setGeometry(60, 50, 700, 500);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  model::AppState state;
  const journal::Summary summary{};
  // Each case opens one kind of dialog over the same 700 by 500 window.
  const struct {
    const char* what;
    std::function<void()> open;
  } cases[] = {
      {"question", [&] { OpenQuestionDialog(&window, {"Discard this take?", {"Discard", "Save"}, 1}, [](size_t) {}); }},
      {"error", [&] { OpenErrorDialog(&window, "cannot write", nullptr); }},
      {"recovery", [&] { OpenRecoveryDialog(&window, {summary}, [](RecoveryChoice, size_t) {}); }},
      {"confirm", [&] { OpenConfirmDialog(&window, "Discard?", "Discard", [](bool) {}); }},
      {"settings", [&] { ShowTempoDialog(&window, state, nullptr); }},
      {"save", [&] { OpenSaveFileDialog(&window, "", "recording.mid", [](std::optional<std::string>) {}); }},
  };
  for (const auto& c : cases) {
    c.open();
    QDialog* dialog = testing::OpenDialogOf(window);
    ASSERT_NE(dialog, nullptr) << c.what;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog)) << c.what;
    const QPoint offset = dialog->frameGeometry().center() - window.frameGeometry().center();
    // The distance between the two frame centres, measured as x plus y, may be at most 6 px, which
    // allows for window frame and rounding differences.
    EXPECT_LE(offset.manhattanLength(), 6) << c.what << " off by " << offset.x() << "," << offset.y();
    dialog->reject();
    testing::RunPosted();
    // This gives the rejected dialog time to go before the next case looks for an open dialog.
    QTest::qWait(10);
  }
}

TEST(SaveFileDialog, IsQtsOwnWhichTellsFilesByTheirNamesWithoutReadingThem) {
  QWidget window;
  window.show();
  OpenSaveFileDialog(&window, "", "recording.mid", [](std::optional<std::string>) {});
  auto* dialog = dynamic_cast<QFileDialog*>(testing::OpenDialogOf(window));
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
  // Icons come from NameOnlyIcons, whose type, as checked below, depends only on the name.
  EXPECT_EQ(dialog->iconProvider(), NameOnlyIcons());
  EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("mid"));
  dialog->reject();
  testing::RunPosted();

  // A reader of a fifo would wait for a writer, as one of /proc/kmsg waits
  // for the kernel.
  veltro::testing::TempDir dir;
  const std::string fifo = (dir.Path() / "kmsg").string();
  // mkfifo returns 0 on success, and the fifo is created with mode 0644.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The fifo has no suffix, so its type is plain "File"; take.mid gets its suffix in front, giving
  // "mid File".
  EXPECT_EQ(NameOnlyIcons()->type(QFileInfo(QString::fromStdString(fifo))), QStringLiteral("File"));
  EXPECT_EQ(NameOnlyIcons()->type(QFileInfo(QString::fromStdString((dir.Path() / "take.mid").string()))),
            QStringLiteral("mid File"));
}

TEST(SaveFileDialog, OpensBesideTheTakeViewSoTheTakeBeingNamedStaysInSight) {
  QWidget window;
  auto* view = new QWidget(&window);
  view->setObjectName(QStringLiteral("takeView"));
  view->setGeometry(0, 40, 300, 200);
  window.setGeometry(20, 30, 300, 260);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  OpenSaveFileDialog(&window, "", "recording.mid", [](std::optional<std::string>) {});
  QDialog* dialog = testing::OpenDialogOf(window);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  // The view's rectangle is taken in global coordinates so it can be compared with the dialog's
  // frame.
  const QRect shown(view->mapToGlobal(QPoint(0, 0)), view->size());
  EXPECT_FALSE(dialog->frameGeometry().intersects(shown))
      << "dialog " << dialog->frameGeometry().x() << "," << dialog->frameGeometry().y() << " "
      << dialog->frameGeometry().width() << "x" << dialog->frameGeometry().height();
  // The dialog has to stay out of the view's rectangle and still lie wholly within the screen's
  // available area.
  EXPECT_TRUE(window.screen()->availableGeometry().contains(dialog->frameGeometry()));
  dialog->reject();
  testing::RunPosted();
}

TEST(PlaceAside, PutsTheDialogWhereItCoversTheLeastOfTheView) {
  const QRect area(0, 0, 1000, 800);
  const struct {
    const char* what;
    QSize dialog;
    QRect keep;
    QRect want;
  } cases[] = {
      {"room on the right", {300, 200}, QRect(100, 100, 400, 300), QRect(500, 149, 300, 200)},
      {"room on the left only", {300, 200}, QRect(600, 100, 400, 300), QRect(300, 149, 300, 200)},
      {"shrunk to the room on the right", {500, 200}, QRect(0, 100, 600, 300), QRect(600, 149, 400, 200)},
      {"below a wide view", {300, 200}, QRect(0, 0, 1000, 500), QRect(349, 500, 300, 200)},
      {"a full-screen view: as small as it may be, at the right edge",
       {300, 200},
       QRect(0, 0, 1000, 800),
       QRect(800, 299, 200, 200)},
  };
  // The minimum size is 200 by 150. In "room on the right", x 500 is the view's right edge, and y
  // 149 equals the view's QRect centre, (100+399)/2 = 249, less half the 200 height. In "shrunk to
  // the room on the right", the view ends at 600 and leaves 400 px, so the 500-wide dialog becomes
  // 400 wide. In "below a wide view", x 349 is (0+999)/2 = 499 less 150. In the full-screen case,
  // the width goes down to the 200 minimum at the right edge, x 800.
  for (const auto& c : cases) EXPECT_EQ(PlaceAside(c.dialog, {200, 150}, c.keep, area), c.want) << c.what;
}

TEST(PlaceWindow, ARememberedGeometryIsBroughtOntoTheScreenAndAFreshWindowIsCentred) {
  const QRect area(0, 30, 1280, 770);  // a panel on top
  const QSize fitted(600, 400);
  const struct {
    const char* what;
    std::optional<model::WindowGeometry> saved;
    QRect want;
  } cases[] = {
      {"none: the fitted size in the middle", std::nullopt, QRect(340, 215, 600, 400)},
      {"as it was", model::WindowGeometry{100, 200, 700, 500}, QRect(100, 200, 700, 500)},
      {"under the panel: moved down", model::WindowGeometry{100, 0, 700, 500}, QRect(100, 30, 700, 500)},
      {"off the right edge: moved in", model::WindowGeometry{1000, 100, 700, 500}, QRect(580, 100, 700, 500)},
      {"on a screen no longer there", model::WindowGeometry{-3000, 2000, 700, 500}, QRect(0, 300, 700, 500)},
      {"larger than the screen: shrunk to it", model::WindowGeometry{0, 0, 4000, 3000}, QRect(0, 30, 1280, 770)},
  };
  // With the panel leaving an area 30 px down and 770 px high, the fresh window's x is
  // (1280-600)/2 = 340 and its y is 30+(770-400)/2 = 215. Going off the right edge, 1000+700
  // passes 1280, so x becomes 1280-700 = 580. For the vanished screen, x is clamped to 0 and y to
  // 800-500 = 300.
  for (const auto& c : cases) EXPECT_EQ(PlaceWindow(c.saved, fitted, area), c.want) << c.what;
}

TEST(FitWindowSize, NeverExceedsTheAvailableArea) {
  // The cases show 420 by 310 raised to 600 by 400 when there is room for it, 900 by 2000 keeping
  // its width but capped at a height of 770, and 420 by 310 held to the 500 by 300 area when that
  // area is smaller.
  EXPECT_EQ(FitWindowSize({420, 310}, {1280, 770}), QSize(600, 400));
  EXPECT_EQ(FitWindowSize({900, 2000}, {1280, 770}), QSize(900, 770));
  EXPECT_EQ(FitWindowSize({420, 310}, {500, 300}), QSize(500, 300));
}

}  // namespace
}  // namespace veltro::ui
