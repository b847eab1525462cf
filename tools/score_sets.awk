# Prints one gen_recording command line (arguments, then the output name) per
# recording of the set `set`; every value comes from a seeded generator, so
# the same set comes out every time.
function rnd() { s = (s * 16807) % 2147483647; return s / 2147483647 }
function between(lo, hi) { return lo + (hi - lo) * rnd() }
# Peak amplitude of a pulse call whose mean power over the call stands snr dB
# above white noise of RMS rms in the 1.5 kHz of the call band: the noise
# has rms^2 * 1500 / 11025 there, the call A^2 / 2 times the share of time
# its pulses fill, weighted by their shape (the harmonic lies above the band).
function amp(snr, rms, rate, width, shape,   fill, e, a) {
  e = (shape == 0) ? 0.375 : (shape == 1) ? 0.226 : 1 - 1.25 * 0.5 / width
  fill = rate * width / 1000 * e
  a = sqrt(rms * rms * 1500 / 11025 * exp(snr / 10 * log(10)) / (0.5 * fill))
  return a > 0.9 ? 0.9 : a
}
# Eight pulse calls at 1.5 s, 5 s, ... 26 s; rate fixes the pulse rate when
# above 0 (the echo is matched to it), lo and hi bound the carrier.
function pulses(snr, rms, rate, boost,   c, line, r, w, sh, f, sw, h, j, d, a) {
  line = ""
  for (c = 0; c < 8; c++) {
    r = rate > 0 ? rate : between(55, 80)
    w = between(2, 8); sh = int(3 * rnd()); h = rnd() < 0.5 ? 0 : between(0.1, 0.5)
    j = between(0, 0.2); d = between(0.15, 0.4)
    f = between(4100, 5400); sw = between(4100, 5400) - f
    a = amp(snr, rms, r, w, sh) * boost; if (a > 0.9) a = 0.9
    line = line sprintf(" --pulses %.3f,%.3f,%.0f,%.2f,%.4f,%.2f,%d,%.0f,%.2f,%.3f", 1.5 + c * 3.5, d, f, r, a, w, sh, sw, h, j)
  }
  return line
}
BEGIN {
  s = seed
  for (k = 1; k <= n; k++) {
    rms = 0.003 * exp(log(10) * rnd())
    if (set == "pulses") {
      snr = int(between(6, 26))
      printf "--duration 30 --seed %d --noise white,%.4f%s %s_snr%d_%02d.wav\n", k, rms, pulses(snr, rms, 0, 1), set, snr, k
    } else if (set ~ /^snr/) {
      snr = substr(set, 4) + 0
      printf "--duration 30 --seed %d --noise white,%.4f%s %s_%02d.wav\n", k, rms, pulses(snr, rms, 0, 1), set, k
    } else if (set ~ /^far/) {
      snr = int(between(6, 26)); rate = between(55, 80); fx = ""; boost = 1
      if (set == "far_absorb" || set == "far_all") {
        db = between(4, 12); fx = fx sprintf(" --absorb %.1f", db)
        boost = exp(db * 0.9 / 20 * log(10))  # the band centre loses about 0.9 of the 5 kHz figure
      }
      if (set == "far_echo" || set == "far_all") fx = fx sprintf(" --echo %.2f,%.2f", 500 / rate, between(0.5, 0.9))
      if (set == "far_reverb" || set == "far_all") fx = fx sprintf(" --reverb 1,%.2f", between(0.3, 1.2))
      printf "--duration 30 --seed %d --noise white,%.4f%s%s %s_snr%d_%02d.wav\n", k, rms, fx, pulses(snr, rms, rate, boost), set, snr, k
    } else if (set == "lowband_calls" || set == "lowband") {
      # 2 to 3.5 kHz 20 dB louder per Hz than the call band (both 1.5 kHz wide).
      bg = sprintf(" --band-noise 2000,3500,%.4f", 10 * rms * sqrt(1500 / 11025))
      calls = set == "lowband" ? "" : pulses(17, rms, 0, 1)
      printf "--duration 30 --seed %d --noise white,%.4f%s%s %s%s_%02d.wav\n", k, rms, bg, calls, set, set == "lowband" ? "" : "_snr17", k
    } else if (set == "trills" || set == "chirps") {
      line = ""
      for (t = 0.5; t < 28; t += dur + between(0.5, 2)) {
        dur = between(2, 8); if (t + dur > 29.5) dur = 29.5 - t
        f = between(4000, 6000); r = between(40, 90); a = 0.01 * exp(log(50) * rnd())
        broad = rnd() < 0.5 ? 0 : between(300, 1500)
        if (f - broad / 2 < 4000) f = 4000 + broad / 2
        if (f + broad / 2 > 6000) f = 6000 - broad / 2
        if (set == "trills")
          line = line sprintf(" --trill %.3f,%.3f,%.0f,%.2f,%.4f,%.2f,0,0,%.0f", t, dur, f, r, a, between(0.3, 0.7) * 1000 / r, broad)
        else
          line = line sprintf(" --trill %.3f,%.3f,%.0f,%.2f,%.4f,%.2f,%.3f,%.3f,%.0f", t, dur, f, r, a, between(0.3, 0.7) * 1000 / r, between(0.08, 0.4), between(0.15, 1.0), broad)
      }
      printf "--duration 30 --seed %d --noise %s,%.4f%s %s_%02d.wav\n", k, rnd() < 0.5 ? "white" : "pink", rms, line, set, k
    } else if (set == "engines") {
      line = ""
      for (t = 0.5; t < 27; t += dur + between(0.3, 1.5)) {
        dur = between(2, 9); if (t + dur > 29.5) dur = 29.5 - t
        line = line sprintf(" --engine %.3f,%.3f,%.2f,%.4f,%.1f", t, dur, between(50, 72), 0.02 * exp(log(30) * rnd()), between(3, 9))
      }
      printf "--duration 30 --seed %d --noise %s,%.4f%s %s_%02d.wav\n", k, rnd() < 0.5 ? "white" : "pink", rms, line, set, k
    }
  }
}
