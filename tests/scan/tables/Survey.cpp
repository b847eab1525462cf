#include "scan/tables/Survey.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qv::scan {
namespace {

int64_t Utc(int y, unsigned m, unsigned d, int h, int mi = 0, int s = 0) {
    using namespace std::chrono;
    const auto t = date::sys_days{date::year{y} / date::month{m} / date::day{d}} + hours{h} + minutes{mi} + seconds{s};
    return duration_cast<microseconds>(t.time_since_epoch()).count();
}

// A recording of `seconds` with 2-second detections starting at the given
// offsets.
RecordingResult Rec(std::optional<int64_t> start, double seconds, std::vector<double> detectionsAt = {}) {
    RecordingResult r;
    r.recording = "rec.wav";
    r.outcome = Outcome::kOk;
    r.duration = seconds;
    r.secondsRead = seconds;
    r.samples = std::llround(seconds * 22050);
    r.start = start;
    for (double t : detectionsAt) {
        Detection d;
        d.firstSample = std::llround(t * 22050);
        d.lastSample = std::llround((t + 2.0) * 22050) - 1;
        r.detections.push_back(d);
    }
    return r;
}

SiteZone Zone(const char* text) {
    SiteZone z;
    std::string error;
    EXPECT_TRUE(ParseSiteZone(text, z, &error)) << error;
    return z;
}

SurveyRecording In(const RecordingResult& r, const char* site, const char* zone, int64_t calls = -1,
                   std::vector<double> scores = {}) {
    SurveyRecording s;
    s.result = &r;
    s.site = site;
    s.zone = Zone(zone);
    s.callsNotClipped = calls;
    s.scores = std::move(scores);
    return s;
}

// The rows below the header, without their line ends.
std::vector<std::string> Body(const std::string& csv) {
    std::vector<std::string> rows;
    size_t pos = csv.find("\r\n");
    while (pos != std::string::npos && pos + 2 < csv.size()) {
        const size_t end = csv.find("\r\n", pos + 2);
        rows.push_back(csv.substr(pos + 2, end - pos - 2));
        pos = end;
    }
    return rows;
}

std::string Header(const std::string& csv) { return csv.substr(0, csv.find("\r\n")); }

TEST(SurveyNights, GapsAndNightsWithoutDetections) {
    const RecordingResult a = Rec(Utc(2026, 6, 1, 20), 3600, {600, 1800});  // 22:00 CEST
    const RecordingResult b = Rec(Utc(2026, 6, 2, 20), 3600);
    const RecordingResult c = Rec(Utc(2026, 6, 4, 20), 3600, {100});
    const SurveyTables t =
        BuildSurvey({In(a, "A", "Europe/Berlin", 2), In(b, "A", "Europe/Berlin", 0), In(c, "A", "Europe/Berlin", 1)},
                    SurveyOptions{});
    EXPECT_EQ(Header(t.nights), kNightsHeader);
    EXPECT_EQ(Body(t.nights),
              (std::vector<std::string>{
                  "A,2026-06-01,60.00,2,,2026-06-01T22:10:00.000+02:00,2026-06-01T20:10:00.000Z,"
                  "2026-06-01T22:30:00.000+02:00,2026-06-01T20:30:00.000Z,2,2",
                  "A,2026-06-02,60.00,0,,,,,,0,0",
                  "A,2026-06-04,60.00,1,,2026-06-04T22:01:40.000+02:00,2026-06-04T20:01:40.000Z,"
                  "2026-06-04T22:01:40.000+02:00,2026-06-04T20:01:40.000Z,1,1",
              }));
    // The night without recordings is a column with an empty cell.
    EXPECT_EQ(Header(t.occupancy), "site,y.1,y.2,y.3,y.4,recorded_min.1,recorded_min.2,recorded_min.3,recorded_min.4");
    EXPECT_EQ(Body(t.occupancy), std::vector<std::string>{"A,1,0,,1,60.00,60.00,,60.00"});
    EXPECT_TRUE(t.notes.empty());
}

TEST(SurveyNights, EachSiteInItsOwnZone) {
    // One UTC moment: afternoon in Berlin (night of 06-02), morning in New
    // York (still the night of 06-01).
    const RecordingResult berlin = Rec(Utc(2026, 6, 2, 14), 600, {0});
    const RecordingResult ny = Rec(Utc(2026, 6, 2, 14), 600, {0});
    const SurveyTables t =
        BuildSurvey({In(ny, "NYC", "America/New_York"), In(berlin, "Berlin", "Europe/Berlin")}, SurveyOptions{});
    EXPECT_EQ(Body(t.nights), (std::vector<std::string>{
                                  "Berlin,2026-06-02,10.00,1,,2026-06-02T16:00:00.000+02:00,2026-06-02T14:00:00.000Z,"
                                  "2026-06-02T16:00:00.000+02:00,2026-06-02T14:00:00.000Z,1,",
                                  "NYC,2026-06-01,10.00,1,,2026-06-02T10:00:00.000-04:00,2026-06-02T14:00:00.000Z,"
                                  "2026-06-02T10:00:00.000-04:00,2026-06-02T14:00:00.000Z,1,",
                              }));
    EXPECT_EQ(Body(t.occupancy), (std::vector<std::string>{"Berlin,,1,,10.00", "NYC,1,,10.00,"}));
}

TEST(SurveyNights, RecordingAcrossNoonIsSplit) {
    // 11:00 to 13:00 CEST: an hour in each night, and a call in each.
    const RecordingResult r = Rec(Utc(2026, 6, 2, 9), 7200, {1800, 5400});
    const SurveyTables t = BuildSurvey({In(r, "A", "Europe/Berlin", 2)}, SurveyOptions{});
    const std::vector<std::string> rows = Body(t.nights);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 26), "A,2026-06-01,60.00,1,,2026");
    EXPECT_EQ(rows[1].substr(0, 26), "A,2026-06-02,60.00,1,,2026");
    // The recording's count of calls goes to the night of its first call.
    EXPECT_EQ(rows[0].substr(rows[0].size() - 4), ",1,2");
    EXPECT_EQ(rows[1].substr(rows[1].size() - 4), ",1,0");
}

TEST(SurveyNights, OverlappingRecordingsCountOnce) {
    // 20:00-21:00Z, 20:30-21:30Z and one inside the first: 90 minutes. The
    // call at 20:30Z heard by two recorders is two detections in one minute.
    const RecordingResult a = Rec(Utc(2026, 6, 1, 20), 3600, {1800});
    const RecordingResult b = Rec(Utc(2026, 6, 1, 20, 30), 3600, {0});
    const RecordingResult c = Rec(Utc(2026, 6, 1, 20, 10), 600);
    const SurveyTables t = BuildSurvey({In(a, "A", "UTC"), In(b, "A", "UTC"), In(c, "A", "UTC")}, SurveyOptions{});
    EXPECT_EQ(Body(t.nights), std::vector<std::string>{"A,2026-06-01,90.00,2,,2026-06-01T20:30:00.000Z,"
                                                       "2026-06-01T20:30:00.000Z,2026-06-01T20:30:00.000Z,"
                                                       "2026-06-01T20:30:00.000Z,1,"});
}

TEST(SurveyNights, NightsWhenTheClocksChange) {
    // 2026-10-25 the clocks go back: the night of 10-24 has 25 hours, and
    // 02:30 comes twice. 2026-03-29 they go forward: 23 hours.
    const int64_t autumn = Utc(2026, 10, 24, 10);  // noon CEST
    const RecordingResult fall = Rec(autumn, 25 * 3600.0,
                                     {(Utc(2026, 10, 25, 0, 30) - autumn) / 1e6, (Utc(2026, 10, 25, 1, 30) - autumn) / 1e6});
    const RecordingResult spring = Rec(Utc(2026, 3, 28, 11), 24 * 3600.0);  // noon CET, on to 13:00 CEST
    const SurveyTables t =
        BuildSurvey({In(fall, "A", "Europe/Berlin"), In(spring, "A", "Europe/Berlin")}, SurveyOptions{});
    EXPECT_EQ(Body(t.nights), (std::vector<std::string>{
                                  "A,2026-03-28,1380.00,0,,,,,,0,0",
                                  "A,2026-03-29,60.00,0,,,,,,0,0",
                                  "A,2026-10-24,1500.00,2,,2026-10-25T02:30:00.000+02:00,2026-10-25T00:30:00.000Z,"
                                  "2026-10-25T02:30:00.000+01:00,2026-10-25T01:30:00.000Z,2,",
                              }));
    EXPECT_EQ(NightOf(Zone("Europe/Berlin"), Utc(2026, 10, 25, 10, 59)), NightOf(Zone("UTC"), Utc(2026, 10, 24, 12)));
    EXPECT_EQ(NightName(NightOf(Zone("Europe/Berlin"), Utc(2026, 10, 25, 11))), "2026-10-25");
}

TEST(SurveyNights, ScoresUndatedRecordingsAndFailures) {
    const RecordingResult a = Rec(Utc(2026, 6, 1, 22), 3600, {60, 120, 180});
    const RecordingResult undated = Rec(std::nullopt, 1800, {5, 50});
    RecordingResult failed = Rec(Utc(2026, 6, 5, 22), 3600, {10});
    failed.outcome = Outcome::kFailed;
    const RecordingResult b = Rec(Utc(2026, 6, 2, 22), 600, {10});
    const double nan = std::nan("");
    const std::vector<SurveyRecording> in = {
        In(a, "A", "UTC", -1, {0.9, nan, 0.2}),
        In(undated, "A", "UTC", 2, {0.7}),  // the second call has no score
        In(failed, "A", "UTC", 1, {0.9}),
        In(b, "A", "UTC", 1, {0.1}),
    };
    SurveyOptions options;
    options.threshold = 0.5;
    const SurveyTables t = BuildSurvey(in, options);
    const std::vector<std::string> rows = Body(t.nights);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].substr(0, 25), "A,2026-06-01,60.00,3,1,20");
    EXPECT_EQ(rows[0].substr(rows[0].size() - 3), ",3,");  // three minutes; calls not known
    EXPECT_EQ(rows[1].substr(0, 23), "A,2026-06-02,10.00,1,0,");
    EXPECT_EQ(rows[2], "A,,30.00,2,1,,,,,,2");
    // Detected only above the threshold.
    EXPECT_EQ(Body(t.occupancy), std::vector<std::string>{"A,1,0,60.00,10.00"});
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_NE(t.notes[0].find("1 recording(s) of site A have no start time"), std::string::npos);

    const SurveyTables plain = BuildSurvey(in, SurveyOptions{});
    EXPECT_EQ(Body(plain.nights)[1].substr(0, 23), "A,2026-06-02,10.00,1,,2");
    EXPECT_EQ(Body(plain.occupancy), std::vector<std::string>{"A,1,1,60.00,10.00"});
}

TEST(SurveyNights, NotesForDoubtfulInput) {
    const RecordingResult a = Rec(Utc(2026, 6, 1, 22), 60);
    const RecordingResult b = Rec(Utc(2000, 1, 1, 0), 60);  // a clock never set
    const SurveyTables t = BuildSurvey({In(a, "A", "Europe/Berlin"), In(b, "A", "+01:00")}, SurveyOptions{});
    ASSERT_EQ(t.notes.size(), 2u);
    EXPECT_NE(t.notes[0].find("site A is given time zones Europe/Berlin and +01:00"), std::string::npos);
    EXPECT_NE(t.notes[1].find("from 1999-12-31 to 2026-06-01"), std::string::npos);
    EXPECT_EQ(Body(t.nights).size(), 2u);

    // Instants no recorder gives are held in range, not overflowed.
    EXPECT_LT(NightOf(Zone("Europe/Berlin"), INT64_MIN), NightOf(Zone("UTC"), INT64_MAX));
    EXPECT_FALSE(LocalIsoTime(Zone("Europe/Berlin"), INT64_MAX).empty());

    // Nothing usable: the header alone, and occupancy without nights.
    const SurveyTables none = BuildSurvey({}, SurveyOptions{});
    EXPECT_EQ(none.nights, std::string(kNightsHeader) + "\r\n");
    EXPECT_EQ(none.occupancy, "site\r\n");
}

}  // namespace
}  // namespace qv::scan
