#!/usr/bin/env bash
# Makes the named sets of clips the per-detection score is judged on, by
# running the scanner over them so the clips are what the detector really
# fires on, then prints how well the score separates them (score_eval).
#
#   tools/score_sets.sh BUILD_DIR WORK_DIR
#
# The clips end up in WORK_DIR/sets/calls/NAME and WORK_DIR/sets/others/NAME.
# Every call recording is 30 s with 8 calls at 1.5 s, 5 s, ... 26 s; a clip
# there that holds no call goes to the other-sound set "falsehits". Values
# come from seeded generators (tools/score_sets.awk), so every run makes the
# same sets. Call sets:
# clean:   the amplitude-modulated tones of gen_recording --call: level 0.02
#          to 0.5, carrier 4.1 to 5.4 kHz, modulation 55 to 80 Hz, 0.15 to
#          0.4 s, in pink or white noise of RMS 0.003 to 0.12.
# pulses:  pulse trains (--pulses): 55 to 80 pulses a second of 2 to 8 ms,
#          three pulse shapes, a sweep within 4.1 to 5.4 kHz, half with a
#          second harmonic, gaps jittered by up to 20 %, 0.15 to 0.4 s, at an
#          in-band SNR of 6 to 25 dB (in the name: pulses_snrN_K).
# far_*:   such calls heard from afar: air absorption of 4 to 12 dB at 5 kHz,
#          reverberation as loud as the direct sound (T60 0.3 to 1.2 s), an
#          echo half a pulse period late, and all three (far_all).
# snrN:    the SNR ladder, pulse calls at N dB in-band SNR in white noise.
# lowband_calls: pulse calls 17 dB above a background whose 2 to 3.5 kHz
#          is 20 dB louder per Hz than the call band.
# in_night: pulse calls in Debian's recorded night, crickets, wind, water,
#          thunder and fire ambiences (ufoai-sound) and rain and waves
#          (tuxpaint-plugins-default), each looped to 30 s.
# Other-sound sets: lowband (that background alone), night (those ambiences
# alone), trills and chirps (insects: 4 to 6 kHz carriers, tone or band,
# 40 to 90 pulses a second, for seconds on end or in bursts), engines (F0
# 50 to 72 Hz, harmonics up to 8 kHz), falsehits (above), and
# sounds:  recorded sounds that are not calls (vehicles, machines, farm
#          animals, footsteps, weapons, doors, creatures, desktop sounds) from
#          Debian's openttd-opensfx, ufoai-sound, oxygen-sounds and
#          sound-theme-freedesktop, plus espeak-ng speech full of sibilants;
#          each sound at a peak level from -1 to -30 dBFS, once in silence and
#          once in white or pink noise.
# Needs sox, unzip, python3 and the packages above (installed when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# sox dithers and seeds its noise from the clock unless told to repeat.
sox() { command sox -R "$@"; }

build=$(cd "${1:?usage: score_sets.sh BUILD_DIR WORK_DIR}" && pwd)
work=${2:?usage: score_sets.sh BUILD_DIR WORK_DIR}
mkdir -p "$work"
work=$(cd "$work" && pwd)

pkgs=(sox unzip espeak-ng openttd-opensfx ufoai-sound oxygen-sounds sound-theme-freedesktop tuxpaint-plugins-default)
missing=()
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- true calls -------------------------------------------------------------
rm -rf "$work/calls" "$work/sets" "$work/gen" && mkdir -p "$work/calls/in"
# 60 recordings of 30 s, 8 calls each (at 1.5 s, 5 s, ... 26 s), every parameter drawn from a seeded
# sequence so the set is the same every time.
awk -v work="$work" 'BEGIN {
  s = 12345
  for (r = 1; r <= 60; r++) {
    s = (s * 1103515245 + 12345) % 2147483648; kind = (s % 2) ? "white" : "pink"
    s = (s * 1103515245 + 12345) % 2147483648; rms = 0.003 * exp(log(40) * (s / 2147483648))
    line = sprintf("--duration 30 --seed %d --noise %s,%.4f", r, kind, rms)
    for (c = 0; c < 8; c++) {
      s = (s * 1103515245 + 12345) % 2147483648; dur = 0.15 + 0.25 * (s / 2147483648)
      s = (s * 1103515245 + 12345) % 2147483648; f = 4100 + 1300 * (s / 2147483648)
      s = (s * 1103515245 + 12345) % 2147483648; m = 55 + 25 * (s / 2147483648)
      s = (s * 1103515245 + 12345) % 2147483648; a = 0.02 * exp(log(25) * (s / 2147483648))
      line = line sprintf(" --call %.3f,%.3f,%.0f,%.2f,%.4f", 1.5 + c * 3.5, dur, f, m, a)
    }
    printf "%s %s/calls/in/call_%02d.wav\n", line, work, r
  }
}' | while read -r args; do
  # shellcheck disable=SC2086
  "$build/gen_recording" $args
done

# ---- generated sets ---------------------------------------------------------
# gen/NAME/in holds the recordings of set NAME, one gen_recording line each.
generated=(pulses far_absorb far_reverb far_echo far_all snr20 snr17 snr14 snr11 snr8 snr6 snr4 snr3 snr2 snr1 snr0
           lowband_calls lowband trills chirps engines)
count() { case "$1" in pulses) echo 30 ;; far_*) echo 12 ;; snr*) echo 6 ;; *) echo 12 ;; esac; }
seed=100
for name in "${generated[@]}"; do
  seed=$((seed + 1))
  mkdir -p "$work/gen/$name/in"
  awk -v set="$name" -v n="$(count "$name")" -v seed="$seed" -f "$here/score_sets.awk" | while read -r args; do
    out=${args##* }
    # shellcheck disable=SC2086
    "$build/gen_recording" ${args% *} "$work/gen/$name/in/$out"
  done
done

# ---- other sounds -----------------------------------------------------------
rm -rf "$work/others" && mkdir -p "$work/others/raw/ttd" "$work/others/one" "$work/others/in"
python3 - "$work/others/raw/ttd" <<'EOF'
# The sound set is one catalogue file: a table of (offset, size) pairs, then
# per entry a name length byte, the name and a RIFF wave.
import os, struct, sys
data = open('/usr/share/games/openttd/baseset/opensfx/opensfx.cat', 'rb').read()
count = (struct.unpack_from('<I', data, 0)[0] & 0x7fffffff) // 8
for i in range(count):
    off, size = struct.unpack_from('<II', data, i * 8)
    off &= 0x7fffffff
    name_len = data[off]
    open(os.path.join(sys.argv[1], '%02d.wav' % i), 'wb').write(data[off + 1 + name_len:off + size])
EOF
(cd "$work/others/raw" && unzip -q -o /usr/share/games/ufoai/base/0snd.pk3)
texts=("She sells sea shells by the sea shore, surely, certainly."
       "Six sick hicks nick six slick bricks with picks and sticks."
       "Susie says she sees the sunshine; so sweet, so soft, so still."
       "Chess, sushi, fish, and such; the shop closes soon, Sasha."
       "Statistics show sixty-six successive successes."
       "The sixth sheikh's sixth sheep's sick."
       "Whistling winds sweep across the grass, hissing softly."
       "Zest, zeal, zigzag: the cicadas sizzle in the haze."
       "Zany zebras zigzag, buzzing, whizzing, dozens of them."
       "Measure the vision of azure zones; the zoo's bees buzz.")
n=0
for v in en en+f3 en+m3 de fr es en-us+f2 sv; do
  for speed in 130 175 220; do
    for pitch in 0 15 30 60 90; do
      n=$((n + 1))
      espeak-ng -v "$v" -s "$speed" -p "$pitch" -w "$work/others/raw/speech_$n.wav" "${texts[$((n % 10))]}"
    done
  done
done
i=0
while IFS= read -r f; do
  i=$((i + 1))
  gain=$((-1 - (i * 7 % 30)))
  sox -q "$f" -r 22050 -c 1 -b 16 "$work/others/one/$(printf %04d $i).wav" norm "$gain" pad 0.5 0.5 trim 0 20 \
    2>/dev/null || echo "score_sets: skipped $f (sox cannot read it)" >&2
done < <({ find "$work/others/raw" -type f \( -name '*.wav' -o -name '*.ogg' \) | sort
           dpkg -L oxygen-sounds sound-theme-freedesktop | grep -E '\.(ogg|oga)$' | sort; })
# Groups of 25 sounds make one recording; each is scanned in silence, in
# light noise and in heavy noise.
k=0
find "$work/others/one" -name '*.wav' | sort | xargs -n 25 echo | while read -r group; do
  k=$((k + 1))
  # shellcheck disable=SC2086
  sox $group "$work/others/in/other_$k.wav"
  len=$(soxi -D "$work/others/in/other_$k.wav")
  if [ $((k % 2)) = 0 ]; then noise=pinknoise; else noise=whitenoise; fi
  for vol in 0.01 0.05; do
    sox -n -r 22050 -c 1 -b 16 "$work/others/noise.wav" synth "$len" "$noise" vol "$vol"
    sox -m "$work/others/in/other_$k.wav" "$work/others/noise.wav" "$work/others/in/other_${k}_noise$vol.wav"
  done
done

# Real ambiences, looped to 30 s: alone they are the set "night"; with
# pulse calls mixed in, "in_night".
mkdir -p "$work/gen/night/in" "$work/gen/in_night/in" "$work/gen/in_night/calls"
awk -v set=snr12 -v n=16 -v seed=200 -f "$here/score_sets.awk" | while read -r args; do
  # The calls alone: the ambience is their background.
  # shellcheck disable=SC2001
  out=${args##* } quiet=$(echo "${args% *}" | sed 's/--noise white,[0-9.]*/--noise none/')
  # shellcheck disable=SC2086
  "$build/gen_recording" $quiet "$work/gen/in_night/calls/$out"
done
k=0
amb=$work/others/raw/sound/ambience magic=/usr/share/tuxpaint/sounds/magic
for f in "$amb"/{ufo_night_atm,cricket_loop,arcticwind,water,water01,water02,water03,waterfontain,thunder1,thunder2}.ogg \
         "$amb"/{thunder3,fire,firesoft,smallfire}.ogg "$magic"/{rain,waves}.ogg; do
  k=$((k + 1))
  a=$(basename "$f" .ogg)
  gain=$((-6 - (k * 5 % 20)))
  sox -q "$f" -r 22050 -c 1 -b 16 "$work/gen/night/in/night_$a.wav" repeat 60 trim 0 30 norm "$gain"
  sox -q -m "$work/gen/night/in/night_$a.wav" "$work/gen/in_night/calls/snr12_$(printf %02d $k).wav" \
    "$work/gen/in_night/in/in_night_$a.wav"
done
rm -rf "$work/gen/in_night/calls"

# ---- scan and score ---------------------------------------------------------
rm -rf "$work/calls/out" "$work/others/out"
jobs=-j4
"$build/quelvarn5-scan" -q $jobs "$work/calls/in" -o "$work/calls/out"
"$build/quelvarn5-scan" -q $jobs "$work/others/in" -o "$work/others/out"
for name in "${generated[@]}" night in_night; do
  "$build/quelvarn5-scan" -q $jobs "$work/gen/$name/in" -o "$work/gen/$name/out"
done
# Files the clips of one scan into set folders: those of a call recording
# by whether they begin between 0.6 s before a call and 0.45 s after its
# start, those of other sounds all into OTHER.
file_clips() {  # OUT_DIR CALLS_SET OTHER_SET
  local out=$1 calls=$2 other=$3
  mkdir -p "$work/sets/others/$other"
  [ -z "$calls" ] || mkdir -p "$work/sets/calls/$calls"
  awk -F, -v calls="$calls" -v other="$other" 'NR > 1 {
    k = int(($3 - 1.5 + 0.6) / 3.5); start = 1.5 + k * 3.5
    call = calls != "" && k >= 0 && k < 8 && $3 >= start - 0.6 && $3 <= start + 0.45
    print (call ? "calls/" calls : "others/" other) "\t" $2 "\t" $11 "\t" $14 "\t" $15 "\t" $16
  }' "$out/detections.csv" | while IFS=$'\t' read -r set clip score beat band persistence; do
    name=$(basename "$(dirname "$clip")")_$(basename "$clip")
    cp "$out/$clip" "$work/sets/$set/$name"
    # The score the scan stored, made with the sound around the clip.
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$score" "$beat" "$band" "$persistence" >>"$work/sets/$set/stored.tsv"
  done
}
made() { echo $(($(find "$1" -name '*.wav' | wc -l) * 8)) > "$2/made.txt"; }
file_clips "$work/calls/out" clean falsehits
made "$work/calls/in" "$work/sets/calls/clean"
file_clips "$work/others/out" "" sounds
for name in "${generated[@]}" night in_night; do
  case "$name" in
    lowband | night | trills | chirps | engines) file_clips "$work/gen/$name/out" "" "$name" ;;
    *) file_clips "$work/gen/$name/out" "$name" falsehits
       made "$work/gen/$name/in" "$work/sets/calls/$name" ;;
  esac
done
calls=() others=()
for name in clean "${generated[@]}" in_night; do
  [ -d "$work/sets/calls/$name" ] && calls+=("$work/sets/calls/$name")
done
for name in sounds night lowband trills chirps engines falsehits; do others+=("$work/sets/others/$name"); done
"$build/score_eval" --calls "${calls[@]}" --others "${others[@]}"
