/*
 * Keeps the three document file types (map, CSV and tab-delimited) and their registration with
 * FileTypeRegistry. Each FileType registers itself lazily when Text is asked for its name. It
 * withdraws that registration whenever a property changes or it is destroyed. FileTypes::Register
 * builds the three once, and Release destroys them; a later accessor call builds and registers
 * them anew.
 */
#include "app/FileTypes.h"

#include "ui/FileTypeRegistry.h"

#include <memory>

namespace {

struct Types
{
    std::unique_ptr<FileType> map;
    std::unique_ptr<FileType> csv;
    std::unique_ptr<FileType> tab;
};

// Never destroyed: Release ends the types at quit. An exit from inside the event loop (Qt
// calls exit() when the display goes away) leaves them, registered, to the end of the process.
Types& TheTypes()
{
    static auto& types = *new Types();
    return types;
}

// Text is called after every setter because each setter withdraws the registration, so a type is
// registered once, with its final name and extensions.
std::unique_ptr<FileType> MakeType(const char* name, const char* extensions, const char* type)
{
    auto fileType = std::make_unique<FileType>();
    fileType->Name(QString::fromLatin1(name));
    fileType->Extensions(QString::fromLatin1(extensions));
    fileType->MacType(QString::fromLatin1(type));
    fileType->MacCreator(QStringLiteral("????"));
    fileType->Text(); // registers it
    return fileType;
}

} // namespace

FileType::~FileType()
{
    Withdraw();
}

// Unregisters only what this object registered, so a repeated call does nothing.
void FileType::Withdraw()
{
    if (m_registered) {
        FileTypeRegistry::Unregister(m_name);
        m_registered = false;
    }
}

void FileType::Name(const QString& value)
{
    Withdraw();
    m_name = value;
}

void FileType::Extensions(const QString& value)
{
    Withdraw();
    m_extensions = value;
}

void FileType::MacType(const QString& value)
{
    Withdraw();
    m_macType = value;
}

void FileType::MacCreator(const QString& value)
{
    Withdraw();
    m_macCreator = value;
}

QString FileType::Text()
{
    if (!m_registered) {
        FileTypeRegistry::Register(m_name, m_extensions);
        m_registered = true;
    }
    return m_name;
}

// Registers both types if needed and joins their names with ';', so "CSV file" and "Map file" give
// "CSV file;Map file".
QString operator+(FileType& first, FileType& second)
{
    const QString a = first.Text();
    const QString b = second.Text();
    return a + QLatin1Char(';') + b;
}

void FileTypes::Register()
{
    Types& types = TheTypes();
    // The map type stands for all three, since they are always built and released together.
    if (!types.map) {
        types.map = MakeType("Map file", ".map", "Map");
        types.csv = MakeType("CSV file", ".csv", "TEXT");
        types.tab = MakeType("Tab-delimited file", ".tab;.txt", "TEXT");
    }
}

void FileTypes::Release()
{
    Types& types = TheTypes();
    types.map.reset();
    types.csv.reset();
    types.tab.reset();
}

FileType& FileTypes::MapFile()
{
    Register();
    return *TheTypes().map;
}

FileType& FileTypes::CSVFile()
{
    Register();
    return *TheTypes().csv;
}

FileType& FileTypes::TabDelimitedFile()
{
    Register();
    return *TheTypes().tab;
}
