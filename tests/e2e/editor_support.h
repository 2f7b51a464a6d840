// What the editor's end-to-end tests share: a virtual X server of their
// own, the editor's windows found, looked at and clicked, its files read,
// and a fixture that starts tarvo_edit and renders what it saved.
#pragma once

#include "bridge_support.h"
#include "environment_setting.h"
#include "jack_server.h"
#include "job/chain_slots.h"
#include "job/job_settings.h"
#include "job/slot_states.h"
#include "juce_support.h"
#include "platform/engine_side.h"
#include "wav_files.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>


namespace tarvo::testing_support {

constexpr int frames = 48000;

inline std::string vst3(const std::string& name)
{
    return std::string(TARVO_TEST_VST3_DIR) + "/" + name + ".vst3";
}

// Xvfb on a free display from :99 up, DISPLAY set to it for the programs
// the test starts; stopped with the object. No window manager: the windows
// stand where they put themselves.
//
// Never :0. A JUCE plug-in with DISPLAY unset opens ":0.0" on its own, so
// the bridges and live chains of the tests running beside this one would
// join a server on :0, and Xlib ends a process whose server goes away: they
// would die with "XIO: fatal IO error" when this test ends.
struct VirtualDisplay {
    client::BridgeProcess server;
    std::string name;
    std::unique_ptr<EnvironmentSetting> display;

    VirtualDisplay()
    {
        // A number another server holds makes Xvfb end at once; the next
        // is tried. It writes the number once it accepts clients.
        for (int number = 99; number < 299 && name.empty(); ++number) {
            if (!client::startBridge(server, "/usr/bin/Xvfb",
                                     {":" + std::to_string(number), "-displayfd", "1", "-screen", "0",
                                      "1280x800x24", "-nolisten", "tcp"})) {
                ADD_FAILURE() << "cannot start Xvfb";
                return;
            }
            waitFor([&] {
                return client::bridgeOutput(server).find('\n') != std::string::npos || client::waitBridge(server, 0);
            }, 30000);
            const std::string written = client::bridgeOutput(server);
            if (written.find('\n') != std::string::npos) {
                name = ":" + written.substr(0, written.find('\n'));
                display = std::make_unique<EnvironmentSetting>("DISPLAY", name.c_str());
                // Once, a server that had said its number turned the editor
                // away ("cannot open the display"): a display is used only
                // once a client got through.
                if (acceptsClients())
                    return;
                display.reset();
                name.clear();
            }
            client::killBridge(server);
        }
        ADD_FAILURE() << "Xvfb did not start: " << testing::PrintToString(client::bridgeErrorLines(server));
    }

    static bool acceptsClients()
    {
        return waitFor([] {
            const BridgeRun asked = runProgram("/usr/bin/xdotool", {"getdisplaygeometry"}, 30000);
            return asked.exit.exited && asked.exit.exitCode == 0;
        }, 10000);
    }
    ~VirtualDisplay()
    {
        display.reset();
        client::killBridge(server);
    }
};

inline BridgeRun xdotool(const std::vector<std::string>& arguments)
{
    return runProgram("/usr/bin/xdotool", arguments, 30000);
}

// The window whose title holds `title`, once it is mapped; empty when none
// comes within a generous bound.
inline std::string findWindow(const std::string& title)
{
    std::string pattern;  // xdotool takes a regular expression
    for (const char c : title) {
        if (std::strchr("().[]*+?{}|^$\\", c) != nullptr)
            pattern += '\\';
        pattern += c;
    }
    std::string window;
    waitFor([&] {
        const BridgeRun found = xdotool({"search", "--onlyvisible", "--name", pattern});
        window = found.output.substr(0, found.output.find('\n'));
        if (window.empty())
            sleepMilliseconds(50);  // one xdotool at a time, not a busy loop
        return !window.empty();
    }, 60000);
    return window;
}

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

inline Area geometryNow(const std::string& window)
{
    const std::string shell = xdotool({"getwindowgeometry", "--shell", window}).output;
    auto number = [&](const std::string& key) {
        const std::size_t at = shell.find(key + "=");
        return at == std::string::npos ? -1 : std::atoi(shell.c_str() + at + key.size() + 1);
    };
    return {number("X"), number("Y"), number("WIDTH"), number("HEIGHT")};
}

// The window's place once it has its size: X maps a window before its
// owner sizes it to its content (at least 260 pixels wide, the bar's).
inline Area geometryOf(const std::string& window)
{
    Area area;
    waitFor([&] {
        const Area before = geometryNow(window);
        sleepMilliseconds(200);
        area = geometryNow(window);
        return area.width >= 260 && area.x == before.x && area.y == before.y && area.width == before.width
            && area.height == before.height;
    }, 30000);
    return area;
}

inline void click(const std::string& window, int x, int y)
{
    xdotool({"windowraise", window});
    const BridgeRun clicked = xdotool({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_EQ(clicked.exit.exitCode, 0) << testing::PrintToString(clicked.lines);
}

// The screen's pixels in `area`, as 0xRRGGBB, read from xwd's dump of the
// root window (ZPixmap at depth 24: 24 or 32 bits a pixel).
inline std::vector<std::uint32_t> screenPixels(const Area& area)
{
    const std::string dump = runProgram("/usr/bin/xwd", {"-root", "-silent"}, 30000).output;
    std::vector<std::uint32_t> pixels;
    if (dump.size() < 100)
        return pixels;
    auto field = [&](int index) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(dump.data() + 4 * index);
        return static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    };
    const std::uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7);
    const std::uint32_t bytesPerPixel = field(11) / 8, bytesPerLine = field(12), colours = field(19);
    if (bytesPerPixel != 3 && bytesPerPixel != 4) {
        ADD_FAILURE() << "xwd gave " << field(11) << " bits a pixel";
        return pixels;
    }
    const std::size_t start = headerSize + colours * 12;
    for (int y = std::max(area.y, 0); y < area.y + area.height && y < static_cast<int>(height); ++y)
        for (int x = std::max(area.x, 0); x < area.x + area.width && x < static_cast<int>(width); ++x) {
            const std::size_t at = start + static_cast<std::size_t>(y) * bytesPerLine + static_cast<std::size_t>(x) * bytesPerPixel;
            if (at + bytesPerPixel > dump.size())
                continue;
            const auto* p = reinterpret_cast<const unsigned char*>(dump.data() + at);
            // LSB first: blue, green, red (, pad); MSB first: (pad,) red, green, blue.
            const unsigned char* rgb = byteOrder == 0 ? p : p + bytesPerPixel - 3;
            pixels.push_back(byteOrder == 0 ? (rgb[2] << 16 | rgb[1] << 8 | rgb[0]) : (rgb[0] << 16 | rgb[1] << 8 | rgb[2]));
        }
    return pixels;
}

// How many pixels of `area` are the test gain's editor colour (its
// background); the screen is asked again until `enough` holds, since the
// server shows a window before its owner has painted it.
inline long editorColourIn(const Area& area, const std::function<bool(long)>& enough)
{
    long count = -1;
    waitFor([&] {
        const std::vector<std::uint32_t> pixels = screenPixels(area);
        count = static_cast<long>(std::count(pixels.begin(), pixels.end(), 0x3a7bd5u));
        if (!enough(count))
            sleepMilliseconds(100);
        return enough(count);
    }, 30000);
    return count;
}

inline std::size_t coloursIn(const Area& area)
{
    const std::vector<std::uint32_t> pixels = screenPixels(area);
    return std::set<std::uint32_t>(pixels.begin(), pixels.end()).size();
}

// True once the window is gone (or tarvo_edit has ended).
inline bool windowGone(client::BridgeProcess& edit, const std::string& window)
{
    return client::waitBridge(edit, 0) || xdotool({"getwindowname", window}).exit.exitCode != 0;
}

// Does `act` again each second until the window is gone: a key or a click
// that comes before the window takes input (or before a plug-in's view has
// settled its size) is lost, as it would be for anyone.
inline void untilGone(client::BridgeProcess& edit, const std::string& window, const std::function<void()>& act)
{
    for (int attempt = 0; attempt < 60 && !windowGone(edit, window); ++attempt) {
        act();
        for (int look = 0; look < 10 && !windowGone(edit, window); ++look)
            sleepMilliseconds(100);
    }
}

// A button of the window's bar, `fromRight` pixels from its right edge,
// once the window has settled its size: a plug-in's view may resize it
// after it shows, and a click measured from the old edge would land on the
// other button.
inline void clickBar(client::BridgeProcess& edit, const std::string& window, int fromRight)
{
    untilGone(edit, window, [&] {
        const Area area = geometryOf(window);
        click(window, area.width - fromRight, area.height - 20);
    });
}

inline void clickCancel(client::BridgeProcess& edit, const std::string& window)
{
    clickBar(edit, window, 6 + 140 + 8 + 50);
}

inline void clickSave(client::BridgeProcess& edit, const std::string& window)
{
    clickBar(edit, window, 6 + 70);
}

inline void cancelByKey(client::BridgeProcess& edit, const std::string& window)
{
    untilGone(edit, window, [&] {
        xdotool({"windowfocus", "--sync", window});
        xdotool({"key", "Escape"});
    });
}

inline std::string fileText(const std::string& path)
{
    return readJobText(path);
}

struct Identity {
    std::uint64_t device = 0, inode = 0;
    bool operator==(const Identity&) const = default;
};

inline Identity identityOf(const std::string& path)
{
    Identity identity;
    fileIdentity(path, identity.device, identity.inode);
    return identity;
}

// The one factor that takes `input` to `output` on every sample (NaN when
// no single factor does, within float rounding).
inline double uniformGain(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output)
{
    if (output.getNumSamples() != input.getNumSamples() || output.getNumChannels() != 2)
        return NAN;
    double sumIO = 0.0, sumII = 0.0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i) {
            sumIO += static_cast<double>(input.getSample(c, i)) * output.getSample(c, i);
            sumII += static_cast<double>(input.getSample(c, i)) * input.getSample(c, i);
        }
    const double gain = sumIO / sumII;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            if (std::abs(output.getSample(c, i) - gain * input.getSample(c, i)) > 1e-5)
                return NAN;
    return gain;
}

class Editor : public testing::Test {
protected:
    VirtualDisplay screen;
    TempDir dir;

    std::string path(const std::string& name) const { return (dir.path / name).string(); }

    // A job laid out as a person writes one, with a member of their own.
    std::string writeJob(const std::string& entries)
    {
        return dir.write("job.json", "{\n  \"sample_rate\": 48000,\n  \"fx_chain\": [\n" + entries
                                         + "\n  ],\n  \"note\": \"mine, kept as I wrote it\"\n}\n");
    }

    std::string testGainEntry(const std::string& extra = "") const
    {
        return "    {\"type\": \"vst3\", \"path\": \"" + vst3("TarvoTestGain") + "\"" + extra + "}";
    }

    // tarvo_edit started in the background; the test drives its windows.
    void startEdit(client::BridgeProcess& edit, const std::vector<std::string>& arguments)
    {
        ASSERT_TRUE(client::startBridge(edit, TARVO_EDIT_PATH, arguments));
    }

    BridgeRun finish(client::BridgeProcess& edit)
    {
        BridgeRun run;
        EXPECT_TRUE(client::waitBridge(edit, 120000)) << "tarvo_edit did not end";
        if (!client::waitBridge(edit, 0))
            client::killBridge(edit);
        run.lines = client::bridgeErrorLines(edit);
        run.output = client::bridgeOutput(edit);
        run.exit = edit.exit;
        return run;
    }

    // The job rendered over a second of noise through the bridge.
    juce::AudioBuffer<float> render(const std::string& job, const juce::AudioBuffer<float>& input)
    {
        writeWav(path("in.wav"), input, 48000.0);
        const BridgeRun rendered = runProgram(TARVO_RENDER_PATH, {job, path("in.wav"), path("out.wav"), "--quiet"});
        EXPECT_EQ(rendered.exit.exitCode, 0) << testing::PrintToString(rendered.lines);
        return readWav(path("out.wav"));
    }
};

}  // namespace tarvo::testing_support
