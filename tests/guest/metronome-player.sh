#!/usr/bin/env bash
# Run in the guest (run-in-guest): a perfectly timed player answers
# veltro-rec's click one beat after hearing it, on ALSA directly, through
# PulseAudio and through PipeWire's Pulse server. The click goes to the
# loopback card's device 0; the player hears it on device 1 and plays on a
# virmidi keyboard. In each take's file the answered notes must lie on the
# beat: median within 5 ms (the emulated loopback moves in 4 ms steps).
# Each path also runs once with --no-latency-compensation, which shows how
# late the click is heard; those figures are printed, not judged.
#
#   metronome-player.sh VELTRO_REC ALSA_PERFECT_PLAYER
set -uo pipefail
rec=$1
player=$2
[ "${VELTRO_GUEST:-}" = 1 ] || { echo "metronome-player.sh: runs in the guest (tests/guest/run-in-guest)" >&2; exit 2; }

# Takes and logs where the host can read them; sockets on the guest's own
# file system (the shared folder takes none).
work=$(mktemp -d "${VELTRO_GUEST_SCRATCH:-/tmp}/veltro-metronome.XXXXXX")
home=$(mktemp -d /tmp/veltro-home.XXXXXX)
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/wireplumber/main.lua.d" \
  "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d" "$XDG_STATE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER JACK_DEFAULT_SERVER

# ALSA's default device is the loopback's playback side, as a desktop's
# default is its sound card.
cat > "$HOME/.asoundrc" <<'EOF'
pcm.!default { type hw card Loopback device 0 subdevice 0 }
ctl.!default { type hw card Loopback }
EOF
# No seat nor logind here, and nothing else to share the card with.
cat > "$XDG_CONFIG_HOME/wireplumber/main.lua.d/90-veltro-guest.lua" <<'EOF'
alsa_monitor.properties["alsa.reserve"] = false
EOF
cat > "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/90-veltro-guest.lua" <<'EOF'
bluez_monitor.properties["with-logind"] = false
bluez_monitor.enabled = false
EOF

bpm=120
beat_ms=500
seconds=8
failures=0
summary=()

# Waits up to 30 s for a command to succeed.
await() {
  for _ in $(seq 300); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "gave up waiting for: $*" >&2
  return 1
}

# The notes' distances from their beats in ms, and their median.
distances() {
  /usr/bin/python3 - "$1" "$bpm" <<'EOF'
import mido, statistics, sys
path, bpm = sys.argv[1], float(sys.argv[2])
beat = 60.0 / bpm
t, ons = 0.0, []
for msg in mido.MidiFile(path):
    t += msg.time
    if msg.type == "note_on" and msg.velocity > 0:
        ons.append(t)
d = [round((x - round(x / beat) * beat) * 1000, 1) for x in ons]
print(len(d), statistics.median(d) if d else "none", " ".join(map(str, d)))
EOF
}

# take NAME [veltro-rec options...]: the player listens, veltro-rec records
# with the click; prints and judges the file.
take() {
  local name=$1
  shift
  local out="$work/$name"
  "$player" hw:Loopback,1,0 hw:VirMIDI,0 "$beat_ms" $((seconds + 8)) >"$out.player" 2>&1 &
  local pid=$!
  await grep -q '^ready' "$out.player" || { cat "$out.player"; failures=$((failures + 1)); return; }
  "$rec" --metronome --bpm "$bpm" --duration "$seconds" "$@" "$out.mid" >"$out.log" 2>&1 &
  local recpid=$!
  if [ -n "${PULSE_CHECK:-}" ]; then
    await sh -c "pactl list sink-inputs | grep -q Metronome" && echo "$name: veltro-rec plays on $(pactl info | grep '^Server Name')"
  fi
  wait "$recpid"
  local status=$?
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [ "$status" -ne 0 ]; then
    echo "$name: veltro-rec failed ($status)"
    cat "$out.log"
    failures=$((failures + 1))
    return
  fi
  local clicks count median all
  clicks=$(grep -c '^click' "$out.player")
  read -r count median all <<<"$(distances "$out.mid")"
  echo "$name: $clicks clicks heard, $count notes in the file, median distance from the beat $median ms: $all"
  /usr/bin/python3 - "$out.player" <<'EOF'
import sys
rows = [[int(w) for w in l.split()[1::2] + l.split()[4:5]] for l in open(sys.argv[1]) if l.startswith("click")]
on = [r[0] for r in rows]
print("  click spacing (ms):", " ".join(f"{(b - a) / 1e6:.1f}" for a, b in zip(on, on[1:])))
print("  answers sent late by (ms):", " ".join(f"{(r[2] - r[1]) / 1e6:.1f}" for r in rows))
EOF
  summary+=("$name $median")
  if [ -n "${JUDGE:-}" ]; then
    if [ "$count" -lt 10 ] || ! /usr/bin/python3 -c "import sys; sys.exit(0 if abs(float('$median')) <= 5 else 1)"; then
      echo "$name: FAIL: want at least 10 notes with a median within 5 ms of the beat"
      sed 's/^/  veltro-rec: /' "$out.log"
      failures=$((failures + 1))
    fi
  fi
}

both() {
  JUDGE=1 take "$1"
  take "$1-uncompensated" --no-latency-compensation
}

# 1. ALSA directly: no Pulse server runs.
both alsa

# A session bus for the servers.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
dbus-daemon --session --fork --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null

# 2. PulseAudio, on the loopback card.
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit \
  -L "module-alsa-sink device=hw:Loopback,0,0 sink_name=loopback" -L module-native-protocol-unix \
  >"$work/pulseaudio.log" 2>&1 &
pa=$!
if await pactl info; then
  PULSE_CHECK=1 both pulseaudio
else
  echo "pulseaudio: no server"; cat "$work/pulseaudio.log"; failures=$((failures + 1))
fi
kill "$pa"; wait "$pa" 2>/dev/null

# 3. PipeWire with its Pulse server and WirePlumber.
pipewire >"$work/pipewire.log" 2>&1 &
pw=$!
await test -S "$XDG_RUNTIME_DIR/pipewire-0"
wireplumber >"$work/wireplumber.log" 2>&1 &
wp=$!
pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
pp=$!
if await sh -c "pactl list short sinks | grep -q alsa_output"; then
  PULSE_CHECK=1 both pipewire-pulse
else
  echo "pipewire-pulse: no sink on the loopback card"
  pactl list short sinks
  tail -20 "$work/wireplumber.log" "$work/pipewire.log"
  failures=$((failures + 1))
fi
kill "$pp" "$wp" "$pw"; wait 2>/dev/null

echo "median distance from the beat (ms): ${summary[*]}"
exit $((failures > 0))
