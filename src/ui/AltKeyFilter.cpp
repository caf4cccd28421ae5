#include "ui/AltKeyFilter.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

void AltKeyFilter::Install()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application ||
        application->findChild<AltKeyFilter*>(QString(), Qt::FindDirectChildrenOnly)) {
        return;
    }
    application->installEventFilter(new AltKeyFilter(application));
}

bool AltKeyFilter::EditsText(const QObject* object)
{
    if (qobject_cast<const QLineEdit*>(object) || qobject_cast<const QAbstractSpinBox*>(object)) {
        return true;
    }
    // A text edit gets its keys on itself, and its viewport only passes them on.
    if (qobject_cast<const QTextEdit*>(object) || qobject_cast<const QPlainTextEdit*>(object)) {
        return true;
    }
    const auto* combo = qobject_cast<const QComboBox*>(object);
    return combo && combo->isEditable();
}

bool AltKeyFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) {
        return QObject::eventFilter(watched, event);
    }
    // Only keys that type something (a character, Backspace, Delete) are kept from the field:
    // Alt with an arrow key still opens an editable combo box's list.
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers().testFlag(Qt::AltModifier) && !key->text().isEmpty() &&
        EditsText(watched)) {
        // Not handled here: the application offers the key to the parent widgets instead.
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
