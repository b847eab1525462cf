// Checks the scanner's libraries as cross-built for Windows by
// tools/ci/win-deps.sh, run under wine:
//
//   win-deps-check.exe FILES_DIR TZDATA_DIR
//
// FILES_DIR holds a 1 s, 48 kHz, 440 Hz sine at amplitude 0.5 made by the
// Linux tools as "Grüße-ø.wav/.flac/.ogg/.mp3". Each is decoded through
// sf_wchar_open; then the same tone is written with libsndfile's own
// encoders (WAV, FLAC, Vorbis, Opus, MP3) under "Grüße-ø-rt.*" and decoded
// again. The WAV is resampled 48000 -> 22050 with libsoxr, a PNG is written
// and read back, zones are loaded from TZDATA_DIR with date::set_install,
// libnova gives a sunrise, and a cpp-httplib server is set up (not started).
// Prints one line per check; exit status 1 when any failed.
#include <httplib.h>  // before anything that brings <windows.h>: winsock2 first

#include <date/tz.h>
#include <libnova/julian_day.h>
#include <libnova/solar.h>
#include <png.h>
#include <sndfile.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace {

int failures = 0;

void report(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

constexpr int kRate = 48000;
constexpr double kFreq = 440.0;
constexpr double kAmp = 0.5;
const std::wstring kName = L"Gr\u00fc\u00dfe-\u00f8";

std::vector<float> Tone(int rate, int frames) {
  std::vector<float> x(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i)
    x[static_cast<size_t>(i)] = static_cast<float>(kAmp * std::sin(2 * std::numbers::pi * kFreq * i / rate));
  return x;
}

// A decoded tone is the tone when its level and pitch are: the middle 80%
// (codec delay and padding sit at the ends), RMS within 5% of A/sqrt(2),
// zero crossings giving 440 Hz within 1%.
std::string ToneFault(const std::vector<float>& x, int rate) {
  const size_t n = x.size(), a = n / 10, b = n - n / 10;
  if (n < 1000) return "only " + std::to_string(n) + " frames";
  double sum = 0;
  int crossings = 0;
  for (size_t i = a; i < b; ++i) {
    sum += double(x[i]) * x[i];
    if (i > a && (x[i - 1] < 0) != (x[i] < 0)) ++crossings;
  }
  const double rms = std::sqrt(sum / double(b - a));
  const double freq = crossings / 2.0 / (double(b - a) / rate);
  char buf[128];
  std::snprintf(buf, sizeof buf, "rms %.4f, %.1f Hz", rms, freq);
  if (std::fabs(rms - kAmp / std::sqrt(2.0)) > 0.05 * kAmp / std::sqrt(2.0) ||
      std::fabs(freq - kFreq) > 0.01 * kFreq)
    return buf;
  return "";
}

// Decodes a whole mono file opened by its wide name; empty on failure.
std::vector<float> Decode(const std::wstring& path, std::string& fault) {
  SF_INFO info{};
  SNDFILE* f = sf_wchar_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    fault = std::string("sf_wchar_open: ") + sf_strerror(nullptr);
    return {};
  }
  std::vector<float> x;
  if (info.channels != 1 || info.samplerate != kRate) {
    fault = "channels " + std::to_string(info.channels) + ", rate " + std::to_string(info.samplerate);
  } else {
    float buf[4096];
    sf_count_t got;
    while ((got = sf_readf_float(f, buf, 4096)) > 0) x.insert(x.end(), buf, buf + got);
  }
  sf_close(f);
  return x;
}

void CheckDecode(const std::wstring& path, const std::string& label, size_t min_frames,
                 size_t max_frames) {
  std::string fault;
  std::vector<float> x = Decode(path, fault);
  if (fault.empty() && (x.size() < min_frames || x.size() > max_frames))
    fault = std::to_string(x.size()) + " frames";
  if (fault.empty()) fault = ToneFault(x, kRate);
  report(fault.empty(), label + (fault.empty() ? "" : ": " + fault));
}

struct Format {
  const char* ext;
  int format;
  size_t min_frames, max_frames;  // lossy codecs may pad
};
const Format kFormats[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, kRate},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kRate, kRate},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, kRate, kRate},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, kRate, kRate + 2000},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, kRate, kRate + 3000},
};

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }  // ASCII

void CheckSoundFiles(const std::wstring& dir) {
  // Made on Linux.
  for (const Format& f : kFormats) {
    const std::wstring path = dir + L"/" + kName + L"." + Widen(f.ext);
    if (std::string(f.ext) == "opus") continue;  // no Linux encoder at hand; written below
    CheckDecode(path, std::string("decode Linux-made .") + f.ext, f.min_frames, f.max_frames);
  }
  // libsndfile's own encoders, then its decoders.
  const std::vector<float> tone = Tone(kRate, kRate);
  for (const Format& f : kFormats) {
    const std::wstring path = dir + L"/" + kName + L"-rt." + Widen(f.ext);
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = f.format;
    SNDFILE* out = sf_wchar_open(path.c_str(), SFM_WRITE, &info);
    const std::string label = std::string("write and decode .") + f.ext;
    if (out == nullptr) {
      report(false, label + ": " + sf_strerror(nullptr));
      continue;
    }
    const sf_count_t wrote = sf_writef_float(out, tone.data(), kRate);
    sf_close(out);
    // The name on disk is the Unicode one, not bytes taken for another code page.
    if (wrote != kRate || !std::filesystem::exists(std::filesystem::path(path))) {
      report(false, label + ": not written under its Unicode name");
      continue;
    }
    CheckDecode(path, label, f.min_frames, f.max_frames);
  }
}

void CheckResample(const std::wstring& dir) {
  std::string fault;
  const std::vector<float> in = Decode(dir + L"/" + kName + L".wav", fault);
  std::vector<float> out(30000);
  size_t idone = 0, odone = 0;
  if (fault.empty()) {
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t e = soxr_oneshot(kRate, 22050, 1, in.data(), in.size(), &idone, out.data(),
                                  out.size(), &odone, nullptr, &q, nullptr);
    if (e != nullptr) fault = e;
  }
  if (fault.empty() && odone != 22050) fault = std::to_string(odone) + " frames out";
  out.resize(odone);
  if (fault.empty()) fault = ToneFault(out, 22050);
  report(fault.empty(), "soxr 48000 -> 22050" + (fault.empty() ? "" : ": " + fault));
}

void CheckPng(const std::string& dir) {
  const std::string path = dir + "/gradient.png";
  constexpr unsigned kW = 37, kH = 11;  // odd sizes: rows are not padded
  std::vector<png_byte> pixels(kW * kH * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<png_byte>(i * 7 % 251);
  png_image w{};
  w.version = PNG_IMAGE_VERSION;
  w.width = kW;
  w.height = kH;
  w.format = PNG_FORMAT_RGB;
  bool ok = png_image_write_to_file(&w, path.c_str(), 0, pixels.data(), 0, nullptr) != 0;
  std::string fault = ok ? "" : w.message;
  png_image r{};
  r.version = PNG_IMAGE_VERSION;
  std::vector<png_byte> back;
  if (ok && png_image_begin_read_from_file(&r, path.c_str()) != 0) {
    r.format = PNG_FORMAT_RGB;
    back.resize(PNG_IMAGE_SIZE(r));
    ok = png_image_finish_read(&r, nullptr, back.data(), 0, nullptr) != 0;
    if (!ok) fault = r.message;
  } else if (ok) {
    ok = false;
    fault = r.message;
  }
  if (ok && (r.width != kW || r.height != kH || back != pixels)) {
    ok = false;
    fault = "pixels differ";
  }
  report(ok, "png write and read" + (fault.empty() ? "" : ": " + fault));
}

std::string Offset(std::chrono::seconds s) {
  const long m = static_cast<long>(s.count() / 60);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", m < 0 ? '-' : '+', std::labs(m) / 60,
                std::labs(m) % 60);
  return buf;
}

void CheckZones(const std::string& tzdir) {
  date::set_install(tzdir);
  struct Case {
    const char* zone;
    const char* july;
    const char* january;
  };
  // Whole and half hours, both hemispheres, and Lord Howe's half-hour DST.
  const Case cases[] = {{"Europe/Berlin", "+02:00", "+01:00"},
                        {"America/New_York", "-04:00", "-05:00"},
                        {"Australia/Lord_Howe", "+10:30", "+11:00"},
                        {"UTC", "+00:00", "+00:00"}};
  const auto july = date::sys_days{date::year{2026} / 7 / 1};
  const auto january = date::sys_days{date::year{2026} / 1 / 15};
  try {
    std::printf("     tzdata %s\n", date::get_tzdb().version.c_str());
    for (const Case& c : cases) {
      const date::time_zone* z = date::locate_zone(c.zone);
      const std::string j = Offset(z->get_info(july).offset);
      const std::string w = Offset(z->get_info(january).offset);
      report(j == c.july && w == c.january,
             std::string(c.zone) + " July 2026 " + j + ", January 2026 " + w);
    }
  } catch (const std::exception& e) {
    report(false, std::string("zone database: ") + e.what());
  }
}

void CheckNova() {
  // Berlin, 21 June 2026: the sun rises about 02:43 UTC.
  ln_date d{2026, 6, 21, 0, 0, 0.0};
  const double jd = ln_get_julian_day(&d);
  ln_lnlat_posn berlin{13.405, 52.52};
  ln_rst_time rst{};
  bool ok = ln_get_solar_rst(jd, &berlin, &rst) == 0;
  ln_date rise{};
  if (ok) ln_get_date(rst.rise, &rise);
  const double minutes = rise.hours * 60 + rise.minutes + rise.seconds / 60;
  ok = ok && jd == 2461212.5 && std::fabs(minutes - (2 * 60 + 43)) < 3;
  char buf[96];
  std::snprintf(buf, sizeof buf, "libnova: JD %.1f, Berlin sunrise %02d:%02d UTC", jd, rise.hours,
                rise.minutes);
  report(ok, buf);
}

void CheckHttp() {
  httplib::Server server;
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  report(server.is_valid(), "cpp-httplib server set up");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: win-deps-check FILES_DIR TZDATA_DIR\n");
    return 2;
  }
  const std::string files = argv[1];
  CheckSoundFiles(Widen(files));
  CheckResample(Widen(files));
  CheckPng(files);
  CheckZones(argv[2]);
  CheckNova();
  CheckHttp();
  std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks FAILED");
  return failures == 0 ? 0 : 1;
}
