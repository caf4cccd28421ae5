#pragma once
// Keeps keys typed with Alt out of text fields. Alt and a letter is a menu's or a button's
// mnemonic on this desktop; Qt would otherwise type the letter into the focused field when no
// mnemonic takes the key (and Alt+F would replace a selected group name with "f"). Such a key
// (one that types a character, Backspace or Delete) goes on to the field's parent widgets, as
// a key the field does not handle; Alt with a key that types nothing (an arrow) still reaches
// the field. AltGr is not Alt: the characters typed with it still reach the field.
#include <QObject>

class AltKeyFilter : public QObject
{
    Q_OBJECT

public:
    // Installs one filter on the application; it lasts as long as the application does.
    static void Install();

    // True for a widget that edits text with the keys it gets: a line edit, a text edit, a
    // spin box or an editable combo box.
    static bool EditsText(const QObject* object);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};
