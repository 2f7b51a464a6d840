// One slot's editor in a window of its own: the plug-in's editor, or a
// generic one (a slider per parameter, its name and its value in its
// units) for a plug-in without one, above a bar with "Cancel" and "Save and
// close". Closing the window saves, as "Save and close" does; Escape
// cancels, as "Cancel" does.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace tarvo::edit {

// Called once, on the message thread, when the user is done: true to save.
// The window stays until its owner deletes it (after reading the state).
using WindowDone = std::function<void(bool save)>;

// Where the next window goes: the windows stand side by side from the
// screen's top left, a row at a time, so that none hides another.
struct WindowPlaces {
    int x = 0;
    int y = 0;
    int rowHeight = 0;
};

// Shown at once, at the next place. `ownEditor` false: the generic one even
// when the plug-in has an editor of its own.
std::unique_ptr<juce::Component> openEditorWindow(juce::AudioPluginInstance& plugin, bool ownEditor,
                                                  const juce::String& title, WindowPlaces& places, WindowDone done);

// True when the editor in the window is the generic one.
bool showsGenericEditor(const juce::Component& window);

}  // namespace tarvo::edit
