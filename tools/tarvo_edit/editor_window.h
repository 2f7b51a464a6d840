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

// Shown at once, the k-th window (`order`) a little below and right of the
// one before it, so that none hides another.
std::unique_ptr<juce::Component> openEditorWindow(juce::AudioPluginInstance& plugin, const juce::String& title,
                                                  int order, WindowDone done);

// True when the editor in the window is the generic one.
bool showsGenericEditor(const juce::Component& window);

}  // namespace tarvo::edit
