#pragma once
// How far the memory this process holds rose above what it held when the object was made: the
// kernel's high-water mark of the resident set is reset on construction (Linux), so that what
// a step held at its peak shows up even when it was given back before the step returned.
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

class PeakMemory
{
public:
    PeakMemory()
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        reset.flush();
        if (reset)
            m_start = Field("VmRSS:");
    }

    // False where the high-water mark cannot be reset; Growth means nothing then.
    bool Available() const { return m_start.has_value(); }
    // Bytes the resident set rose by at its highest since construction.
    uint64_t Growth() const
    {
        const uint64_t peak = Field("VmHWM:").value_or(0);
        return peak > *m_start ? peak - *m_start : 0;
    }

private:
    // A field of /proc/self/status, in bytes.
    static std::optional<uint64_t> Field(const std::string& name)
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(name, 0) == 0) {
                std::istringstream value(line.substr(name.size()));
                uint64_t kilobytes = 0;
                if (value >> kilobytes)
                    return kilobytes * 1024;
            }
        }
        return std::nullopt;
    }

    std::optional<uint64_t> m_start;
};
