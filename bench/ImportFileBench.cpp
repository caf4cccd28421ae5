// Loading a large contact file: a ~100 MB CSV file of 400,000 contacts with 20 columns,
// quoted fields holding commas, doubled quotes and line breaks, read with CtImportFile::Load.
// Reports bytes per second and the peak resident memory of each load.
//
// Set ZUBO_BENCH_KEEP=1 to keep the generated files (their paths are printed) for comparing
// other readers on the same input.
#include "engine/CtImportFile.h"
#include "engine/CtProgressObserver.h"
#include "engine/CtRecord.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRecords = 400000;

class CountingObserver : public CtProgressObserver
{
public:
    bool ProgressStep(const std::shared_ptr<CtRecord>&) override
    {
        ++steps;
        return false;
    }
    void ProgressLength(int32_t count) override { length = count; }
    void ProgressEnded() override { ended = true; }
    void ProgressStarted() override { started = true; }

    int64_t steps = 0;
    int32_t length = 0;
    bool started = false;
    bool ended = false;
};

const char* const kFirst[] = {"Anna",   "José",   "Björn", "Zoë",    "Michael", "François",
                              "Søren",  "Chloé",  "Peter", "Mårten", "Íñigo",   "Margaret",
                              "Günter", "Hélène", "Oskar", "Lucía",  "Thomas",  "Ingrid"};
const char* const kLast[] = {"Müller",    "García",   "Smith",     "O'Brien", "Dubois",
                             "Østergård", "Nakamura", "Fernández", "Jensen",  "Schröder",
                             "Kowalski",  "Brontë",   "Andersson", "Lefèvre", "Hernández"};
const char* const kCompany[] = {"Acme Corp",        "Globex, Inc.",           "Initech",
                                "Umbrella Ltd",     "Müller & Söhne GmbH",    "Soylent",
                                "Stark Industries", "Wayne Enterprises, LLC", "Café Olé"};
const char* const kTitle[] = {"Engineer",   "Sales Manager", "Director", "Chef",
                              "Consultant", "Accountant",    "Designer"};
const char* const kCity[] = {"Zürich", "Paris",       "New York", "Málaga", "København",
                             "Berlin", "Springfield", "Montréal", "Tokyo"};
const char* const kStreet[] = {"Main Street", "Rue de la Paix", "Bahnhofstraße", "Elm Road",
                               "Calle Mayor", "Nørrebrogade",   "High Street"};
const char* const kCountry[] = {"Switzerland", "France",  "USA",    "Spain",
                                "Denmark",     "Germany", "Canada", "Japan"};
const char* const kNote[] = {
    "Met at the \"\"Spring\"\" fair, follow up",
    "Prefers e-mail, not phone",
    "Line one\nline two of the note",
    "VIP",
    "Said: \"\"call me after 5\"\", ok?",
    "Old address:\r\n12 Old Road, Nowhere",
};

template <size_t N> const char* Pick(const char* const (&items)[N], std::mt19937& rng)
{
    return items[rng() % N];
}

std::string Digits(std::mt19937& rng, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
}

// One CSV line per contact (some lines hold quoted line breaks).
void AppendContact(std::string& out, std::mt19937& rng, int index)
{
    const std::string first = Pick(kFirst, rng);
    const std::string last = Pick(kLast, rng);
    const std::string company = Pick(kCompany, rng);
    auto quoted = [&](const std::string& s) { out += '"' + s + "\","; };
    auto plain = [&](const std::string& s) { out += s + ','; };
    plain(first);
    plain(last);
    quoted(company); // may hold a comma
    plain(Pick(kTitle, rng));
    plain("Sales");
    plain("person" + std::to_string(index) + "@example.com");
    plain("+1 555 " + Digits(rng, 7));
    plain("+1 555 " + Digits(rng, 7));
    plain(rng() % 3 ? "+1 555 " + Digits(rng, 7) : std::string());
    quoted(Digits(rng, 3) + " " + Pick(kStreet, rng) +
           (rng() % 4 ? ", Apt " + Digits(rng, 2) : "\nBuilding B"));
    plain(Pick(kCity, rng));
    plain(rng() % 2 ? "CA" : "");
    plain(Digits(rng, 5));
    plain(Pick(kCountry, rng));
    plain("https://www.example.com/" + Digits(rng, 6));
    plain("19" + Digits(rng, 2) + "-0" + std::to_string(1 + rng() % 9) + "-1" + Digits(rng, 1));
    plain(rng() % 2 ? "Nick" : "");
    quoted(Pick(kNote, rng));
    plain(rng() % 4 ? "" : "+1 555 " + Digits(rng, 7));
    out += std::to_string(rng() % 100000);
    out += "\r\n";
}

// Windows Latin 1 form of UTF-8 text that holds nothing beyond U+00FF.
std::string ToWindowsLatin1(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            const auto c2 = static_cast<unsigned char>(utf8[++i]);
            out.push_back(static_cast<char>(((c & 0x1F) << 6) | (c2 & 0x3F)));
        }
    }
    return out;
}

struct Files
{
    std::filesystem::path dir, utf8, latin1;
    size_t utf8Size = 0, latin1Size = 0;
    bool keep = false;

    Files()
    {
        keep = std::getenv("ZUBO_BENCH_KEEP") != nullptr;
        dir = std::filesystem::temp_directory_path() /
              ("zubo-importbench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        utf8 = dir / "contacts-utf8.csv";
        latin1 = dir / "contacts-latin1.csv";
        std::ofstream u(utf8, std::ios::binary), l(latin1, std::ios::binary);
        std::mt19937 rng(12345);
        std::string chunk = "First Name,Last Name,Company,Job Title,Department,E-mail,Work "
                            "Phone,Home Phone,Mobile,Street,City,State,ZIP,Country,Web "
                            "Page,Birthday,Nickname,Note,Fax,Customer Number\r\n";
        for (int i = 0; i < kRecords; ++i) {
            AppendContact(chunk, rng, i);
            if (chunk.size() > (1 << 20) || i + 1 == kRecords) {
                u << chunk;
                l << ToWindowsLatin1(chunk);
                chunk.clear();
            }
        }
        u.close();
        l.close();
        utf8Size = std::filesystem::file_size(utf8);
        latin1Size = std::filesystem::file_size(latin1);
        if (keep)
            std::fprintf(stderr, "Files kept: %s (%zu bytes), %s (%zu bytes)\n", utf8.c_str(),
                         utf8Size, latin1.c_str(), latin1Size);
    }
    ~Files()
    {
        if (!keep) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

const Files& TheFiles()
{
    static const Files files;
    return files;
}

// Peak resident set size since the last ResetPeakRss(), in bytes (Linux).
void ResetPeakRss()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

double PeakRssBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
    }
    return 0;
}

void LoadFile(benchmark::State& state, const std::filesystem::path& path, size_t size,
              TextEncoding encoding)
{
    double peak = 0;
    int64_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeakRss();
        auto file = std::make_unique<CtImportFile>(path, encoding);
        CountingObserver observer;
        state.ResumeTiming();

        const bool ok = file->Load(&observer);

        state.PauseTiming();
        peak = std::max(peak, PeakRssBytes());
        records = file->RecordCount();
        if (!ok || !observer.ended || file->FieldCount() != 20)
            state.SkipWithError("load failed");
        file.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
    state.counters["records"] = static_cast<double>(records);
    state.counters["peak_rss_MB"] = peak / 1e6;
    state.counters["peak_x_file"] = peak / static_cast<double>(size);
}

void BM_LoadCsvUtf8(benchmark::State& state)
{
    const Files& f = TheFiles();
    LoadFile(state, f.utf8, f.utf8Size, TextEncoding::UTF8);
}

void BM_LoadCsvWindowsLatin1(benchmark::State& state)
{
    const Files& f = TheFiles();
    LoadFile(state, f.latin1, f.latin1Size, TextEncoding::WindowsLatin1);
}

} // namespace

BENCHMARK(BM_LoadCsvUtf8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadCsvWindowsLatin1)->Unit(benchmark::kMillisecond)->UseRealTime();
