/*
 * Builds a window around a plug-in's editor and reports once how the user left it.
 * openEditorWindow creates the window first, then the editor, then the content that holds the
 * editor and the two buttons, and last finds a free place on the screen. Buttons, close box and
 * Escape all lead to EditorWindow::finish, which calls the caller's function the first time and
 * ignores later calls. Size flows the other way: the editor decides, the content follows it, and
 * the window follows the content.
 */
#include "editor_window.h"

namespace tarvo::edit {

namespace {

constexpr int barHeight = 40;

// The editor over the bar. It follows the editor's size, which plug-ins
// change on their own (a view that opens a panel, a scale setting).
class EditorContent final : public juce::Component {
public:
    EditorContent(std::unique_ptr<juce::AudioProcessorEditor> shown, bool isGeneric, WindowDone& whenDone)
        : editor(std::move(shown)), generic(isGeneric), done(whenDone)
    {
        addAndMakeVisible(*editor);
        cancel.setButtonText("Cancel");
        save.setButtonText("Save and close");
        cancel.onClick = [this] { done(false); };
        save.onClick = [this] { done(true); };
        addAndMakeVisible(cancel);
        addAndMakeVisible(save);
        fitEditor();
    }

    void resized() override
    {
        // The width of 260 that fitEditor guarantees is just what this row uses: 6 + 100 + 8 + 140
        // + 6.
        auto bar = getLocalBounds().removeFromBottom(barHeight).reduced(6);
        save.setBounds(bar.removeFromRight(140));
        bar.removeFromRight(8);
        cancel.setBounds(bar.removeFromRight(100));
    }

    void childBoundsChanged(juce::Component* child) override
    {
        // The buttons are children too, and resized moves them; reacting to those moves would
        // start another fit for nothing.
        if (child == editor.get())
            fitEditor();
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff2b2f33)); }

    bool isGeneric() const { return generic; }

private:
    void fitEditor()
    {
        // Moving the editor back to the origin can call childBoundsChanged again, but the nested
        // call finds it already there and JUCE reports no further change, so this settles. An
        // editor of 200 x 300 gives a content of 260 x 340.
        editor->setTopLeftPosition(0, 0);
        setSize(juce::jmax(editor->getWidth(), 260), editor->getHeight() + barHeight);
    }

    // Deleted before the buttons and before the plug-in: the plug-in is told
    // when its editor goes (editorBeingDeleted).
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    bool generic = false;
    // Refers to the window's `once`, so the content must be gone before that member is.
    WindowDone& done;
    juce::TextButton cancel;
    juce::TextButton save;
};

class EditorWindow final : public juce::DocumentWindow {
public:
    EditorWindow(const juce::String& title, WindowDone whenDone)
        : DocumentWindow(title, juce::Colour(0xff2b2f33), DocumentWindow::closeButton | DocumentWindow::minimiseButton),
          done(std::move(whenDone))
    {
        setUsingNativeTitleBar(true);
    }

    // The content is deleted here, while `once` still exists; left to the base class, it would go
    // after this class's members.
    ~EditorWindow() override { clearContentComponent(); }

    void closeButtonPressed() override { finish(true); }

    bool keyPressed(const juce::KeyPress& key) override
    {
        if (key == juce::KeyPress::escapeKey) {
            finish(false);
            return true;
        }
        return DocumentWindow::keyPressed(key);
    }

    // The bar's buttons and the window's own ways out all end here, once.
    void finish(bool save)
    {
        if (finished)
            return;
        // Set before the call, so that a second way out taken while `done` is still running does
        // nothing.
        finished = true;
        done(save);
    }

    WindowDone done;
    // What the content's buttons call, so that they pass through finish and its check instead of
    // reaching `done` directly. It captures this window's address.
    WindowDone once = [this](bool save) { finish(save); };

private:
    bool finished = false;
};

}  // namespace

std::unique_ptr<juce::Component> openEditorWindow(juce::AudioPluginInstance& plugin, bool ownEditor,
                                                  const juce::String& title, WindowPlaces& places, WindowDone done)
{
    auto window = std::make_unique<EditorWindow>(title, std::move(done));
    std::unique_ptr<juce::AudioProcessorEditor> editor(ownEditor && plugin.hasEditor() ? plugin.createEditorIfNeeded()
                                                                                       : nullptr);
    // Also true when the plug-in says it has an editor but creates none.
    const bool generic = editor == nullptr;
    if (generic)
        editor = std::make_unique<juce::GenericAudioProcessorEditor>(plugin);
    // The `true` makes the window take the content's size now and follow it later; the placing
    // below needs that size.
    window->setContentOwned(new EditorContent(std::move(editor), generic, window->once), true);
    // Escape reaches the window's keyPressed from whichever of its
    // components has focus and passes it on.
    window->setWantsKeyboardFocus(true);
    window->setResizable(false, false);
    const juce::Displays::Display* screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const juce::Rectangle<int> area = screen != nullptr ? screen->userArea : juce::Rectangle<int>(0, 0, 1920, 1080);
    constexpr int gap = 16;
    // Both zero means that no window has been placed yet.
    if (places.x == 0 && places.y == 0)
        places = {area.getX() + gap, area.getY() + gap, 0};
    // With a screen 1920 wide and windows of 800 x 600, the first stands at x 16 and the second at
    // 832; the third would run from 1648 to 2448, so it goes to x 16, y 632. A window already in
    // the first column stays there however wide it is, as a new row would not help.
    if (places.x > area.getX() + gap && places.x + window->getWidth() > area.getRight()) {
        places.x = area.getX() + gap;  // a new row
        places.y += places.rowHeight + gap;
        places.rowHeight = 0;
    }
    window->setTopLeftPosition(places.x, places.y);
    places.x += window->getWidth() + gap;
    places.rowHeight = juce::jmax(places.rowHeight, window->getHeight());
    window->setVisible(true);
    window->toFront(true);
    return window;
}

bool showsGenericEditor(const juce::Component& window)
{
    const auto* documentWindow = dynamic_cast<const juce::DocumentWindow*>(&window);
    // A component that is no document window, or whose content is not ours, gives false.
    const auto* content =
        documentWindow != nullptr ? dynamic_cast<const EditorContent*>(documentWindow->getContentComponent()) : nullptr;
    return content != nullptr && content->isGeneric();
}

}  // namespace tarvo::edit
