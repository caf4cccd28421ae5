/*
 * Keeps one process-wide list of named file types and their extensions, in the order they were
 * registered. From a ";"-separated list of type names it derives the extensions, the name filters
 * for Qt file dialogs, and whether a file name matches. Names are compared without regard to case.
 * Register first removes any entry of the same name, so each name appears at most once, and
 * re-registering a name moves it to the end.
 */
#include "ui/FileTypeRegistry.h"

#include <QFileInfo>

#include <utility>
#include <vector>

namespace {

struct Entry
{
    QString name;
    QStringList extensions; // without points
};

// Never destroyed: the types withdraw themselves from their destructors, which may run among
// the exit handlers (Qt calls exit() inside the event loop when the display goes away).
std::vector<Entry>& Table()
{
    // Allocated on first use and only ever reached through this reference, so the list outlives
    // every static destructor.
    static auto& table = *new std::vector<Entry>();
    return table;
}

const Entry* Find(const QString& name)
{
    for (const auto& entry : Table()) {
        if (entry.name.compare(name, Qt::CaseInsensitive) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

std::vector<const Entry*> EntriesOf(const QString& filter)
{
    std::vector<const Entry*> entries;
    // Empty pieces and unknown names drop out and spaces around names are trimmed; a name given
    // twice in `filter` yields its entry twice.
    for (const QString& name : filter.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (const Entry* entry = Find(name.trimmed())) {
            entries.push_back(entry);
        }
    }
    return entries;
}

QString Patterns(const QStringList& extensions)
{
    QStringList patterns;
    for (const QString& extension : extensions) {
        patterns << QStringLiteral("*.") + extension;
    }
    return patterns.join(QLatin1Char(' '));
}

} // namespace

void FileTypeRegistry::Register(const QString& name, const QString& extensions)
{
    Unregister(name);
    Entry entry{name, {}};
    // ".tab; txt;." gives "tab" and "txt": the lone "." is empty once its point is removed and is
    // dropped. Only one leading point is removed.
    for (QString extension : extensions.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        extension = extension.trimmed();
        if (extension.startsWith(QLatin1Char('.'))) {
            extension.remove(0, 1);
        }
        if (!extension.isEmpty()) {
            entry.extensions << extension;
        }
    }
    Table().push_back(std::move(entry));
}

void FileTypeRegistry::Unregister(const QString& name)
{
    auto& table = Table();
    std::erase_if(table, [&](const Entry& entry) {
        return entry.name.compare(name, Qt::CaseInsensitive) == 0;
    });
}

bool FileTypeRegistry::IsRegistered(const QString& name)
{
    return Find(name) != nullptr;
}

QStringList FileTypeRegistry::Extensions(const QString& filter)
{
    QStringList extensions;
    for (const Entry* entry : EntriesOf(filter)) {
        extensions << entry->extensions;
    }
    return extensions;
}

QString FileTypeRegistry::NameFilters(const QString& filter)
{
    const auto entries = EntriesOf(filter);
    QStringList filters;
    // With "Tab" holding tab and "Text" holding txt, the filter "Tab;Text" gives "Tab, Text (*.tab
    // *.txt);;Tab (*.tab);;Text (*.txt)", using the registered spelling of each name.
    if (entries.size() > 1) {
        QStringList names;
        for (const Entry* entry : entries) {
            names << entry->name;
        }
        filters << QStringLiteral("%1 (%2)").arg(names.join(QStringLiteral(", ")),
                                                 Patterns(Extensions(filter)));
    }
    for (const Entry* entry : entries) {
        filters << QStringLiteral("%1 (%2)").arg(entry->name, Patterns(entry->extensions));
    }
    return filters.join(QStringLiteral(";;"));
}

bool FileTypeRegistry::Accepts(const QString& filter, const QString& path)
{
    const QString fileName = QFileInfo(path).fileName();
    for (const QString& extension : Extensions(filter)) {
        // The point takes part in the test, so "mytab" does not match "tab" while "a.TAB" does.
        // Only the last path component is tested, so a folder named "x.tab" does not make its
        // files match.
        if (fileName.endsWith(QLatin1Char('.') + extension, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}
