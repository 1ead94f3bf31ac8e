#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltro::testing {

// A musician who plays exactly with the click they hear: a JACK client that
// listens to the recorder's click output and answers every click with a note
// on its own MIDI output port, at the frame the player would press the key:
// the click's frame, plus the playback latency of the click's port (when the
// player hears it), plus the capture latency it declares for its MIDI port
// (how long its "keyboard" takes to deliver the note into the graph).
//
// The answer is written in the cycle that holds its frame, so its frame is
// exact; a note whose frame has passed before its cycle comes is counted as
// missed. Onsets are the first sample above a threshold after a spell of
// silence, as a click starts from zero.
class PerfectPlayer {
 public:
  // portName is the MIDI output port ("client:port" becomes its full name).
  // captureLatencyFrames is declared in JACK's latency callback. With
  // lateBy, the player answers click i lateBy[i % size] frames later still:
  // a delay that nobody reports (a Bluetooth link, a keyboard's own scan).
  static std::unique_ptr<PerfectPlayer> Open(const std::string& clientName, const std::string& portName,
                                             jack_nframes_t captureLatencyFrames,
                                             std::vector<jack_nframes_t> lateBy = {});
  ~PerfectPlayer();
  PerfectPlayer(const PerfectPlayer&) = delete;
  PerfectPlayer& operator=(const PerfectPlayer&) = delete;

  // Connects the audio output ports matching pattern to the player's ears,
  // and reads the playback latency of the first one (its maximum). Returns
  // how many ports were connected.
  int ListenTo(const char* pattern);
  // Reads that latency again, as the port reports it now (after a change of
  // period, say), and returns it.
  jack_nframes_t ReadPlaybackLatency();
  std::string MidiPortName() const;

  // Frames at which clicks were heard and notes were sent, in order.
  std::vector<jack_nframes_t> ClickFrames() const;
  std::vector<jack_nframes_t> NoteFrames() const;
  jack_nframes_t PlaybackLatency() const { return playbackLatency_.load(); }
  int Missed() const { return missed_.load(); }
  jack_nframes_t SampleRate() const;

  void Close();

 private:
  PerfectPlayer() = default;
  static int process(jack_nframes_t frames, void* self);
  static void latency(jack_latency_callback_mode_t mode, void* self);
  void onProcess(jack_nframes_t frames);

  static constexpr std::size_t kMax = 4096;
  jack_client_t* client_ = nullptr;
  jack_port_t* ears_ = nullptr;
  jack_port_t* keys_ = nullptr;
  std::string heard_;  // the port whose playback latency counts
  jack_nframes_t captureLatency_ = 0;
  std::vector<jack_nframes_t> lateBy_;  // read-only once active
  std::atomic<jack_nframes_t> playbackLatency_{0};

  // Written by the process thread only; the counts publish the entries.
  std::vector<jack_nframes_t> clicks_ = std::vector<jack_nframes_t>(kMax);
  std::atomic<std::size_t> clickCount_{0};
  std::vector<jack_nframes_t> notes_ = std::vector<jack_nframes_t>(kMax);
  std::atomic<std::size_t> noteCount_{0};
  std::atomic<int> missed_{0};

  // Process thread only: answers still to write, as frames (note-on, then
  // its note-off a little later).
  struct Pending {
    jack_nframes_t frame;
    bool on;
  };
  std::vector<Pending> pending_ = std::vector<Pending>(64);
  std::size_t pendingCount_ = 0;
  jack_nframes_t quiet_ = 1u << 30;  // frames of silence before the current sample
};

}  // namespace veltro::testing
