#pragma once
// One mapping: which import column goes into which address-book field with which label, the
// group the imported persons join and the range of records to import. A mapping is kept in a
// ".map" file, an XML document with the root element "Map".
#include "engine/CtMapLink.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

class CtAddressBook;

class CtMap
{
public:
    // Makes the destination book named in a mapping file; null when there is no such book.
    using AddressBookFactory =
        std::function<std::shared_ptr<CtAddressBook>(const std::string& name)>;

    // Sets the function through which Load asks for the book named in a file. The default
    // (also restored by an empty function) makes a new CtAppleAddressBook whatever the name.
    static void SetAddressBookFactory(AddressBookFactory factory);

    // A new mapping into `book`, with no file.
    explicit CtMap(std::shared_ptr<CtAddressBook> book);
    // A mapping kept in `file`; it has no book until Load succeeds.
    explicit CtMap(std::filesystem::path file);

    // The first link whose field ID equals `id` without regard to case; null when none.
    std::shared_ptr<CtMapLink> Link(std::string_view id) const;
    // The link at `index`; throws std::out_of_range outside 0 to LinkCount() - 1.
    std::shared_ptr<CtMapLink> Link(int32_t index) const;
    // Every link whose field ID equals `id` without regard to case, in link order.
    std::vector<std::shared_ptr<CtMapLink>> Links(std::string_view id) const;
    // Appends that very link (not a copy).
    void AppendLink(std::shared_ptr<CtMapLink> link);
    int32_t LinkCount() const;
    // Empties the list of links; the links themselves are not changed.
    void DeleteAllLinks();

    // Replaces the map's contents with those of File(). False when the file cannot be read,
    // is not a well-formed mapping document or one the reader refuses (text::ReadXmlFile:
    // entity declarations, a file far too large...; the reason goes to standard error), names
    // no book or holds a link without a field ID or without a column; the links read before a
    // faulty one stay in the map. An exception
    // of the book's constructor (a system without an address book) reaches the caller.
    bool Load();
    // Writes the map to File(). The file is replaced only once the new text is safely on
    // disk; false on any failure, leaving the previous file as it was.
    bool Save();
    // The same, telling in `error` why it failed: the system's error of the write (such as
    // ENAMETOOLONG when the file system refuses the name), or invalid_argument for a map
    // without a file or a book; cleared on success.
    bool Save(std::error_code& error);
    // Sets File() to `file` (also when the save then fails) and saves.
    bool SaveAs(std::filesystem::path file);
    bool SaveAs(std::filesystem::path file, std::error_code& error);

    // The mapping's file; empty for a mapping that was never saved.
    const std::filesystem::path& File() const { return m_file; }
    // The format version text: "2.0" for a new map, or the text read from the file.
    const std::string& Version() const { return m_version; }

    // Index of the first record to import, counted from 0.
    int32_t RangeStart = 0;
    // Index of the last record to import; -1 means through the last record.
    int32_t RangeEnd = -1;
    // The group the imported persons are put into; empty for none.
    std::string Group;
    // The destination book.
    std::shared_ptr<CtAddressBook> AddressBook;

private:
    void SetDefaults();
    std::string ToXml() const;

    std::vector<std::shared_ptr<CtMapLink>> m_links;
    std::filesystem::path m_file;
    std::string m_version;
};
