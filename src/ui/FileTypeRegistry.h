#pragma once
// The document file types known to the dialogs and to file drops, by name. Each type has
// extensions written with their leading point and separated by ";" (".tab;.txt").
#include <QString>
#include <QStringList>

class FileTypeRegistry
{
public:
    static void Register(const QString& name, const QString& extensions);
    static void Unregister(const QString& name);
    static bool IsRegistered(const QString& name);

    // The extensions of the registered types named in `filter` (names joined by ";"), without
    // their points, in order; names that are not registered are left out.
    static QStringList Extensions(const QString& filter);

    // Qt name filters for a dialog: every type of `filter` together first (when there are
    // several), then each type on its own. Empty when no type of the filter is registered.
    static QString NameFilters(const QString& filter);

    // True when the file name `path` ends in an extension of a type of `filter`, compared
    // without regard to case.
    static bool Accepts(const QString& filter, const QString& path);
};
