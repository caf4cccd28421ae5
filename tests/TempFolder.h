#pragma once
// A new folder below the system's temporary folder for one test, removed with everything in
// it when the test is done (its owner gets full rights back first, in case the test took them
// away), with helpers that read and write whole files as bytes.
#include "platform/system/FolderFiles.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

class TempFolder
{
public:
    explicit TempFolder(std::string_view prefix)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary folder");
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

    static std::string Read(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    static void Write(const std::filesystem::path& file, std::string_view bytes)
    {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // The entries of `folder` but for the lock file that the first save into an address book
    // folder makes there for good (sys::kFolderLockFile): what a test compares is the rest.
    static std::vector<std::filesystem::directory_entry>
    Entries(const std::filesystem::path& folder)
    {
        std::vector<std::filesystem::directory_entry> entries;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename() != sys::kFolderLockFile)
                entries.push_back(entry);
        return entries;
    }

private:
    std::filesystem::path m_path;
};
