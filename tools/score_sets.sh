#!/usr/bin/env bash
# Makes the two sets of clips the per-detection score is judged on, by
# running the scanner over them so the clips are what the detector really
# fires on, then prints how well the score separates them (score_eval).
#
#   tools/score_sets.sh BUILD_DIR WORK_DIR
#
# calls:   synthetic calls from gen_recording: level 0.02 to 0.5, carrier 4.1
#          to 5.4 kHz, modulation 55 to 80 Hz, 0.15 to 0.4 s, in pink or white
#          noise of RMS 0.003 to 0.12. Clips that hold no call (the
#          detector firing on the noise alone) go with the other sounds.
# others:  recorded sounds that are not calls (vehicles, machines, farm
#          animals, footsteps, weapons, doors, creatures, desktop sounds) from
#          Debian's openttd-opensfx, ufoai-sound, oxygen-sounds and
#          sound-theme-freedesktop, plus espeak-ng speech full of sibilants;
#          each sound at a peak level from -1 to -30 dBFS, once in silence and
#          once in white or pink noise.
# Needs sox, unzip, python3 and the packages above (installed when missing).
set -euo pipefail

build=$(cd "${1:?usage: score_sets.sh BUILD_DIR WORK_DIR}" && pwd)
work=${2:?usage: score_sets.sh BUILD_DIR WORK_DIR}
mkdir -p "$work"
work=$(cd "$work" && pwd)

pkgs=(sox unzip espeak-ng openttd-opensfx ufoai-sound oxygen-sounds sound-theme-freedesktop)
missing=()
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- true calls -------------------------------------------------------------
rm -rf "$work/calls" && mkdir -p "$work/calls/in"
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

# ---- scan both and score ----------------------------------------------------
rm -rf "$work/calls/out" "$work/others/out" "$work/clips"
"$build/quelvarn5-scan" -q "$work/calls/in" -o "$work/calls/out"
"$build/quelvarn5-scan" -q "$work/others/in" -o "$work/others/out"
mkdir -p "$work/clips/calls" "$work/clips/others"
# A call clip must begin between 0.6 s before a call and 0.45 s after its start.
awk -F, 'NR > 1 {
  k = int(($3 - 1.5 + 0.6) / 3.5); start = 1.5 + k * 3.5
  set = (k >= 0 && k < 8 && $3 >= start - 0.6 && $3 <= start + 0.45) ? "calls" : "others"
  print set "\t" $2
}' "$work/calls/out/detections.csv" | while IFS=$'\t' read -r set clip; do
  cp "$work/calls/out/$clip" "$work/clips/$set/calls_$(echo "$clip" | tr / _)"
done
find "$work/others/out/clips" -name '*.wav' | while read -r clip; do
  cp "$clip" "$work/clips/others/$(echo "${clip#"$work/others/out/clips/"}" | tr / _)"
done
"$build/score_eval" "$work/clips/calls" "$work/clips/others"
