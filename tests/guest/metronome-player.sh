#!/usr/bin/env bash
# Run in the guest (run-in-guest): a perfectly timed player answers
# veltro-rec's click one beat after hearing it, on ALSA directly, through
# PulseAudio and through PipeWire's Pulse server. The click goes to the
# loopback card's device 0; the player hears it on device 1 and plays on a
# virmidi keyboard. In each take's file the answered notes must lie on the
# beat: median within 5 ms (the emulated loopback moves in 4 ms steps), over
# the notes the player managed to answer on time.
# With VELTRO_METRONOME_FIGURES=1 each path also runs once with
# --no-latency-compensation, which shows how late the click is heard; those
# figures are printed, not judged.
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
starved=()

# Waits up to 30 s for a command to succeed.
await() {
  for _ in $(seq 300); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "gave up waiting for: $*" >&2
  return 1
}

# judge FILE PLAYER_LOG: the notes' distances from their beats in ms. The
# player is perfect only when its answer left on time: a note whose answer
# the guest's scheduler held back more than 2 ms is shown but not judged.
# Prints "JUDGED MEDIAN" then the details.
judge() {
  /usr/bin/python3 - "$1" "$2" "$bpm" <<'EOF'
import mido, statistics, sys
path, log, bpm = sys.argv[1], sys.argv[2], float(sys.argv[3])
beat = 60.0 / bpm
t, ons = 0.0, []
for msg in mido.MidiFile(path):
    t += msg.time
    if msg.type == "note_on" and msg.velocity > 0:
        ons.append(t)
rows = [[int(w) for w in l.split()[1::2] + l.split()[4:5]] for l in open(log) if l.startswith("click")]
d = [round((x - round(x / beat) * beat) * 1000, 1) for x in ons]
late = [(r[2] - r[1]) / 1e6 for r in rows]
judged = [x for x, l in zip(d, late) if l <= 2.0]
print(len(judged), statistics.median(judged) if judged else "none")
print(f"  {len(rows)} clicks heard, {len(d)} notes in the file")
print("  distance from the beat (ms):", *d)
print("  answer sent late by (ms):   ", *(f"{l:.1f}" for l in late))
print("  click spacing (ms):         ", *(f"{(b[0] - a[0]) / 1e6:.1f}" for a, b in zip(rows, rows[1:])))
EOF
}

# take NAME [veltro-rec options...]: the player listens, veltro-rec records
# with the click; prints and judges the file.
take() {
  local name=$1
  shift
  local out="$work/$name"
  "$player" hw:Loopback,1,0 hw:VirMIDI,0 "$beat_ms" $((seconds + 120)) >"$out.player" 2>&1 &
  local pid=$!
  await grep -q '^ready' "$out.player" || { cat "$out.player"; failures=$((failures + 1)); return; }
  "$rec" --metronome --bpm "$bpm" --duration "$seconds" "$@" "$out.mid" >"$out.log" 2>&1 &
  local recpid=$!
  # What the loopback card says of both sides while the take runs.
  (sleep 5; for f in /proc/asound/Loopback/cable#0 /proc/asound/Loopback/pcm0p/sub0/hw_params \
    /proc/asound/Loopback/pcm0p/sub0/status /proc/asound/Loopback/pcm1c/sub0/status; do
    echo "== $f"; cat "$f"; done
    [ -z "${PULSE_CHECK:-}" ] || { pactl list sink-inputs; pactl list sinks; }) >"$out.proc" 2>&1 &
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
  local result judged median
  result=$(judge "$out.mid" "$out.player")
  read -r judged median <<<"$(head -1 <<<"$result")"
  echo "$name: median distance from the beat $median ms over $judged notes answered on time"
  tail -n +2 <<<"$result"
  summary+=("$name $median")
  if [ -n "${JUDGE:-}" ]; then
    if [ "$judged" -lt 5 ]; then
      # The guest's CPUs were held back by the host so often that the player
      # could not play on time: nothing to judge, and no fault of Veltro's.
      echo "$name: not judged: fewer than 5 answers left on time"
      starved+=("$name")
    elif ! /usr/bin/python3 -c "import sys; sys.exit(0 if abs(float('$median')) <= 5 else 1)"; then
      echo "$name: FAIL: want the median within 5 ms of the beat"
      sed 's/^/  veltro-rec: /' "$out.log"
      failures=$((failures + 1))
    fi
  fi
}

both() {
  JUDGE=1 take "$1"
  [ -z "${VELTRO_METRONOME_FIGURES:-}" ] || take "$1-uncompensated" --no-latency-compensation
}

paths=${VELTRO_METRONOME_PATHS:-alsa pulseaudio pipewire-pulse}
want() { [[ " $paths " == *" $1 "* ]]; }

# 1. ALSA directly: no Pulse server runs.
want alsa && both alsa

# A session bus for the servers.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
dbus-daemon --session --fork --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null

# 2. PulseAudio, on the loopback card.
if want pulseaudio; then
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit \
  -L "module-alsa-sink device=hw:Loopback,0,0 sink_name=loopback" -L module-native-protocol-unix \
  >"$work/server-pulseaudio.log" 2>&1 &
pa=$!
if await pactl info; then
  PULSE_CHECK=1 both pulseaudio
else
  echo "pulseaudio: no server"; cat "$work/server-pulseaudio.log"; failures=$((failures + 1))
fi
kill "$pa"; wait "$pa" 2>/dev/null
fi

# 3. PipeWire with its Pulse server and WirePlumber.
if want pipewire-pulse; then
PIPEWIRE_DEBUG=3 pipewire >"$work/server-pipewire.log" 2>&1 &
pw=$!
await test -S "$XDG_RUNTIME_DIR/pipewire-0"
wireplumber >"$work/server-wireplumber.log" 2>&1 &
wp=$!
pipewire-pulse >"$work/server-pipewire-pulse.log" 2>&1 &
pp=$!
if await sh -c "pactl list short sinks | grep -q alsa_output"; then
  PULSE_CHECK=1 both pipewire-pulse
else
  echo "pipewire-pulse: no sink on the loopback card"
  pactl list short sinks
  tail -20 "$work/server-wireplumber.log" "$work/server-pipewire.log"
  failures=$((failures + 1))
fi
kill "$pp" "$wp" "$pw"; wait 2>/dev/null
fi

echo "median distance from the beat (ms): ${summary[*]}"
[ "$failures" -eq 0 ] || exit 1
if [ ${#starved[@]} -gt 0 ]; then
  echo "SKIP: the guest was too starved to judge ${starved[*]}: its player could not answer on time"
  exit 77
fi
