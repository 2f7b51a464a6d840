// The wrapper's parts that need no host: a control's map from plain to
// normalised values, port symbols, re-blocking of a host's runs, the
// block plan for what a host tells, and wrap.json.
#include "wrap/host_features.h"
#include "wrap/plugin_ttl.h"
#include "wrap/port_layout.h"
#include "wrap/reblock.h"
#include "wrap/value_map.h"
#include "wrap/wrap_description.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

namespace tarvo::wrap {
namespace {

// ---- value maps ------------------------------------------------------------------

ValueMap linear(float low, float high)
{
    // Two points and no snapping make a straight line: low maps to 0, high to 1, and a plain value
    // between them to (plain - low) / (high - low).
    return ValueMap{{{low, 0.0f}, {high, 1.0f}}, false};
}

// One plain value and the normalised value it must give. The name becomes the end of the test's
// name, so it has to be unique in the table and hold only letters, digits and underscores.
struct MapCase {
    const char* name;
    ValueMap map;
    float plain;
    float normalised;
};

class ValueMaps : public testing::TestWithParam<MapCase> {};

TEST_P(ValueMaps, GiveTheNormalisedValueOfAPlainOne)
{
    const MapCase& c = GetParam();
    EXPECT_FLOAT_EQ(normalisedFor(c.map, c.plain), c.normalised);
}

// Interpolation is linear between neighbouring points, not logarithmic: 1100 lies halfway from 200
// to 2000, so it gives 0.5 + 0.5 * 0.4 = 0.7.
const ValueMap logLike{{{20.0f, 0.0f}, {200.0f, 0.5f}, {2000.0f, 0.9f}, {20000.0f, 1.0f}}, false};
// With snap set, a plain value goes to the nearest point instead of being interpolated: 1.4 goes
// to 1 and gives 0.5, while 1.6 goes to 2 and gives 1.
const ValueMap choices{{{0.0f, 0.0f}, {1.0f, 0.5f}, {2.0f, 1.0f}}, true};
// Plain values still rise from point to point; only the normalised side falls, so 2.5 gives 1 -
// 2.5 / 10 = 0.75.
const ValueMap falling{{{0.0f, 1.0f}, {10.0f, 0.0f}}, false};

// On the -80 to 0 line, -30 lies 50 of 80 up, hence 0.625. Values outside the range take the
// nearer end, NaN takes the low one, and a map without points hands its input back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueMaps,
    testing::Values(MapCase{"low_end", linear(-80, 0), -80.0f, 0.0f}, MapCase{"high_end", linear(-80, 0), 0.0f, 1.0f},
                    MapCase{"inside", linear(-80, 0), -30.0f, 0.625f},
                    MapCase{"below_clamps", linear(-80, 0), -200.0f, 0.0f},
                    MapCase{"above_clamps", linear(-80, 0), 5.0f, 1.0f},
                    MapCase{"not_a_number_is_the_lowest", linear(-80, 0), std::numeric_limits<float>::quiet_NaN(), 0.0f},
                    MapCase{"a_point_exactly", logLike, 200.0f, 0.5f},
                    MapCase{"between_points", logLike, 1100.0f, 0.7f},
                    MapCase{"snaps_down", choices, 1.4f, 0.5f}, MapCase{"snaps_up", choices, 1.6f, 1.0f},
                    MapCase{"falling", falling, 2.5f, 0.75f},
                    MapCase{"no_points_is_normalised", ValueMap{}, 0.25f, 0.25f}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

TEST(ValueMaps, PlainForIsTheInverseAlongTheMap)
{
    // Both ends and one inner value go there and back; for logLike the inner one is 20020 / 3,
    // about 6673, on its last segment. The tolerance scales with the range, about 0.2 for logLike
    // but 0.0008 for the -80 to 0 line. The snapping map is left out, as values between its points
    // cannot come back.
    for (const ValueMap& map : {linear(-80, 0), logLike, falling})
        for (float plain : {lowestPlain(map), highestPlain(map), (lowestPlain(map) + highestPlain(map)) / 3})
            EXPECT_NEAR(plainFor(map, normalisedFor(map, plain)), plain, 1e-5f * (highestPlain(map) - lowestPlain(map)));
    // A snapping map inverts to its nearest point: 0.49 is closest to 0.5, whose plain value is 1.
    EXPECT_EQ(plainFor(choices, 0.49f), 1.0f);
}

TEST(ValueMaps, ALinearParametersPointsSimplifyToItsEndsAndOthersKeepTheirShape)
{
    ValueMap line;
    // All 129 points lie on one line (k = 64 gives -40 and 0.5), so the inner ones add nothing and
    // only the two ends may remain, with their exact values.
    for (int k = 0; k <= 128; ++k)
        line.points.push_back({-80.0f + 80.0f * static_cast<float>(k) / 128.0f, static_cast<float>(k) / 128.0f});
    simplifyMap(line);
    ASSERT_EQ(line.points.size(), 2u);
    EXPECT_EQ(line.points.front().plain, -80.0f);
    EXPECT_EQ(line.points.back().plain, 0.0f);

    // An exponential sweep from 20 to 20000: v = 0.5 gives about 632, far from the straight line's
    // 10010, so dropping too many points would show.
    ValueMap curve;
    for (int k = 0; k <= 128; ++k) {
        const float v = static_cast<float>(k) / 128.0f;
        curve.points.push_back({20.0f * std::pow(1000.0f, v), v});
    }
    simplifyMap(curve);
    EXPECT_GT(curve.points.size(), 10u);
    // None of these falls on a sampled point (0.1 * 128 is 12.8), so the check covers the
    // interpolation between the points that were kept.
    for (float v : {0.1f, 0.37f, 0.8f})
        EXPECT_NEAR(normalisedFor(curve, 20.0f * std::pow(1000.0f, v)), v, 1e-3f);
}

TEST(ValueMaps, OnlyRisingPlainValuesWithMonotonicNormalisedOnesAreUsable)
{
    EXPECT_TRUE(isUsableMap(linear(0, 1)));
    EXPECT_TRUE(isUsableMap(falling));
    // The refusals in turn: a single point, plain values that fall, normalised values that rise
    // and then turn back, normalised values that stay flat and so have no inverse, and one beyond
    // 1.
    EXPECT_FALSE(isUsableMap(ValueMap{{{0.0f, 0.0f}}, false}));
    EXPECT_FALSE(isUsableMap(ValueMap{{{1.0f, 0.0f}, {0.0f, 1.0f}}, false}));
    EXPECT_FALSE(isUsableMap(ValueMap{{{0.0f, 0.0f}, {1.0f, 0.7f}, {2.0f, 0.3f}}, false}));
    EXPECT_FALSE(isUsableMap(ValueMap{{{0.0f, 0.5f}, {1.0f, 0.5f}}, false}));
    EXPECT_FALSE(isUsableMap(ValueMap{{{0.0f, 0.0f}, {1.0f, 1.5f}}, false}));
}

// ---- symbols and ports -----------------------------------------------------------------

TEST(PortNames, SymbolsAreValidAndUniqueAndNamesCarryTheirSlotInAChain)
{
    // Letters become lower case, a run of other characters becomes one underscore, and none is
    // left at the end. LV2 symbols may not begin with a digit, hence the p_ prefix below; a name
    // with nothing usable becomes a bare p.
    EXPECT_EQ(symbolOf("Attack (ms)"), "attack_ms");
    EXPECT_EQ(symbolOf("3 Band EQ"), "p_3_band_eq");
    EXPECT_EQ(symbolOf("---"), "p");
    EXPECT_EQ(symbolOf("Crash on load"), "crash_on_load");

    std::vector<ControlDescription> controls(6);
    const char* names[6] = {"Gain", "gain", "Latency", "", "Gain", "Gain now"};
    for (std::size_t k = 0; k < 6; ++k) {
        controls[k].name = names[k];
        controls[k].index = static_cast<std::uint32_t>(k);
    }
    controls[4].slot = 1;
    // A copy holding only the controls of the first slot, without number 4, so that naming it as a
    // single plug-in leaves the chain's controls untouched for the second call.
    std::vector<ControlDescription> alone(controls.begin(), controls.begin() + 4);
    alone.push_back(controls[5]);
    assignPortNames(alone, 1);
    EXPECT_EQ(alone[0].symbol, "gain");
    EXPECT_EQ(alone[1].symbol, "gain_2");
    EXPECT_EQ(alone[2].symbol, "latency_2") << "the latency port's symbol is taken";
    EXPECT_EQ(alone[3].portName, "Parameter 3");
    // "Gain now" as an input and the shown value of "Gain" both want gain_now. The input wins
    // although it comes later in the list, so the inputs' symbols must be settled before those of
    // the outputs.
    EXPECT_EQ(alone[4].symbol, "gain_now") << "an input keeps its name";
    EXPECT_EQ(alone[0].shownSymbol, "gain_now_2") << "the output of the value now gives way";
    EXPECT_EQ(alone[0].shownName, "Gain (now)");
    // With two slots, symbols and names carry the slot counted from 1, so slot 1 shows as s2_ and
    // "2: ".
    assignPortNames(controls, 2);
    EXPECT_EQ(controls[0].symbol, "s1_gain");
    EXPECT_EQ(controls[0].portName, "1: Gain");
    EXPECT_EQ(controls[4].symbol, "s2_gain");
    EXPECT_EQ(controls[4].portName, "2: Gain");
    // LV2 wants port symbols unique within a plug-in, so inputs and shown outputs share one set;
    // insert reports false for a symbol already there.
    std::set<std::string> symbols;
    for (const ControlDescription& control : controls) {
        EXPECT_TRUE(symbols.insert(control.symbol).second) << control.symbol;
        EXPECT_TRUE(symbols.insert(control.shownSymbol).second) << control.shownSymbol;
    }
}

TEST(PortNames, AnEffectHasAudioInAndAnInstrumentAMidiInput)
{
    // Each control has two ports, an input and a shown output: 7 ports before the controls, then 3
    // + 3, make 13.
    const PortLayout effect = portLayout(false, false, 3);
    EXPECT_EQ(effect.inLeft, 0u);
    EXPECT_EQ(effect.midiIn, noPort);
    EXPECT_EQ(effect.firstControl, 7u);
    EXPECT_EQ(effect.firstShown, 10u);
    EXPECT_EQ(effect.count, 13u);
    // The MIDI input sits right after the two audio inputs and moves every later port up by one,
    // so the count is 14.
    const PortLayout midiEffect = portLayout(false, true, 3);
    EXPECT_EQ(midiEffect.midiIn, 2u);
    EXPECT_EQ(midiEffect.outLeft, 3u);
    EXPECT_EQ(midiEffect.count, 14u);
    // An instrument drops the two audio inputs and gains the MIDI one: 13 - 2 + 1 = 12.
    const PortLayout instrument = portLayout(true, true, 3);
    EXPECT_EQ(instrument.inLeft, noPort);
    EXPECT_EQ(instrument.midiIn, 0u);
    EXPECT_EQ(instrument.count, 12u);
}

TEST(PluginTurtle, StringsAreEscapedAndClassesFollowTheCategory)
{
    EXPECT_EQ(turtleString("a \"b\" \\ c\n"), "\"a \\\"b\\\" \\\\ c\\n\"");
    // The most specific part of the category decides: Compressor wins over the Dynamics before it.
    // A category with no known part falls back to the plain Plugin class.
    EXPECT_EQ(lv2ClassFor("Fx|Dynamics|Compressor", false), "http://lv2plug.in/ns/lv2core#CompressorPlugin");
    EXPECT_EQ(lv2ClassFor("Fx|EQ", false), "http://lv2plug.in/ns/lv2core#EQPlugin");
    EXPECT_EQ(lv2ClassFor("Fx|Dynamics", false), "http://lv2plug.in/ns/lv2core#DynamicsPlugin");
    EXPECT_EQ(lv2ClassFor("Instrument|Synth", true), "http://lv2plug.in/ns/lv2core#InstrumentPlugin");
    EXPECT_EQ(lv2ClassFor("Audio Module Class", false), "http://lv2plug.in/ns/lv2core#Plugin");
}

TEST(WrapJson, ADescriptionReadsBackAsItWasWritten)
{
    WrapDescription wrap;
    wrap.uri = "urn:tarvo:wrap:0123456789abcdef";
    wrap.name = "Comp \"x\" (tarvo)";
    wrap.bridge = "/usr/bin/tarvo_bridge";
    wrap.instrument = true;
    ControlDescription control;
    control.slot = 1;
    control.index = 7;
    control.name = "Mode";
    control.map = choices;
    // 0.1 has no exact binary form, so the exact comparison below holds only if the JSON carries
    // enough digits to restore the same float.
    control.value = 0.1f;
    control.enumeration = true;
    control.scalePoints = {{0.0f, "A"}, {1.0f, "B"}, {2.0f, "C"}};
    control.symbol = "mode";
    wrap.controls = {control};
    const std::optional<WrapDescription> back = wrapFromJson(wrapToJson(wrap));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, wrap.name);
    EXPECT_TRUE(back->instrument);
    ASSERT_EQ(back->controls.size(), 1u);
    EXPECT_EQ(back->controls[0].value, 0.1f) << "a float comes back as the same float";
    EXPECT_EQ(back->controls[0].map.points.size(), 3u);
    EXPECT_TRUE(back->controls[0].map.snap);
    EXPECT_EQ(back->controls[0].scalePoints[2].second, "C");
    // Well-formed JSON that does not come from the wrapper is refused just like text that does not
    // parse: both give an empty optional.
    EXPECT_FALSE(wrapFromJson("{\"made_by\": \"someone else\"}"));
    EXPECT_FALSE(wrapFromJson("not json"));
}

// ---- re-blocking ------------------------------------------------------------------------------

// A chain that doubles its input, and what each piece was told.
struct Doubler {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;  // (run frame, block frame) of each piece's start
    void piece(std::uint32_t from, std::uint32_t, std::uint32_t blockFrame) { pieces.emplace_back(from, blockFrame); }
    void process(const float* inLeft, const float* inRight, float* outLeft, float* outRight, std::uint32_t frames)
    {
        // Works frame by frame, so a channel's output may be the same buffer as its input.
        for (std::uint32_t i = 0; i < frames; ++i) {
            outLeft[i] = 2.0f * inLeft[i];
            outRight[i] = 2.0f * inRight[i];
        }
    }
};

TEST(Reblocking, RunsOfAnyLengthComeBackOneBlockLateAndWhole)
{
    std::mt19937 random(3);
    // Runs range from a single frame to more than five blocks of 128, so some end inside a block
    // and others span several.
    std::uniform_int_distribution<std::uint32_t> length(1, 700);
    Reblocker reblocker;
    resetReblocker(reblocker, 128, false);
    EXPECT_EQ(reblockDelay(reblocker), 128u);
    std::vector<float> in(20000), out(20000);
    // Every frame has its own non-zero value, so a lost, repeated or swapped frame shows, and so
    // does the silent start. Whole numbers this small are exact in a float, also when doubled,
    // which allows the exact comparison at the end.
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(i + 1);
    Doubler chain;
    std::uint32_t done = 0;
    while (done < in.size()) {
        const std::uint32_t run = std::min<std::uint32_t>(length(random), static_cast<std::uint32_t>(in.size()) - done);
        // Piece starts count from the start of their own run, so those of the run before must go
        // first.
        chain.pieces.clear();
        // In place, as hosts may run a plug-in.
        std::vector<float> left(in.begin() + done, in.begin() + done + run), right = left;
        runReblocked(reblocker, left.data(), right.data(), left.data(), right.data(), run, chain);
        // Each piece lands where the run's frames do in the blocks.
        for (const auto& [from, blockFrame] : chain.pieces)
            EXPECT_EQ(blockFrame, (done + from) % 128);
        std::copy(left.begin(), left.end(), out.begin() + done);
        // Moves on only after the check above, which needs the frame this run began at: with done
        // = 300, a piece at 84 starts at frame 384, a block's start.
        done += run;
    }
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i < 128 ? 0.0f : 2.0f * in[i - 128]) << "frame " << i;
}

TEST(Reblocking, DirectRunsGoStraightThrough)
{
    Reblocker reblocker;
    resetReblocker(reblocker, 64, true);
    EXPECT_EQ(reblockDelay(reblocker), 0u);
    std::vector<float> in(256, 1.5f), out(256);
    Doubler chain;
    // Both channels share one input and one output buffer; that works because they write the same
    // values.
    runReblocked(reblocker, in.data(), in.data(), out.data(), out.data(), 256, chain);
    EXPECT_EQ(out, std::vector<float>(256, 3.0f));
    // The 256 frames arrive as one piece although the block size is 64: direct runs are not cut
    // into blocks.
    ASSERT_EQ(chain.pieces.size(), 1u);
}

TEST(Reblocking, TheBlockSizeIsTheLargestDivisorThatFits)
{
    // The second argument is the smallest block accepted, and results stop at 256: 1000 gives 250,
    // a quarter of it. 1021 is prime, so its only divisors are 1 and itself, one too small and the
    // other too large, and the answer is 0.
    EXPECT_EQ(blockSizeDividing(1024, 16), 256u);
    EXPECT_EQ(blockSizeDividing(128, 16), 128u);
    EXPECT_EQ(blockSizeDividing(1000, 16), 250u);
    EXPECT_EQ(blockSizeDividing(1021, 16), 0u);
    EXPECT_EQ(blockSizeDividing(96, 16), 96u);
}

// ---- what hosts tell -----------------------------------------------------------------------------

struct PlanCase {
    const char* name;
    HostFeatures host;
    BlockPlan plan;
};

class BlockPlans : public testing::TestWithParam<PlanCase> {};

TEST_P(BlockPlans, FollowWhatTheHostTells)
{
    const PlanCase& c = GetParam();
    const BlockPlan plan = planBlocks(c.host);
    EXPECT_EQ(plan.blockSize, c.plan.blockSize);
    EXPECT_EQ(plan.direct, c.plan.direct);
    EXPECT_EQ(plan.offline, c.plan.offline);
}

// A zero length stands for a host that did not tell it.
HostFeatures told(std::uint32_t nominal, std::uint32_t minimum, std::uint32_t maximum, bool fixed)
{
    HostFeatures host;
    host.nominalLength = nominal;
    host.minLength = minimum;
    host.maxLength = maximum;
    host.fixedLength = fixed;
    return host;
}

// Each plan reads block size, direct, offline. Direct needs a run length known to be constant, by
// the fixed flag or by equal least and most, and a block that divides it: 2048 is 8 blocks of 256.
// The prime 1021 has no such block, so it falls back to 256 with re-blocking. Without any length,
// even a fixed one counts as offline.
INSTANTIATE_TEST_SUITE_P(
    Hosts, BlockPlans,
    testing::Values(PlanCase{"nothing_told_is_a_file_processor", told(0, 0, 0, false), {256, false, true}},
                    PlanCase{"fixed_but_no_length", told(0, 0, 0, true), {256, false, true}},
                    PlanCase{"jack_period_fixed", told(256, 256, 256, true), {256, true, false}},
                    PlanCase{"large_fixed_period", told(2048, 0, 2048, true), {256, true, false}},
                    PlanCase{"same_least_and_most", told(0, 512, 512, false), {256, true, false}},
                    PlanCase{"daw_splitting_runs", told(512, 1, 8192, false), {256, false, false}},
                    PlanCase{"small_period", told(64, 1, 64, false), {64, false, false}},
                    PlanCase{"odd_period_fixed", told(1000, 1000, 1000, true), {250, true, false}},
                    PlanCase{"prime_period", told(1021, 1021, 1021, true), {256, false, false}},
                    PlanCase{"tiny_fixed_period", told(8, 8, 8, true), {8, true, false}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::wrap
