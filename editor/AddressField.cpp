#include "AddressField.h"

#include "EditorLook.h"

using namespace bridgeui;

namespace
{
const char* const fieldTip = "The phone's IP address or name. On the phone, Settings > Wi-Fi and the (i) next to its network show the IP address. Add :port only if it isn't 47801, the port Moravex listens on. IPv6 goes in brackets: [fe80::1]:47801. For networks where the phone isn't found by itself.";
} // namespace

AddressField::AddressField()
{
    setInterceptsMouseClicks (false, true);

    label.setText ("ADDRESS", juce::dontSendNotification);
    label.setFont (orbitron (10.0f, false));
    label.setColour (juce::Label::textColourId, dim);
    label.setBorderSize (juce::BorderSize<int> (0));
    label.setTooltip (fieldTip);
    addAndMakeVisible (label);

    connectButton.setColour (juce::TextButton::textColourOffId, teal);
    connectButton.setTooltip ("Connect to the phone at this address.");
    connectButton.onClick = [this]
    {
        if (onConnect && input.has_value())
            onConnect (input->getText());
    };
    addAndMakeVisible (connectButton);

    cancelButton.setColour (juce::TextButton::textColourOffId, dim);
    cancelButton.setTooltip ("Close this field and go back to the phones found by themselves.");
    cancelButton.onClick = [this]
    {
        if (onCancel)
            onCancel();
    };
    addAndMakeVisible (cancelButton);

    message.setFont (monoFont (13.0f));
    message.setColour (juce::Label::textColourId, gold);
    message.setJustificationType (juce::Justification::topLeft);
    message.setBorderSize (juce::BorderSize<int> (0));
    addAndMakeVisible (message);
}

AddressField::~AddressField() = default;

void AddressField::makeInput()
{
    input.emplace();
    input->setFont (monoFont (16.0f));
    input->setTextToShowWhenEmpty ("192.168.1.20 or my-phone.local:47801", faint);
    input->setIndents (12, 0);
    input->setJustification (juce::Justification::centredLeft);
    input->setColour (juce::TextEditor::textColourId, text);
    input->setColour (juce::TextEditor::highlightColourId, teal.withAlpha (0.3f));
    input->setColour (juce::CaretComponent::caretColourId, teal);
    input->setTooltip (fieldTip);
    input->setInputRestrictions (300);
    input->onReturnKey = [this]
    {
        if (onConnect)
            onConnect (input->getText());
    };
    input->onEscapeKey = [this]
    {
        if (onCancel)
            onCancel();
    };
    addAndMakeVisible (*input);
    resized();
}

void AddressField::layOut (int labelWidth, int rowHeight, int messageTop, int messageHeight)
{
    labelW = labelWidth;
    rowH = rowHeight;
    messageY = messageTop;
    messageH = messageHeight;
    resized();
}

void AddressField::visibilityChanged()
{
    if (isVisible() || ! input.has_value())
        return;

    // Not from inside the event: hiding the form may come from the field's own Return or Escape.
    juce::MessageManager::callAsync ([form = juce::Component::SafePointer<AddressField> (this)]
                                     {
                                         if (form != nullptr && ! form->isVisible())
                                             form->input.reset(); });
}

void AddressField::open()
{
    if (input.has_value())
        input->clear();
    else
        makeInput();
    showProblem ({});
    setVisible (true);
    if (isShowing())
        input->grabKeyboardFocus();
}

void AddressField::showProblem (const juce::String& why)
{
    message.setText (why, juce::dontSendNotification);
}

void AddressField::resized()
{
    const int w = getWidth();
    const int lw = std::min (labelW, w);
    const int connectW = std::min (96, std::max (0, w - lw)), cancelW = std::min (84, std::max (0, w - lw - connectW));
    const int gap = std::min (6, std::max (0, w - lw - connectW - cancelW));
    const int fieldW = std::max (0, w - lw - connectW - cancelW - 2 * gap);

    label.setBounds (0, 0, lw, rowH);
    if (input.has_value())
        input->setBounds (lw, 0, fieldW, rowH);
    connectButton.setBounds (lw + fieldW + gap, 0, connectW, rowH);
    cancelButton.setBounds (lw + fieldW + gap + connectW + gap, 0, cancelW, rowH);
    message.setBounds (56, messageY, std::max (0, w - 56), messageH);
}
