#include "block/Params.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "block/NonFinite.h"

namespace qv {
namespace {

// A record whose parameters are the given raw matrices.
struct ParamRecord {
    std::vector<std::vector<double>> data;
    std::vector<ParamMatrix> views;
    BlockRecord rec;

    explicit ParamRecord(std::vector<std::vector<double>> d) : data(std::move(d)) {
        for (auto& p : data) views.push_back(ParamMatrix{p.data()});
        rec.params = views.data();
        rec.paramCount = static_cast<int32_t>(views.size());
    }
};

TEST(Params, IntegersRoundHalvesUpAndSaturate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double v;
        int32_t expected;
    } cases[] = {
        {2.5, 3},       {2.25, 2},       {-0.5, 0},        {-1.5, -1},         {9830.4, 9830},
        {8192.0, 8192}, {nan, 0},        {1e300, INT32_MAX}, {-1e300, INT32_MIN},
        {std::numeric_limits<double>::infinity(), INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(RoundToInt(c.v), c.expected) << c.v;
    EXPECT_EQ(TruncToInt(-2.7), -2);
    EXPECT_EQ(TruncToInt(2.7), 2);
}

TEST(Params, FlagsAndCounts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ParamRecord p({{1, 1, 0.0}, {1, 1, nan}, {1, 1, -0.25}, {2, 1, 512, 1}, {1, 8, 1, 2, 3, 4, 5, 6, 7, 8},
                   {-1, 3, 1, 2, 3}});
    EXPECT_FALSE(ParamFlag(&p.rec, 0));
    EXPECT_TRUE(ParamFlag(&p.rec, 1));
    EXPECT_FALSE(ParamFlagNanOff(&p.rec, 1));
    EXPECT_TRUE(ParamFlagNanOff(&p.rec, 2));
    EXPECT_EQ(ParamCount(&p.rec, 3), 2);
    EXPECT_EQ(ParamValue(&p.rec, 3, 1), 1.0);
    EXPECT_EQ(ParamCount(&p.rec, 4), 8);
    EXPECT_EQ(ParamCount(&p.rec, 5), 0);  // a negative count is no count
}

TEST(Params, TextIsOneCharacterPerValueAndAtMost511) {
    std::vector<double> name{1, 11};
    for (unsigned char c : std::string("c:\\stop.txt")) name.push_back(c - 0.3);  // rounds back up
    std::vector<double> longName{1, 600};
    longName.resize(602, 'a');
    ParamRecord p({name, longName});
    ParamTextBuf buf;
    EXPECT_STREQ(ReadParamText(&p.rec, 0, buf), "c:\\stop.txt");
    EXPECT_EQ(std::string(ReadParamText(&p.rec, 1, buf)).size(), 511u);
    char small[5];
    EXPECT_EQ(ParamText(&p.rec, 0, small, sizeof small), 4u);
    EXPECT_STREQ(small, "c:\\s");
}

TEST(NonFinite, ConstantsHaveTheirBitPatterns) {
    InitNonFinite();
    EXPECT_EQ(std::bit_cast<uint64_t>(rtNaN), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_TRUE(std::isnan(rtNaN));
    EXPECT_EQ(rtInf, std::numeric_limits<double>::infinity());
    EXPECT_EQ(rtMinusInf, -std::numeric_limits<double>::infinity());
}

// What a model writes: a number 1 x 1, a text one value per character, a
// row 1 x n, a column n x 1 (held in the definition when short).
TEST(Params, DefinitionsCarryTheirShape) {
    constexpr double phases[3] = {1, 2, 3};
    const ParamDef number = NumberParam(9830.4);
    EXPECT_EQ(number.kind, ParamDef::kNumber);
    EXPECT_EQ(number.value, 9830.4);
    EXPECT_EQ(FlagParam(true).value, 1.0);
    EXPECT_EQ(FlagParam(false).value, 0.0);
    EXPECT_EQ(TextParam("Zera").kind, ParamDef::kText);
    const ParamDef row = RowParam(phases);
    EXPECT_EQ(row.kind, ParamDef::kRow);
    EXPECT_EQ(row.count, 3);
    EXPECT_EQ(row.list, phases);
    const ParamDef column = ColumnParam(512, 1);
    EXPECT_EQ(column.kind, ParamDef::kColumn);
    EXPECT_EQ(column.count, 2);
    EXPECT_EQ(column.list, nullptr);
    EXPECT_EQ(column.own[0], 512.0);
    EXPECT_EQ(column.own[1], 1.0);
}

TEST(Params, SettingsAreKeptUntilDropped) {
    struct Settings {
        int32_t n;
        double limit;
    };
    BlockRecord rec;
    Settings s{};
    EXPECT_FALSE(KeptSettings(&rec, s));  // nothing before a start
    KeepSettings(&rec, Settings{8192, 9830.4});
    ASSERT_TRUE(KeptSettings(&rec, s));
    EXPECT_EQ(s.n, 8192);
    EXPECT_EQ(s.limit, 9830.4);
    DropSettings(&rec);
    EXPECT_FALSE(KeptSettings(&rec, s));
}

}  // namespace
}  // namespace qv
