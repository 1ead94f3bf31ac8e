/*
 * Checks the harness itself. It starts a private JACK server, opens a MidiSender, finds its port
 * among RtMidi's JACK inputs by full name and opens it, then resends a note-on every 20 ms, up to
 * 200 times (about 4 s), until one arrives, because the connection may not be live at once.
 */
#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "jack_server.hpp"

namespace veltro::testing {
namespace {

using namespace std::chrono_literals;

// The fixture itself: a sender's port shows up for RtMidi's JACK input and its
// bytes arrive.
TEST(JackFixture, SenderPortIsVisibleAndDelivers) {
  auto server = JackServer::Start();
  ASSERT_NE(server, nullptr);
  auto sender = MidiSender::Open("keys", "out");
  ASSERT_NE(sender, nullptr);

  RtMidiIn in(RtMidi::UNIX_JACK, "probe");
  int found = -1;
  for (unsigned i = 0; i < in.getPortCount(); ++i) {
    if (in.getPortName(i) == sender->FullName()) found = static_cast<int>(i);
  }
  ASSERT_GE(found, 0);
  in.openPort(static_cast<unsigned>(found));

  std::vector<unsigned char> got;
  for (int tries = 0; tries < 200 && got.empty(); ++tries) {
    sender->Send({0x90, 0x3C, 0x64});
    std::this_thread::sleep_for(20ms);
    in.getMessage(&got);
  }
  EXPECT_EQ(got, (std::vector<unsigned char>{0x90, 0x3C, 0x64}));
}

}  // namespace
}  // namespace veltro::testing
