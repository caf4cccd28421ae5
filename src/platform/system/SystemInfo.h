#pragma once
// What the program needs to know about the machine it runs on: which generation of
// address-book fields the system offers, the offset of the local clock from GMT, the user's
// home and cache folders, and what tells this machine, this boot of it and a process of it from
// any other.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sys {

// The address-book generation of this system: 1 (the oldest field set), 2 or 3 (the full
// set). It is a setting of the build, ZUBO_SYSTEM_VERSION_TIER, 3 unless the build says
// otherwise; a test can replace it with SetSystemVersionTierForTesting.
int32_t SystemVersionTier();

// The system version as four-bit decimal digits, the form in which the address book compares
// versions: 0x1020 for tier 1, 0x1030 for tier 2, 0x1040 for tier 3 and 0 for any other tier
// (a system that has no address book). SetSystemVersionForTesting replaces the whole value.
int32_t SystemVersion();

// The offset of local time from GMT in seconds, positive east of Greenwich, as the C library
// reports it for the present moment. A test can replace it with SetGmtOffsetForTesting.
int32_t GmtOffsetSeconds();

// The user's home folder: $HOME when it is set and not empty, otherwise the home folder of this
// process's user in the password database (as the XDG base-directory rules have it); empty
// when neither gives one.
std::filesystem::path HomeFolder();

// The folder for the user's cached files: $XDG_CACHE_HOME when it is an absolute path,
// otherwise .cache in the home folder; empty when there is no home folder.
std::filesystem::path CacheFolder();

// What tells this machine from any other, the same across its boots: the machine id that the
// system keeps in /etc/machine-id, else the one in /var/lib/dbus/machine-id, else the host
// name; "" when none of them can be had.
std::string MachineId();
// What tells this boot of the machine from any other (/proc/sys/kernel/random/boot_id); ""
// where it cannot be read.
std::string BootId();
// When this boot of the machine began, in seconds since 1970 by the system's clock (btime in
// /proc/stat); nothing where it cannot be read.
std::optional<std::int64_t> BootTime();
// When the process `pid` of this process's PID namespace started, in clock ticks since the
// machine booted (the 22nd field of /proc/<pid>/stat): with its number, it tells a process from
// one that got the same number after it ended, within one boot. Nothing when no such process
// runs or it cannot be looked at, and where /proc is not that of this process's PID namespace.
std::optional<std::uint64_t> ProcessStartTime(long pid);

// Test hooks: a value replaces what the functions above report, std::nullopt restores it.
void SetSystemVersionTierForTesting(std::optional<int32_t> tier);
void SetSystemVersionForTesting(std::optional<int32_t> version);
void SetGmtOffsetForTesting(std::optional<int32_t> seconds);
// Makes MachineId, BootId, BootTime and ProcessStartTime read their files under `root` (the
// same paths, as if `root` were "/"), and MachineId take `host` for the host name; an empty
// root gives back the system's own. Set by one test at a time.
void SetSystemFilesForTesting(std::filesystem::path root, std::string host = {});

} // namespace sys
