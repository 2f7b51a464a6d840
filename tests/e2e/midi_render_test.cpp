// tarvo_render with a MIDI file: the test synth shows each note from the
// frame the file's ticks and tempo map give, the output lasts until the
// song's end and the tail; a MIDI file beside an audio input; what the
// command line and the file can get wrong.
#include "juce_support.h"
#include "render_fixture.h"
#include "wav_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>

namespace tarvo {
namespace {

using namespace testing_support;

using Bytes = std::vector<std::uint8_t>;

// Joins the events, each a delta time followed by its message, into one MTrk chunk. The caller
// writes the delta times, already encoded as variable-length quantities.
Bytes track(std::initializer_list<Bytes> events)
{
    Bytes body;
    for (const Bytes& event : events)
        body.insert(body.end(), event.begin(), event.end());
    // A delta of 0 before the End of Track event puts the track's end on the tick of its last
    // event, so the final note-off also sets the song's length.
    body.insert(body.end(), {0x00, 0xff, 0x2f, 0x00});
    // The chunk length is a big-endian 32-bit number that counts the body without these eight
    // bytes. Only its low 16 bits are filled in, so a body must stay under 65536 bytes.
    Bytes chunk = {'M', 'T', 'r', 'k', 0, 0, static_cast<std::uint8_t>(body.size() >> 8),
                   static_cast<std::uint8_t>(body.size() & 0xff)};
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
}

// Format 1, 96 ticks a quarter: 120 bpm (a tick is 250 frames at 48 kHz)
// until tick 96, then 60 bpm (500 frames). Note 60 from tick 0 to tick
// 144 (1 s), note 64 from there to tick 192 (1.5 s), the end there.
void writeSong(const std::string& path, std::uint16_t division = 96)
{
    // The header says six bytes of data, format 1, two tracks, then the division, high byte first.
    // The default 96 becomes 00 60.
    Bytes song = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, static_cast<std::uint8_t>(division >> 8),
                  static_cast<std::uint8_t>(division & 0xff)};
    // Tempo is microseconds per quarter: 07 a1 20 is 500000 (120 bpm) and 0f 42 40 is 1000000 (60
    // bpm). The second event's delta 0x60 is tick 96.
    const Bytes tempo = track({{0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20}, {0x60, 0xff, 0x51, 0x03, 0x0f, 0x42, 0x40}});
    // The delta 81 10 is a two-byte quantity, 1 * 128 + 16 = 144 ticks. In frames that is 96 * 250
    // + 48 * 500 = 48000. The last delta, 0x30, adds 48 ticks or 24000 frames, so the song ends at
    // 72000.
    const Bytes notes = track({{0x00, 0x90, 60, 100}, {0x81, 0x10, 0x80, 60, 0}, {0x00, 0x90, 64, 100}, {0x30, 0x80, 64, 0}});
    song.insert(song.end(), tempo.begin(), tempo.end());
    song.insert(song.end(), notes.begin(), notes.end());
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test starts the renderer on it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(song.data()), song.size());
}

class MidiRender : public Render {
protected:
    // The fixed 48 kHz rate is what the frame numbers in the tests rest on. Change it and the
    // expected lengths and note positions change too.
    std::string synthJob = dir.write("synth.json", R"({"sample_rate": 48000, "fx_chain": [{"type": "vst3", "path": ")"
                                                       + dpfSynthBundle() + R"("}]})");
};

TEST_F(MidiRender, EachNoteFromItsFrameThroughTheTempoMapThenTheTail)
{
    writeSong(in("song.mid"));
    const BridgeRun run = runProgram(renderPath(), {synthJob, "--midi", in("song.mid"), in("out.wav")});
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    double rate = 0;
    const juce::AudioBuffer<float> out = readWav(in("out.wav"), &rate);
    EXPECT_EQ(rate, 48000.0);
    // Stops the test on a wrong length, as the sample reads below index straight into the buffers.
    ASSERT_EQ(out.getNumSamples(), 72000 + 96000) << "the song's 1.5 s and the 2 s tail";
    const float* left = out.getReadPointer(0);
    const float* right = out.getReadPointer(1);
    // The left channel shows the sounding note over 128, and the right counts frames since its
    // note-on, starting at 1. These values are exact in a float, so plain equality works.
    EXPECT_EQ(left[0], 60.0f / 128.0f);
    EXPECT_EQ(right[0], 1.0f);
    EXPECT_EQ(left[47999], 60.0f / 128.0f);
    EXPECT_EQ(right[47999], 48000.0f);
    EXPECT_EQ(left[48000], 64.0f / 128.0f) << "tick 144: 0.5 s at 120 bpm, then 48 ticks at 60 bpm";
    EXPECT_EQ(right[48000], 1.0f);
    // The count restarted with note 64 at frame 48000, so its last frame, 71999, reads 72000 -
    // 48000 = 24000.
    EXPECT_EQ(right[71999], 24000.0f);
    EXPECT_EQ(left[72000], 0.0f) << "its note-off at 1.5 s";
    EXPECT_EQ(right[72000], 0.0f);
    expectNothingLeftBehind(dir, run.pid);

    // --warmup runs silence first and drops it: the same output.
    const BridgeRun warmed = runProgram(renderPath(), {synthJob, "--midi", in("song.mid"), in("warm.wav"), "--warmup", "0.5"});
    ASSERT_EQ(warmed.exit.exitCode, 0) << testing::PrintToString(warmed.lines);
    const juce::AudioBuffer<float> warm = readWav(in("warm.wav"));
    ASSERT_EQ(warm.getNumSamples(), out.getNumSamples());
    // Compares the bits, not values within a tolerance. The equal lengths checked above keep the
    // read inside both buffers.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(std::memcmp(warm.getReadPointer(c), out.getReadPointer(c), sizeof(float) * out.getNumSamples()), 0) << c;
    // 168000 is 72000 + 96000. Had the 0.5 s of warm-up been counted, the line would say 192000.
    EXPECT_NE(warmed.lines.back().find("168000 frames"), std::string::npos) << warmed.lines.back();

    // --tail says how long after the song.
    const BridgeRun shorter = runProgram(renderPath(), {synthJob, "--midi", in("song.mid"), in("short.wav"), "--tail", "0.5"});
    ASSERT_EQ(shorter.exit.exitCode, 0) << testing::PrintToString(shorter.lines);
    EXPECT_EQ(readWav(in("short.wav")).getNumSamples(), 72000 + 24000);
}

// Beside an audio input the output is as long as the input; an instrument
// after an effect does not hear the input.
TEST_F(MidiRender, BesideAnAudioInputTheInputSetsTheLength)
{
    writeSong(in("song.mid"));
    // 60000 frames is shorter than the song's 72000, so a length taken from the song, with or
    // without its tail, would show. It still reaches past frame 48000, where note 64 begins.
    writeNoiseWav(in("in.wav"), 2, 60000);
    const BridgeRun run = runProgram(renderPath(), {synthJob, in("in.wav"), in("out.wav"), "--midi", in("song.mid")});
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    const juce::AudioBuffer<float> out = readWav(in("out.wav"));
    ASSERT_EQ(out.getNumSamples(), 60000);
    EXPECT_EQ(out.getSample(0, 100), 60.0f / 128.0f);
    EXPECT_EQ(out.getSample(0, 50000), 64.0f / 128.0f);
}

// MIDI files as INPUTs: one alone renders as with --midi, a batch takes
// them from a folder beside audio files, reports them and resumes.
TEST_F(MidiRender, MidiFilesAsInputsAloneAndInABatchThatResumes)
{
    writeSong(in("song.mid"));
    const BridgeRun alone = runProgram(renderPath(), {synthJob, in("song.mid"), in("alone.wav")});
    ASSERT_EQ(alone.exit.exitCode, 0) << testing::PrintToString(alone.lines);
    EXPECT_EQ(readWav(in("alone.wav")).getNumSamples(), 72000 + 96000);

    std::filesystem::create_directories(dir.path / "songs" / "more");
    writeSong(in("songs/a.mid"));
    writeSong(in("songs/more/b.midi"));
    writeNoiseWav(in("songs/c.wav"), 2, 4800);
    // Both runs use this same list, so the second finds the first one's outputs and report in
    // place.
    const std::vector<std::string> batch{synthJob, in("songs"), "--out-dir", in("outs"), "--report", in("report.json")};
    const BridgeRun first = runProgram(renderPath(), batch);
    ASSERT_EQ(first.exit.exitCode, 0) << testing::PrintToString(first.lines);
    // The subfolder is kept under the output folder, and both .mid and .midi become .wav.
    for (const char* output : {"outs/a.wav", "outs/more/b.wav"}) {
        const juce::AudioBuffer<float> out = readWav(in(output));
        ASSERT_EQ(out.getNumSamples(), 72000 + 96000) << output;
        EXPECT_EQ(out.getSample(0, 48000), 64.0f / 128.0f) << output;
    }
    EXPECT_EQ(readWav(in("outs/c.wav")).getNumSamples(), 4800);
    // Parses the file anew at each call, so the call after the second run sees that run's report.
    auto report = [&] { return juce::JSON::parse(juce::File(juce::String::fromUTF8(in("report.json").c_str()))); };
    EXPECT_EQ(static_cast<int>(report()["total"]), 3);
    EXPECT_EQ(static_cast<int>(report()["rendered"]), 3);

    const BridgeRun again = runProgram(renderPath(), batch);
    ASSERT_EQ(again.exit.exitCode, 0) << testing::PrintToString(again.lines);
    int skipped = 0;
    // Held in a variable because the loop walks an array that belongs to it; a temporary would be
    // gone before the first pass.
    const juce::var resumed = report();
    for (const juce::var& file : *resumed["files"].getArray())
        skipped += file["status"].toString() == "skipped" ? 1 : 0;
    EXPECT_EQ(skipped, 3) << "nothing rendered twice";
}

#ifndef _WIN32
// Third-party instruments (Debian's mda-lv2): each plays the song to sound,
// and is silent before its first note and after its release.
class MdaSynths : public MidiRender, public testing::WithParamInterface<const char*> {};

TEST_P(MdaSynths, PlayTheSongToSound)
{
    writeSong(in("song.mid"));
    // For LV2 the path is the plug-in's URI, not a file, and the test parameter completes it.
    const std::string job = dir.write("mda.json", std::string(R"({"sample_rate": 48000, "fx_chain": [{"type": "lv2", "path": "http://drobilla.net/plugins/mda/)")
                                                      + GetParam() + R"("}]})");
    const BridgeRun run = runProgram(renderPath(), {job, "--midi", in("song.mid"), in("out.wav"), "--tail", "4"});
    ASSERT_EQ(run.exit.exitCode, 0) << testing::PrintToString(run.lines);
    const juce::AudioBuffer<float> out = readWav(in("out.wav"));
    ASSERT_EQ(out.getNumSamples(), 72000 + 4 * 48000);
    const float playing = out.getMagnitude(0, 0, 72000);
    EXPECT_GT(out.getMagnitude(0, 0, 48000), 0.01f) << "note 60";
    // The arguments are start and length, so this covers frames 48000 to 71999.
    EXPECT_GT(out.getMagnitude(0, 48000, 24000), 0.01f) << "note 64";
    // Looks at the last 0.1 s, from frame 259200 of 264000. The limit is a tenth of the song's own
    // peak, so it fits instruments of different loudness.
    EXPECT_LT(out.getMagnitude(0, out.getNumSamples() - 4800, 4800), 0.1f * playing) << "released by the end of the tail";
}

INSTANTIATE_TEST_SUITE_P(Lv2, MdaSynths, testing::Values("JX10", "DX10", "EPiano"));
#endif

struct MidiRefusal {
    const char* name;
    std::vector<std::string> arguments;  // "JOB", "SONG" and "OUT" stand for the fixture's files
    // In the rows below, 2 goes with a MIDI file that cannot be used and 1 with a command line
    // that does not fit together.
    int exitCode;
    const char* says;
};

class MidiRenderRefusals : public MidiRender, public testing::WithParamInterface<MidiRefusal> {};

TEST_P(MidiRenderRefusals, SayWhyInOneLine)
{
    writeSong(in("song.mid"));
    // A division with its top bit set means SMPTE time: 0xe7 is -25, for 25 frames a second, and
    // 0x28 is 40 ticks a frame.
    writeSong(in("smpte.mid"), 0xe728);
    std::ofstream(in("text.mid")) << "not a MIDI file";
    std::vector<std::string> arguments;
    // Words that begin with "--" pass unchanged, and other plain words become paths in the test's
    // folder. A new row with an option value such as "0.5" would have it turned into a path too.
    for (const std::string& argument : GetParam().arguments)
        arguments.push_back(argument == "JOB"                ? synthJob
                            : argument == "OUT"              ? in("out.wav")
                            : argument.rfind("--", 0) == 0   ? argument
                                                             : in(argument.c_str()));
    const BridgeRun run = runProgram(renderPath(), arguments);
    EXPECT_EQ(run.exit.exitCode, GetParam().exitCode) << testing::PrintToString(run.lines);
    // Guards the lines[0] below when the program printed nothing.
    ASSERT_FALSE(run.lines.empty());
    EXPECT_NE(run.lines[0].find(GetParam().says), std::string::npos) << run.lines[0];
    EXPECT_FALSE(std::filesystem::exists(in("out.wav")));
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The nowhere.mid of the "missing" row must stay unwritten by the test body.
INSTANTIATE_TEST_SUITE_P(Cases, MidiRenderRefusals, testing::Values(
    MidiRefusal{"smpte", {"JOB", "--midi", "smpte.mid", "OUT"}, 2,
                "smpte.mid: SMPTE time division is not supported: the file must count ticks per quarter note"},
    MidiRefusal{"not_midi", {"JOB", "--midi", "text.mid", "OUT"}, 2, "not a Standard MIDI File (no MThd header)"},
    MidiRefusal{"missing", {"JOB", "--midi", "nowhere.mid", "OUT"}, 2, "nowhere.mid: cannot be opened"},
    MidiRefusal{"no_output", {"JOB", "--midi", "song.mid"}, 1, "expected JOB.json, OUTPUT and --midi SONG.mid"},
    MidiRefusal{"batch", {"JOB", "song.mid", "--out-dir", "outs", "--midi", "song.mid"}, 1,
                "--midi renders one OUTPUT, not a batch"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
