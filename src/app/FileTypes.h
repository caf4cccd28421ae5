#pragma once
// The three kinds of document file the program opens and saves. A type's text form is its
// name; taking it registers the type with the dialogs and file drops (FileTypeRegistry), so
// dialog filters and accepted drops name types by their names.
#include <QString>

class FileType
{
public:
    FileType() = default;
    ~FileType(); // withdraws the registration
    FileType(const FileType&) = delete;
    FileType& operator=(const FileType&) = delete;

    // Changing a field withdraws the registration; the next text form registers again.
    const QString& Name() const { return m_name; }
    void Name(const QString& value);
    // One or more extensions with their leading point, separated by ";" (".tab;.txt").
    const QString& Extensions() const { return m_extensions; }
    void Extensions(const QString& value);
    const QString& MacType() const { return m_macType; }
    void MacType(const QString& value);
    const QString& MacCreator() const { return m_macCreator; }
    void MacCreator(const QString& value);
    bool Registered() const { return m_registered; }

    // The type's name, after registering the type.
    QString Text();

private:
    void Withdraw();

    QString m_name;
    QString m_extensions;
    QString m_macType;
    QString m_macCreator;
    bool m_registered = false;
};

// The first type's name, ";" and the second's, after registering both.
QString operator+(FileType& first, FileType& second);

class FileTypes
{
public:
    // "Map file" (".map"), "CSV file" (".csv"), "Tab-delimited file" (".tab;.txt"). The first
    // call of any of them creates and registers all three, in this order.
    static FileType& MapFile();
    static FileType& CSVFile();
    static FileType& TabDelimitedFile();

    // Creates and registers the three types (start-up); nothing when they exist.
    static void Register();
    // Releases them in the order MapFile, CSVFile, TabDelimitedFile (end of the run).
    static void Release();
};
