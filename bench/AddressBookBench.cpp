// Importing into the vCard-folder address book: 100,000 records into an empty folder, and
// 1,000 more into a group of a folder that already holds 50,000 cards; 500,000 records twice
// in one process against a plain loop that writes as many files of the same size; 500,000
// records into a new group (the editor's default group name among them), and 100 records into
// a group of 300,000 against listing the folder and reading and writing that group card once;
// 100 records into a new group of a folder of 300,000 against 100 into a small group of it.
#include "MapLinks.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtMap.h"
#include "engine/CtMapLink.h"
#include "engine/CtRecord.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/system/SafeFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::shared_ptr<CtRecord>> MakeRecords(int count)
{
    std::vector<std::shared_ptr<CtRecord>> records;
    records.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        records.push_back(std::make_shared<CtRecord>(std::vector<std::string>{
            "First" + n, "M", "Last" + n, "Engineer", "Company " + std::to_string(i % 977),
            "+1 555 " + n, "+1 666 " + n, "person" + n + "@example.org",
            "p" + n + "@work.example.com", std::to_string(i % 9000) + " Main Street", "Springfield",
            "IL", std::to_string(10000 + i % 89999), "USA",
            std::to_string(1 + i % 12) + "/" + std::to_string(1 + i % 28) + "/19" +
                std::to_string(50 + i % 50),
            "Met at the conference, " + n + "\\nSecond line"}));
    }
    return records;
}

// Twelve mapped fields: three names, job title, company, two phones, two e-mails, an address,
// a birthday and a note.
std::unique_ptr<CtMap> MakeMap(const std::shared_ptr<CtAppleAddressBook>& book,
                               const std::string& group)
{
    auto map = std::make_unique<CtMap>(book);
    map->AppendLink(Link("FirstName", 0));
    map->AppendLink(Link("MiddleName", 1));
    map->AppendLink(Link("LastName", 2));
    map->AppendLink(Link("JobTitle", 3));
    map->AppendLink(Link("Company", 4));
    map->AppendLink(Link("Phone", 5, "work"));
    map->AppendLink(Link("Phone", 6, "mobile"));
    map->AppendLink(Link("Email", 7, "home"));
    map->AppendLink(Link("Email", 8, "work"));
    auto address = Link("Address", -1, "work");
    const char* parts[] = {"Street", "City", "State", "PostalCode", "Country"};
    for (int i = 0; i < 5; ++i)
        address->AppendSubLink(Link(parts[i], 9 + i));
    map->AppendLink(address);
    map->AppendLink(Link("Birthday", 14));
    map->AppendLink(Link("Note", 15));
    map->Group = group;
    return map;
}

// The books' cache goes to a temporary folder of the run, removed at its end, not to the
// user's own cache.
struct BenchCache
{
    fs::path folder;
    BenchCache()
    {
        std::string pattern = (fs::temp_directory_path() / "zubo-bench-cache-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            folder = pattern;
            ::setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
        }
    }
    ~BenchCache()
    {
        std::error_code ec;
        if (!folder.empty())
            fs::remove_all(folder, ec);
    }
    fs::path ScanFile() const { return folder / "zubo" / "folder-scan"; }
} g_cache;

fs::path TempFolder()
{
    std::string pattern = (fs::temp_directory_path() / "zubo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return {};
    return fs::path(pattern) / "contacts";
}

double MaxRssMiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The process's peak resident memory so far (VmHWM), in MiB.
double PeakRssMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return MaxRssMiB();
}

// Starts a new peak: the process's peak resident memory becomes what it holds now.
void ResetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Lists the folder and looks at each entry as a scan does to key a card (statx), and no more.
void ListAndLookAtEach(const fs::path& folder)
{
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            struct statx info
            {
            };
            ::statx(::dirfd(dir), entry->d_name, AT_STATX_SYNC_AS_STAT,
                    STATX_TYPE | STATX_INO | STATX_SIZE | STATX_CTIME, &info);
        }
        ::closedir(dir);
    }
}

// As many threads as the folder scan spreads its looks over.
unsigned ScanThreads()
{
    return std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
}

// ListAndLookAtEach spread over `threads` threads: one lists the folder and hands its names on
// in batches, as they come, to the others, which look at each (statx), each through a
// descriptor of the folder of its own (one that threads share is counted in and out by every
// look, from every processor). The least wall time a look at every card can take on those
// threads.
void ListAndLookAtEachOnThreads(const fs::path& folder, unsigned threads)
{
    constexpr std::size_t kBatch = 4096;
    std::vector<std::vector<std::string>> batches;
    std::size_t listed = 0; // batches handed on
    bool done = false;
    std::mutex mutex;
    std::condition_variable handed;
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return;
    std::vector<std::thread> lookers;
    std::size_t next = 0; // the next batch to look at
    for (unsigned t = 0; t < threads; ++t) {
        lookers.emplace_back([&] {
            const int ownFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int lookFd = ownFd >= 0 ? ownFd : folderFd;
            for (;;) {
                std::vector<std::string> batch;
                {
                    std::unique_lock lock(mutex);
                    handed.wait(lock, [&] { return next < listed || done; });
                    if (next >= listed)
                        break;
                    batch = std::move(batches[next++]);
                }
                for (const std::string& name : batch) {
                    struct statx info
                    {
                    };
                    ::statx(lookFd, name.c_str(), AT_STATX_SYNC_AS_STAT,
                            STATX_TYPE | STATX_INO | STATX_SIZE | STATX_CTIME, &info);
                }
            }
            if (ownFd >= 0)
                ::close(ownFd);
        });
    }
    std::vector<std::string> batch;
    const auto handOn = [&] {
        std::lock_guard lock(mutex);
        batches.push_back(std::move(batch));
        ++listed;
        handed.notify_one();
    };
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            batch.emplace_back(entry->d_name);
            if (batch.size() == kBatch) {
                handOn();
                batch = {};
            }
        }
        ::closedir(dir);
    }
    if (!batch.empty())
        handOn();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    handed.notify_all();
    for (std::thread& looker : lookers)
        looker.join();
    ::close(folderFd);
}

// The CPU time the process has used so far (user and system), in seconds.
double CpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The least a save of `count` cards of `size` bytes can cost: each written to a temporary
// file of the folder, one flush of the file system, each renamed into place under a name as
// long as a card's ("<UID>.vcf"). Seconds.
double PlainWrites(const fs::path& folder, int count, std::size_t size)
{
    fs::create_directories(folder);
    const std::string bytes(size, 'x');
    const auto start = std::chrono::steady_clock::now();
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char temp[64], target[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(temp, sizeof temp, ".tmp-%d", i);
        const int fd = ::openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(size))
            return -1;
        ::close(fd);
    }
    ::syncfs(dirfd);
    for (int i = 0; i < count; ++i) {
        std::snprintf(temp, sizeof temp, ".tmp-%d", i);
        std::snprintf(target, sizeof target, "%036d.vcf", i);
        ::renameat(dirfd, temp, dirfd, target);
    }
    ::fsync(dirfd);
    ::close(dirfd);
    return Seconds(start);
}

// Mean size of the files of a folder.
std::size_t MeanFileSize(const fs::path& folder)
{
    std::uintmax_t total = 0, files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        total += e.file_size();
        ++files;
    }
    return files ? static_cast<std::size_t>(total / files) : 0;
}

// 500,000 records, imported twice in one process, each time into an empty folder. The peak
// memory of the import is counted above the peak of the loaded records; the import's wall
// time is set against that of the plain loop. The folders lie below TMPDIR (or /tmp): set it
// to choose the file system measured.
void BM_Import500000AgainstPlainWrites(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const auto records = MakeRecords(count);
    const double loadedPeak = PeakRssMiB();
    auto book = std::make_shared<CtAppleAddressBook>();
    auto map = MakeMap(book, "");
    double importSeconds[2] = {0, 0};
    double importPeak[2] = {0, 0};
    double plainSeconds[2] = {0, 0};
    // The plain loop runs before the first import and after the second, each time on the file
    // system in the same state as the import it is set against; its files are as large as the
    // cards of a trial import of every 500th record.
    std::size_t cardSize = 0;
    {
        const fs::path folder = TempFolder();
        ab::AddressBook::SetSharedFolder(folder);
        std::vector<std::shared_ptr<CtRecord>> few;
        for (std::size_t i = 0; i < records.size();
             i += std::max<std::size_t>(records.size() / 1000, 1))
            few.push_back(records[i]);
        book->Import(few, *map, nullptr);
        ab::AddressBook::SetSharedFolder({});
        cardSize = MeanFileSize(folder);
        std::error_code ec;
        fs::remove_all(folder.parent_path(), ec);
    }
    auto plain = [&] {
        const fs::path folder = TempFolder();
        const double seconds = PlainWrites(folder, count, cardSize);
        std::error_code ec;
        fs::remove_all(folder.parent_path(), ec);
        return seconds;
    };
    for (auto _ : state) {
        plainSeconds[0] = plain();
        for (int run = 0; run < 2; ++run) {
            const fs::path folder = TempFolder();
            ab::AddressBook::SetSharedFolder(folder);
            const auto start = std::chrono::steady_clock::now();
            if (!book->Import(records, *map, nullptr))
                state.SkipWithError("import failed");
            importSeconds[run] = Seconds(start);
            importPeak[run] = PeakRssMiB();
            ab::AddressBook::SetSharedFolder({});
            std::error_code ec;
            fs::remove_all(folder.parent_path(), ec);
        }
        plainSeconds[1] = plain();
        state.SetIterationTime(importSeconds[0]);
    }

    state.counters["records"] = count;
    state.counters["card_bytes"] = static_cast<double>(cardSize);
    state.counters["loaded_peak_MiB"] = loadedPeak;
    state.counters["import_peak_over_loaded_MiB"] = importPeak[0] - loadedPeak;
    state.counters["second_import_peak_rise_MiB"] = importPeak[1] - importPeak[0];
    state.counters["import_s"] = importSeconds[0];
    state.counters["plain_loop_s"] = plainSeconds[0];
    state.counters["import_over_plain"] = importSeconds[0] / plainSeconds[0];
    state.counters["second_import_s"] = importSeconds[1];
    state.counters["plain_loop_after_s"] = plainSeconds[1];
    state.counters["second_import_over_plain"] = importSeconds[1] / plainSeconds[1];
}
BENCHMARK(BM_Import500000AgainstPlainWrites)
    ->Arg(500000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

void BM_Import100000IntoEmptyFolder(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const auto records = MakeRecords(count);
    auto book = std::make_shared<CtAppleAddressBook>();
    auto map = MakeMap(book, "");
    const double rssBefore = MaxRssMiB();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = TempFolder();
        ab::AddressBook::SetSharedFolder(folder);
        state.ResumeTiming();
        if (!book->Import(records, *map, nullptr))
            state.SkipWithError("import failed");
        state.PauseTiming();
        ab::AddressBook::SetSharedFolder({});
        std::error_code ec;
        fs::remove_all(folder.parent_path(), ec);
        state.ResumeTiming();
    }
    state.counters["records"] = count;
    state.counters["peak_rss_growth_MiB"] = MaxRssMiB() - rssBefore;
}
BENCHMARK(BM_Import100000IntoEmptyFolder)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_FindGroupAndImport1000Into50000(benchmark::State& state)
{
    const fs::path folder = TempFolder();
    auto book = std::make_shared<CtAppleAddressBook>();
    {
        ab::AddressBook::SetSharedFolder(folder);
        const auto existing = MakeRecords(50000);
        if (!book->Import(existing, *MakeMap(book, "Imported Contacts"), nullptr))
            state.SkipWithError("setting up the folder failed");
    }
    const auto records = MakeRecords(1000);
    auto map = MakeMap(book, "Imported Contacts");
    for (auto _ : state) {
        state.PauseTiming();
        ab::AddressBook::SetSharedFolder(folder); // a new shared book: reads the folder again
        state.ResumeTiming();
        if (!book->Import(records, *map, nullptr))
            state.SkipWithError("import failed");
    }
    ab::AddressBook::SetSharedFolder({});
    std::error_code ec;
    fs::remove_all(folder.parent_path(), ec);
}
BENCHMARK(BM_FindGroupAndImport1000Into50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// 500,000 records into a new group of an empty folder: a group of the map's own name, and the
// editor's default group "Imported Contacts". The peak memory of the import is counted above
// the peak of the loaded records (the target: at most 100 MiB above).
void BM_Import500000IntoANewGroup(benchmark::State& state, const std::string& group)
{
    const int count = static_cast<int>(state.range(0));
    ResetPeakRss(); // not the peak of an earlier benchmark
    const auto records = MakeRecords(count);
    const double loadedPeak = PeakRssMiB();
    auto book = std::make_shared<CtAppleAddressBook>();
    auto map = MakeMap(book, group);
    double seconds = 0, peak = 0;
    for (auto _ : state) {
        const fs::path folder = TempFolder();
        ab::AddressBook::SetSharedFolder(folder);
        ResetPeakRss();
        const auto start = std::chrono::steady_clock::now();
        if (!book->Import(records, *map, nullptr))
            state.SkipWithError("import failed");
        seconds = Seconds(start);
        peak = PeakRssMiB();
        ab::AddressBook::SetSharedFolder({});
        std::error_code ec;
        fs::remove_all(folder.parent_path(), ec);
        state.SetIterationTime(seconds);
    }
    state.counters["records"] = count;
    state.counters["loaded_peak_MiB"] = loadedPeak;
    state.counters["import_peak_over_loaded_MiB"] = peak - loadedPeak;
    state.counters["import_s"] = seconds;
}
BENCHMARK_CAPTURE(BM_Import500000IntoANewGroup, own_group, std::string("Friends"))
    ->Arg(50000)
    ->Arg(500000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Import500000IntoANewGroup, default_group, std::string("Imported Contacts"))
    ->Arg(500000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

// 500,000 records into a new group of an empty folder, set against as many into no group, one
// of each a turn (seven turns; the median of the turns' ratios is the measure, the ratio of the
// medians is shown beside it), with each import's peak memory above the loaded records. A new group
// should cost what no group costs: within 1.05 times the time, and at most 40 MiB more at the peak;
// an import into no group itself at most 40 MiB above the loaded records.
// Run it with TMPDIR on a RAM disk (/dev/shm) so that the disk does not drown the difference.
void BM_Import500000NewGroupOverNoGroup(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    ResetPeakRss();
    const auto records = MakeRecords(count);
    auto book = std::make_shared<CtAppleAddressBook>();
    const auto noGroup = MakeMap(book, "");
    const auto newGroup = MakeMap(book, "Friends");
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::vector<double> plainSeconds, groupSeconds, plainPeaks, groupPeaks;
    const auto timedImport = [&](const CtMap& map, std::vector<double>& seconds,
                                 std::vector<double>& peaks) {
        const fs::path folder = TempFolder();
        ab::AddressBook::SetSharedFolder(folder);
        // Memory freed by the imports before goes back to the system first: the import would
        // otherwise reuse pages that already count as resident, and its rise would not show what
        // it needs.
        ::malloc_trim(0);
        ResetPeakRss();
        const double before = PeakRssMiB();
        const auto start = std::chrono::steady_clock::now();
        if (!book->Import(records, map, nullptr))
            state.SkipWithError("import failed");
        seconds.push_back(Seconds(start));
        peaks.push_back(PeakRssMiB() - before);
        ab::AddressBook::SetSharedFolder({});
        std::error_code ec;
        fs::remove_all(folder.parent_path(), ec);
    };
    std::vector<double> ratios; // of each turn: new group over no group
    for (auto _ : state) {
        // One import of each kind a turn, back to back (which goes first changes from turn to
        // turn), so that a turn's ratio is taken under one load of the machine.
        for (int round = 0; round < 7; ++round) {
            for (int kind = 0; kind < 2; ++kind) {
                if ((kind == 0) == (round % 2 == 0))
                    timedImport(*noGroup, plainSeconds, plainPeaks);
                else
                    timedImport(*newGroup, groupSeconds, groupPeaks);
            }
            ratios.push_back(groupSeconds.back() / plainSeconds.back());
        }
        state.SetIterationTime(median(groupSeconds));
    }
    state.counters["records"] = count;
    state.counters["no_group_s"] = median(plainSeconds);
    state.counters["new_group_s"] = median(groupSeconds);
    state.counters["new_over_no_group"] = median(ratios);
    state.counters["new_over_no_group_of_medians"] = median(groupSeconds) / median(plainSeconds);
    state.counters["no_group_peak_rise_MiB"] = median(plainPeaks);
    state.counters["new_group_peak_rise_MiB"] = median(groupPeaks);
    state.counters["peak_above_no_group_MiB"] = median(groupPeaks) - median(plainPeaks);
}
BENCHMARK(BM_Import500000NewGroupOverNoGroup)
    ->Arg(500000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

// 100 records into the group "Imported Contacts" that already lists 300,000 members of the
// folder, set against listing the folder and reading that group card and writing it anew
// (through a temporary file, flushed, renamed) once, measured in the same run. The import runs
// three times: in a program on a machine that has never looked at the folder (every card is opened
// once to find the group cards), in the next program (which reads what the first one learnt about
// the folder), and again in that program (as a second import from the editor does).
void BM_Import100IntoAGroupOf300000(benchmark::State& state)
{
    const int existing = static_cast<int>(state.range(0));
    const fs::path folder = TempFolder();
    auto book = std::make_shared<CtAppleAddressBook>();
    auto map = MakeMap(book, "Imported Contacts");
    ab::AddressBook::SetSharedFolder(folder);
    if (!book->Import(MakeRecords(existing), *map, nullptr))
        state.SkipWithError("setting up the folder failed");
    fs::path groupCard;
    for (const auto& group : ab::AddressBook::Shared()->GroupsNamed("Imported Contacts"))
        groupCard = folder / (group->UniqueId() + ".vcf");
    // A scan keeps only the keys of cards that have not changed for two seconds (a change in
    // the same tick of the clock could go unseen): as in a folder written some time ago, the
    // setup's cards are that old before the first program scans.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const auto records = MakeRecords(100);
    double listSeconds = 0, listStatSeconds = 0, cardSeconds = 0, coldSeconds = 0, firstSeconds = 0,
           againSeconds = 0, peak = 0, before = 0;
    const auto timedImport = [&] {
        const auto start = std::chrono::steady_clock::now();
        if (!book->Import(records, *map, nullptr))
            state.SkipWithError("import failed");
        return Seconds(start);
    };
    for (auto _ : state) {
        // The least an import into the group must do: list the folder (to see the groups
        // other programs made) and read and write the group card.
        auto start = std::chrono::steady_clock::now();
        std::size_t entries = 0;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (::readdir(dir))
                ++entries;
            ::closedir(dir);
        }
        listSeconds = Seconds(start);
        // What one look at each entry costs beside that (the scan's key of each card).
        start = std::chrono::steady_clock::now();
        ListAndLookAtEach(folder);
        listStatSeconds = Seconds(start);
        start = std::chrono::steady_clock::now();
        const std::optional<std::string> card = sys::ReadFile(groupCard);
        if (!card || !sys::WriteFileAtomically(groupCard, *card))
            state.SkipWithError("the group card could not be read and written");
        cardSeconds = listSeconds + Seconds(start);
        benchmark::DoNotOptimize(entries);

        std::error_code ec;
        fs::remove(g_cache.ScanFile(), ec); // nothing known of the folder
        ab::AddressBook::SetSharedFolder({});
        ab::AddressBook::SetSharedFolder(folder);
        coldSeconds = timedImport();
        ab::AddressBook::SetSharedFolder({});
        ab::AddressBook::SetSharedFolder(folder); // the next program
        ResetPeakRss();
        before = PeakRssMiB();
        firstSeconds = timedImport();
        againSeconds = timedImport();
        peak = PeakRssMiB();
        state.SetIterationTime(firstSeconds);
    }
    ab::AddressBook::SetSharedFolder({});
    std::error_code ec;
    state.counters["group_members"] = existing;
    state.counters["group_card_MiB"] =
        static_cast<double>(fs::file_size(groupCard, ec)) / 1048576.0;
    fs::remove_all(folder.parent_path(), ec);
    state.counters["list_s"] = listSeconds;
    state.counters["list_and_look_at_each_s"] = listStatSeconds;
    state.counters["list_and_card_read_write_s"] = cardSeconds;
    state.counters["never_scanned_import_s"] = coldSeconds;
    state.counters["first_import_s"] = firstSeconds;
    state.counters["second_import_s"] = againSeconds;
    state.counters["never_scanned_over_card"] = coldSeconds / cardSeconds;
    state.counters["first_over_card"] = firstSeconds / cardSeconds;
    state.counters["second_over_card"] = againSeconds / cardSeconds;
    state.counters["import_peak_rise_MiB"] = peak - before;
}
BENCHMARK(BM_Import100IntoAGroupOf300000)
    ->Arg(300000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

// 100 records into a new group of a folder of 300,000 cards, set against 100 records into a
// small group the folder already has, each import in a program of its own that reads what an
// earlier one learnt about the folder. A new group's name is in no card, so it takes a second
// look at the folder (a listing is no snapshot), and its save looks for a card of its UID twice;
// without the kernel's word (FUSE) each of these looks lists names only, and they should cost
// little beside the first (the target: within 1.15 times the import into the existing group).
// Each kind of import runs nine times, one of each a turn; the median of the turns' ratios
// (`new_over_existing`) is the measure, the ratio of the medians is shown beside it. The import
// into the existing group is also set against the least a look at every card costs: in
// processor time, a loop on one thread that lists the folder and looks at each entry
// (`existing_cpu_over_list_and_statx_cpu`, a target of at most 1.3); in wall time, that loop
// spread over as many threads as the scan uses (`existing_over_list_and_statx_on_threads`, a
// target of at most 1.3 too; what that loop costs in processor time is shown beside it, as
// `list_and_statx_on_threads_cpu_s`).
void BM_Import100IntoANewGroupOfAFolderOf300000(benchmark::State& state)
{
    const int existing = static_cast<int>(state.range(0));
    const fs::path folder = TempFolder();
    auto book = std::make_shared<CtAppleAddressBook>();
    ab::AddressBook::SetSharedFolder(folder);
    if (!book->Import(MakeRecords(existing), *MakeMap(book, ""), nullptr) ||
        !book->Import(MakeRecords(10), *MakeMap(book, "Small Group"), nullptr))
        state.SkipWithError("setting up the folder failed");
    // As in a folder written some time ago, the cards are older than the scan's settle time,
    // and a first program has looked at the folder and kept what it learnt.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ab::AddressBook::SetSharedFolder({});
    ab::AddressBook::SetSharedFolder(folder);
    if (!book->Import(MakeRecords(1), *MakeMap(book, "Small Group"), nullptr))
        state.SkipWithError("the first program's import failed");
    const auto records = MakeRecords(100);
    auto existingMap = MakeMap(book, "Small Group");
    // A look at 300,000 cards on a FUSE mount varies by a second from one import to the next:
    // nine turns of each kind, one after the other, for medians that hold from run to run.
    constexpr int kRounds = 9;
    std::vector<double> intoExisting, intoNew, existingCpu;
    int made = 0;
    double cpu = 0; // of the last import
    const auto timedImport = [&](const CtMap& map) {
        ab::AddressBook::SetSharedFolder({});
        ab::AddressBook::SetSharedFolder(folder); // the next program
        const double cpuStart = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (!book->Import(records, map, nullptr))
            state.SkipWithError("import failed");
        const double seconds = Seconds(start);
        cpu = CpuSeconds() - cpuStart;
        return seconds;
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    double listSeconds = 0, listStatCpu = 0, listStatOnThreads = 0, listStatOnThreadsCpu = 0;
    std::vector<double> ratios; // of each turn: new group over existing group
    for (auto _ : state) {
        // What a bare loop that lists the folder and looks at each entry costs (the least a
        // look that tells changed cards from unchanged ones can do), in CPU time.
        std::vector<double> loops;
        for (int round = 0; round < kRounds; ++round) {
            const double cpuStart = CpuSeconds();
            ListAndLookAtEach(folder);
            loops.push_back(CpuSeconds() - cpuStart);
        }
        listStatCpu = median(loops);
        // The same spread over the scan's threads, in wall time: what a look at every card
        // need not take longer than.
        loops.clear();
        std::vector<double> loopsCpu;
        for (int round = 0; round < kRounds; ++round) {
            const double cpuStart = CpuSeconds();
            const auto loopStart = std::chrono::steady_clock::now();
            ListAndLookAtEachOnThreads(folder, ScanThreads());
            loops.push_back(Seconds(loopStart));
            loopsCpu.push_back(CpuSeconds() - cpuStart);
        }
        listStatOnThreads = median(loops);
        listStatOnThreadsCpu = median(loopsCpu);
        // What a listing of the folder's names costs (the least a second look must do).
        auto start = std::chrono::steady_clock::now();
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (::readdir(dir)) {
            }
            ::closedir(dir);
        }
        listSeconds = Seconds(start);
        intoExisting.clear();
        intoNew.clear();
        existingCpu.clear();
        ratios.clear();
        // One import of each kind a turn, back to back (which goes first changes from turn to
        // turn), so that a turn's ratio is taken under one load of the machine.
        for (int round = 0; round < kRounds; ++round) {
            const auto newMap = MakeMap(book, "New Group " + std::to_string(++made));
            for (int kind = 0; kind < 2; ++kind) {
                if ((kind == 0) == (round % 2 == 0)) {
                    intoExisting.push_back(timedImport(*existingMap));
                    existingCpu.push_back(cpu);
                } else {
                    intoNew.push_back(timedImport(*newMap));
                }
            }
            ratios.push_back(intoNew.back() / intoExisting.back());
        }
        state.SetIterationTime(median(intoNew));
    }
    ab::AddressBook::SetSharedFolder({});
    std::error_code ec;
    fs::remove_all(folder.parent_path(), ec);
    state.counters["cards"] = existing;
    state.counters["list_s"] = listSeconds;
    state.counters["into_existing_group_s"] = median(intoExisting);
    state.counters["into_new_group_s"] = median(intoNew);
    state.counters["new_over_existing"] = median(ratios);
    state.counters["new_over_existing_of_medians"] = median(intoNew) / median(intoExisting);
    state.counters["list_and_statx_cpu_s"] = listStatCpu;
    state.counters["into_existing_group_cpu_s"] = median(existingCpu);
    state.counters["existing_cpu_over_list_and_statx_cpu"] = median(existingCpu) / listStatCpu;
    state.counters["scan_threads"] = ScanThreads();
    state.counters["list_and_statx_on_threads_s"] = listStatOnThreads;
    state.counters["list_and_statx_on_threads_cpu_s"] = listStatOnThreadsCpu;
    state.counters["existing_over_list_and_statx_on_threads"] =
        median(intoExisting) / listStatOnThreads;
}
BENCHMARK(BM_Import100IntoANewGroupOfAFolderOf300000)
    ->Arg(300000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

} // namespace
