#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>

// The phone picker's "Connect by address…" form, shown in panel 01 in place of the latency row:
// the label, a text field styled like the pickers, a CONNECT chip and CANCEL, and below them a
// line for what was wrong with the text. It covers the rows it uses and lets clicks through
// everywhere else.
class AddressField : public juce::Component
{
public:
    AddressField();
    ~AddressField() override;

    // Lays the form out: the field row `rowHeight` high at the top, with its label
    // `labelWidth` wide, and the message `messageHeight` high starting `messageTop` down.
    void layOut (int labelWidth, int rowHeight, int messageTop, int messageHeight);

    // Opens the form with an empty field and no message, and gives the field the keyboard.
    void open();

    // Shows why the typed text can't be connected to (an empty text clears the line).
    void showProblem (const juce::String& why);

    void resized() override;
    void visibilityChanged() override;

    // CONNECT or Return, with the text as typed; CANCEL or Escape.
    std::function<void (const juce::String&)> onConnect;
    std::function<void()> onCancel;

    juce::Label label;
    // Only while the form is shown: every JUCE text editor makes the desktop poll the mouse
    // position ten times a second for as long as it exists.
    std::optional<juce::TextEditor> input;
    juce::TextButton connectButton { "CONNECT" };
    juce::TextButton cancelButton { "CANCEL" };
    juce::Label message;

private:
    void makeInput();

    int labelW = 84, rowH = 36, messageY = 80, messageH = 34;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AddressField)
};
