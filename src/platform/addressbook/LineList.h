#pragma once
// A list of short lines (UIDs and the like) kept as text in blocks of a fixed size: no
// element costs more than its bytes and a line feed, and the list never moves what it holds
// to grow, so a list of a million lines takes no more than its text and a freed list leaves
// blocks that the next list of the same size can reuse.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ab {

class LineList
{
public:
    void Append(std::string_view line)
    {
        if (m_blocks.empty() || m_blocks.back().size() + line.size() + 1 > kBlock) {
            m_blocks.emplace_back();
            m_blocks.back().reserve(std::max(kBlock, line.size() + 1));
        }
        m_blocks.back() += line;
        m_blocks.back() += '\n';
        ++m_count;
    }
    // Takes over every line of `other`, which is left empty.
    void Splice(LineList& other)
    {
        for (std::string& block : other.m_blocks)
            m_blocks.push_back(std::move(block));
        m_count += other.m_count;
        other.Clear();
    }
    void Clear()
    {
        m_blocks.clear();
        m_count = 0;
    }
    bool Empty() const { return m_count == 0; }
    std::size_t Count() const { return m_count; }

    // Calls `f` with each line, without its line feed, in order.
    template <typename F> void ForEach(F&& f) const
    {
        for (const std::string& block : m_blocks) {
            std::string_view rest(block);
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                f(rest.substr(0, end));
                rest.remove_prefix(end + 1);
            }
        }
    }

private:
    static constexpr std::size_t kBlock = 64 * 1024;
    std::vector<std::string> m_blocks;
    std::size_t m_count = 0;
};

} // namespace ab
