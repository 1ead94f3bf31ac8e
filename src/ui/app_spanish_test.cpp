// Built with VELTRO_TEST_LANGUAGE="es": the window's texts come from the
// Spanish catalogue, except the numeric formats.
#include <algorithm>
#include <regex>

#include <QLabel>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/app_fixture.hpp"

namespace veltro::ui {
namespace {

using testing::RunPosted;
using testing::SortedTexts;
using testing::WaitUntil;
using SpanishApp = testing::AppFixture;

// Elapsed shows 00:00.000 and the bar-and-beat label shows "-" in any language; only the words
// around them change.
TEST_F(SpanishApp, TheWindowSpeaksSpanishThroughATake) {
  EXPECT_EQ(SortedTexts(window.centralWidget()),
            (std::vector<std::string>{"-", "00:00.000", "Comp\xc3\xa1s / Tiempo:", "Listo",
                                      "Transcurrido:", "[&Capturar]", "[&Detener]", "[&Grabar]"}));

  app->StartWatching();
  // The first poll replaces the Ready status. With no port yet, it reports that no device is
  // connected and leaves Record disabled.
  ASSERT_TRUE(WaitUntil([&] { return !app->View().Status.starts_with("Listo"); }));
  EXPECT_EQ(app->View(), (AppView{"Ning\xc3\xban dispositivo MIDI conectado", "00:00.000", "-", false, false}));

  drv.AddPort("Teclado");
  ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  EXPECT_EQ(app->View(), (AppView{"Listo", "00:00.000", "-", true, false}));

  // At 120 beats a minute the one-bar count-in lasts about two seconds, which is long enough to
  // see its status and count before recording begins.
  record("120", true);
  RunPosted();
  EXPECT_EQ(app->View().Status, "Cuenta atr\xc3\xa1s...");
  ASSERT_TRUE(WaitUntil([&] { return app->View().BarBeat != "-"; }));
  EXPECT_THAT(app->View().BarBeat, ::testing::MatchesRegex("cuenta atr\xc3\xa1s [1-4]/4"));
  ASSERT_TRUE(WaitUntil([&] { return app->View().Status == "Grabando..."; }));
  ASSERT_TRUE(WaitUntil([&] { return std::regex_match(app->View().BarBeat, std::regex("\\d+\\.[1-4]")); }));

  app->StopButton()->click();
  RunPosted();
  // Stop leaves Elapsed at the take's length, so the expected view reuses whatever Elapsed shows.
  EXPECT_EQ(app->View(), (AppView{"Listo", app->View().Elapsed, "-", true, false}));
}

TEST_F(SpanishApp, TheQuestionsAndTheSaveNoteAreInSpanish) {
  connectPorts({"Teclado"});
  // The tempo is typed with a decimal comma and is stored as 120.5.
  record("120,5", false);
  RunPosted();
  ASSERT_EQ(rec->State(), model::StateRecording);
  EXPECT_EQ(state.Take.BPM, 120.5);

  // The close callback must not run here: RequestClose calls it only when idle, after a discard,
  // or after a saved take, and this answer keeps recording.
  app->RequestClose([] { FAIL() << "closed while the question was open"; });
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].Asked,
            (Question{"Se est\xc3\xa1 grabando una toma.", {"Detener y guardar", "Descartar", "Seguir grabando"}, 2}));
  answer("Seguir grabando");

  waitListening({"Teclado"});
  drv.Push("Teclado", {0x90, 60, 100});
  app->StopButton()->click();
  RunPosted();
  ASSERT_EQ(saveDialogs.size(), 1u);
  // Cancelling the save dialog does not drop the take; it asks the discard question, which counts
  // one device, one message and the whole seconds played.
  saveDialogs[0].Done(std::nullopt);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_THAT(questions[1].Asked.Text,
              ::testing::MatchesRegex("\xc2\xbf"
                                      "Descartar esta toma\\? 1 dispositivo, 1 mensaje, 00:0[0-9]"));
  EXPECT_EQ(questions[1].Asked.Answers, (std::vector<std::string>{"Descartar", "Guardar\xe2\x80\xa6"}));
  // Choosing to save opens the save dialog again for the same take.
  answer("Guardar\xe2\x80\xa6");
  ASSERT_EQ(saveDialogs.size(), 2u);
  saveDialogs[1].Done("/tmp/toma.mid");
  EXPECT_EQ(app->View().Status, "Guardado en \"/tmp/toma.mid\"");
}

TEST_F(SpanishApp, NoDeviceAtStartIsSaidInSpanish) {
  drv.AddPort("Teclado");
  app->StartWatching();
  ASSERT_TRUE(WaitUntil([&] { return app->View().RecordEnabled; }));
  app->RecordButton()->click();
  // The ports go after the tempo dialog has opened. startTake lists ports again on confirm, finds
  // none, and shows the error instead of starting.
  drv.SetPorts({});
  confirmSettings("120", false);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text, "no hay dispositivo MIDI disponible");
}

}  // namespace
}  // namespace veltro::ui
