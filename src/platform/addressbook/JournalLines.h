#pragma once
// Reading and writing the lines of a save's journal (see SaveJournal.h): one reader for the
// journal's check and for its settling alike.
#include "platform/system/FolderFiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace ab::journal {

inline constexpr std::size_t kPiece = 64 * 1024;
inline constexpr std::size_t kLongestLine = 1024 * 1024; // longer: not a journal a save wrote

// A field of a journal line: '%', space and line ends written as "%XX".
inline void AppendField(std::string& out, std::string_view field)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : field) {
        if (c == '%' || c == ' ' || c == '\n' || c == '\r') {
            out += '%';
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 15];
        } else {
            out += c;
        }
    }
}

inline std::optional<std::string> ReadField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= field.size())
            return std::nullopt;
        const auto [end, error] =
            std::from_chars(field.data() + i + 1, field.data() + i + 3, value, 16);
        if (error != std::errc() || end != field.data() + i + 3)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

// A card's name of the folder, not a path elsewhere nor a hidden file.
inline bool IsPlainName(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A temporary file of `owner` in the folder itself.
inline bool IsOwnersTemp(std::string_view name, std::string_view owner)
{
    return sys::TemporaryOwner(name) == owner && name.find('/') == std::string_view::npos &&
           name != sys::TemporaryName(owner, "journal");
}

inline std::optional<std::uint64_t> Count(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// One line of a journal: its kind and its fields, read; nothing when it is not one.
struct Line
{
    std::string_view kind;
    std::vector<std::string> fields;
};

inline std::optional<Line> ReadLine(std::string_view text)
{
    Line line;
    const std::size_t space = text.find(' ');
    line.kind = text.substr(0, space);
    if (space == std::string_view::npos)
        return line;
    text.remove_prefix(space + 1);
    for (;;) {
        const std::size_t next = text.find(' ');
        std::optional<std::string> field = ReadField(text.substr(0, next));
        if (!field)
            return std::nullopt;
        line.fields.push_back(std::move(*field));
        if (next == std::string_view::npos)
            return line;
        text.remove_prefix(next + 1);
    }
}

// Reads the file `fd` in pieces from its start up to `end`, calling `line` with each whole line
// (without its line feed) and the offset just past it, until it returns false. Unreadable: false
// with errno set; a line longer than any a save writes: false with errno EFBIG.
enum class Lines { Read, Stopped, Failed };
template <typename F> Lines ReadLines(int fd, std::uint64_t end, F&& line)
{
    std::string buffer;
    std::string piece(kPiece, '\0');
    std::uint64_t offset = 0; // read so far
    std::uint64_t start = 0;  // of the buffer's first byte
    while (offset < end) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - offset));
        const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Lines::Failed;
        }
        if (n == 0)
            break;
        offset += static_cast<std::uint64_t>(n);
        buffer.append(piece.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t feed; (feed = buffer.find('\n', from)) != std::string::npos;
             from = feed + 1)
            if (!line(std::string_view(buffer).substr(from, feed - from), start + feed + 1))
                return Lines::Stopped;
        buffer.erase(0, from);
        start += from;
        if (buffer.size() > kLongestLine) {
            errno = EFBIG;
            return Lines::Failed;
        }
    }
    return Lines::Read;
}

} // namespace ab::journal
