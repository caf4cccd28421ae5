// Loading a large contact export: a CSV file of about 100 MB, 560,000 contacts with 20
// columns, quoted fields holding commas, doubled quotes and line breaks, and non-ASCII names,
// written in UTF-8, Windows Latin 1 and UTF-16 (little-endian, with a byte-order mark) and read
// with CtImportFile::Load as the program reads it (with a progress observer).
//
// Each iteration also runs, on the UTF-8 file, a bare quote-aware C loop that reads the file in
// pieces and copies every field with its end and every record's field count into buffers of
// its own: the limit a loader can reach. Counters:
//   load_ms, bare_ms  the two times of the iteration (wall clock)
//   x_bare            load time / bare loop time
//   x_bare_cpu        the same for the processor time of the thread (less swayed by other
//                     programs on a busy machine)
//   peak_x_file       peak resident memory of a load, over the UTF-8 file's size, measured in a
//                     child process of its own (the peak there less the size before the load)
//   bare_peak_x_file  the same for the bare loop
// Both readings give the same fields (their count and a hash of every field are compared).
//
// BM_TabAgainstCsv*: the same 560,000 contacts (no line breaks inside a field, which
// tab-delimited text cannot hold) as a CSV file and as a tab-delimited file, in UTF-8 and in
// UTF-16 (little-endian, with a byte-order mark); each iteration loads the CSV file and then
// the tab-delimited one. Counters:
//   csv_ms, tab_ms    the two times of the iteration (wall clock)
//   x_csv, x_csv_cpu  tab-delimited time / CSV time, wall clock and processor time
//   peak_x_file       peak resident memory of the tab-delimited load over that file's size
//   csv_peak_x_file   the same for the CSV load and the CSV file
//
// BM_LongField*/N: one record whose field of N MiB holds commas, doubled quotes and line
// breaks, quoted, in a CSV file (and, without the line breaks, as one tab-delimited line);
// each iteration runs the bare loop on the CSV file and the load. Counters as for the first,
// and load_ms_per_MiB (constant when the load is linear in the field's size).
//
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
// Set ZUBO_BENCH_KEEP=1 to keep the generated files (their paths are printed).
#include "engine/CtImportFile.h"
#include "engine/CtProgressObserver.h"
#include "engine/CtRecord.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRecords = 560000;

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
    "Met at the \"\"Spring\"\" fair",
    "Prefers e-mail",
    "Line one\nline two",
    "VIP",
    "",
    "Said: \"\"call me after 5\"\", ok?",
    "Old address:\r\n12 Old Road",
    "",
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
    auto quoted = [&](const std::string& s) { out += '"' + s + "\","; };
    auto plain = [&](const std::string& s) { out += s + ','; };
    plain(Pick(kFirst, rng));
    plain(Pick(kLast, rng));
    quoted(Pick(kCompany, rng)); // may hold a comma
    plain(Pick(kTitle, rng));
    plain(rng() % 2 ? "Sales" : "");
    plain("p" + std::to_string(index) + "@example.com");
    plain("+1 555 " + Digits(rng, 7));
    plain(rng() % 2 ? "+1 555 " + Digits(rng, 7) : std::string());
    plain(rng() % 3 ? "" : "+1 555 " + Digits(rng, 7));
    quoted(Digits(rng, 3) + " " + Pick(kStreet, rng) + (rng() % 4 ? "" : "\nBuilding B"));
    plain(Pick(kCity, rng));
    plain(rng() % 2 ? "CA" : "");
    plain(Digits(rng, 5));
    plain(Pick(kCountry, rng));
    plain(rng() % 2 ? "" : "https://example.com/" + Digits(rng, 4));
    plain("19" + Digits(rng, 2) + "-0" + std::to_string(1 + rng() % 9) + "-1" + Digits(rng, 1));
    plain(rng() % 4 ? "" : "Nick");
    quoted(Pick(kNote, rng));
    plain(rng() % 4 ? "" : "+1 555 " + Digits(rng, 7));
    out += std::to_string(rng() % 100000);
    out += "\r\n";
}

// Code points of UTF-8 text.
std::vector<char32_t> CodePoints(const std::string& utf8)
{
    std::vector<char32_t> out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const int trail = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        char32_t cp = trail ? c & (0x3F >> trail) : c;
        for (int k = 1; k <= trail; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(cp);
        i += 1 + trail;
    }
    return out;
}

// Windows Latin 1 form of UTF-8 text that holds nothing beyond U+00FF.
std::string ToWindowsLatin1(const std::string& utf8)
{
    std::string out;
    for (const char32_t c : CodePoints(utf8))
        out.push_back(static_cast<char>(c));
    return out;
}

// Little-endian UTF-16 of UTF-8 text that holds nothing beyond U+FFFF.
std::string ToUtf16LE(const std::string& utf8)
{
    std::string out;
    for (const char32_t c : CodePoints(utf8)) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

struct Files
{
    std::filesystem::path dir, utf8, latin1, utf16;
    size_t utf8Size = 0;
    bool keep = false;

    Files()
    {
        keep = std::getenv("ZUBO_BENCH_KEEP") != nullptr;
        dir = std::filesystem::temp_directory_path() /
              ("zubo-importbench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        utf8 = dir / "contacts-utf8.csv";
        latin1 = dir / "contacts-latin1.csv";
        utf16 = dir / "contacts-utf16.csv";
        std::ofstream u(utf8, std::ios::binary), l(latin1, std::ios::binary),
            w(utf16, std::ios::binary);
        w << "\xFF\xFE";
        std::mt19937 rng(12345);
        std::string chunk = "First Name,Last Name,Company,Job Title,Department,E-mail,Work "
                            "Phone,Home Phone,Mobile,Street,City,State,ZIP,Country,Web "
                            "Page,Birthday,Nickname,Note,Fax,Customer Number\r\n";
        for (int i = 0; i < kRecords; ++i) {
            AppendContact(chunk, rng, i);
            if (chunk.size() > (1 << 20) || i + 1 == kRecords) {
                u << chunk;
                l << ToWindowsLatin1(chunk);
                w << ToUtf16LE(chunk);
                chunk.clear();
            }
        }
        u.close();
        l.close();
        w.close();
        utf8Size = std::filesystem::file_size(utf8);
        if (keep)
            std::fprintf(stderr, "Files kept in %s (UTF-8: %zu bytes)\n", dir.c_str(), utf8Size);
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

// What a reading gives: the number of records and of fields, and a hash of every field with
// its length.
struct Digest
{
    uint64_t records = 0;
    uint64_t fields = 0;
    uint64_t hash = 1469598103934665603ULL;

    void Field(const char* p, size_t n)
    {
        ++fields;
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
        hash = (hash ^ n) * 1099511628211ULL;
    }
    bool operator==(const Digest&) const = default;
};

// The bare loop: reads the UTF-8 file in pieces of 1 MiB and splits it into records and
// fields, honouring quotes (a quote opens a field, a doubled quote inside stands for one, the
// closing quote is dropped), copying each field's text to one output buffer, each field's end
// to another and each record's field count to a third.
struct BareResult
{
    char* text = nullptr;
    uint32_t* ends = nullptr;
    uint32_t* counts = nullptr;
    size_t fields = 0, records = 0;

    BareResult() = default;
    BareResult(const BareResult&) = delete;
    BareResult& operator=(const BareResult&) = delete;
    ~BareResult()
    {
        std::free(text);
        std::free(ends);
        std::free(counts);
    }

    Digest Summary() const
    {
        Digest d;
        d.records = records;
        size_t field = 0, begin = 0;
        for (size_t r = 0; r < records; ++r) {
            for (uint32_t f = 0; f < counts[r]; ++f, ++field) {
                d.Field(text + begin, ends[field] - begin);
                begin = ends[field];
            }
        }
        return d;
    }
};

bool BareLoop(const char* path, size_t size, BareResult& out)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr size_t kPiece = 1 << 20;
    char* in = static_cast<char*>(std::malloc(kPiece));
    out.text = static_cast<char*>(std::malloc(size + 1));
    out.ends = static_cast<uint32_t*>(std::malloc((size + 1) * sizeof(uint32_t)));
    out.counts = static_cast<uint32_t*>(std::malloc((size + 1) * sizeof(uint32_t)));
    char* o = out.text;
    uint32_t* e = out.ends;
    uint32_t* c = out.counts;
    uint32_t fieldsInRecord = 0;
    enum { Start, Plain, Quoted, QuoteInQuoted } state = Start;
    bool any = false;     // the record has begun
    bool afterCr = false; // a CR has just ended a record: an LF now belongs to it
    ssize_t got;
    while ((got = ::read(fd, in, kPiece)) > 0) {
        for (const char* p = in; p < in + got; ++p) {
            const char ch = *p;
            if (afterCr) {
                afterCr = false;
                if (ch == '\n')
                    continue;
            }
            any = true;
            if (state == Quoted) {
                if (ch == '"')
                    state = QuoteInQuoted;
                else
                    *o++ = ch;
                continue;
            }
            if (state == QuoteInQuoted && ch == '"') {
                *o++ = '"';
                state = Quoted;
            } else if (ch == ',') {
                *e++ = static_cast<uint32_t>(o - out.text);
                ++fieldsInRecord;
                state = Start;
            } else if (ch == '\n' || ch == '\r') {
                *e++ = static_cast<uint32_t>(o - out.text);
                *c++ = fieldsInRecord + 1;
                fieldsInRecord = 0;
                state = Start;
                any = false;
                afterCr = ch == '\r';
            } else if (ch == '"' && state == Start) {
                state = Quoted;
            } else {
                *o++ = ch;
                state = state == QuoteInQuoted ? Quoted : Plain;
            }
        }
    }
    if (any) {
        *e++ = static_cast<uint32_t>(o - out.text);
        *c++ = fieldsInRecord + 1;
    }
    std::free(in);
    ::close(fd);
    out.fields = static_cast<size_t>(e - out.ends);
    out.records = static_cast<size_t>(c - out.counts);
    return got == 0;
}

Digest Summary(const CtImportFile& file)
{
    Digest d;
    d.records = file.Records().size();
    for (const auto& record : file.Records()) {
        for (int32_t i = 0; i < record->FieldCount(); ++i) {
            const std::string_view f = record->Field(i);
            d.Field(f.data(), f.size());
        }
    }
    return d;
}

bool Load(const std::filesystem::path& path, TextEncoding encoding,
          std::unique_ptr<CtImportFile>& file)
{
    file = std::make_unique<CtImportFile>(path, encoding);
    CountingObserver observer;
    return file->Load(&observer) && observer.ended && file->FieldCount() == 20 &&
           observer.steps == file->RecordCount();
}

// The peak resident size that a child's work has reached, in KiB.
long t_peakKb = 0;

long StatusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
}

// Peak resident memory of `work`, in bytes, run in a child process: the highest resident size
// there (read by `work` before it frees what it made) less the size before the work began.
// Negative when it fails.
double PeakOf(const std::function<bool()>& work)
{
    // Memory freed by earlier loads goes back to the system first: the child would otherwise
    // reuse pages that already count as resident.
    ::malloc_trim(0);
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts at the present size
        const long before = StatusKb("VmRSS:");
        double peak = -1;
        if (work())
            peak = static_cast<double>(t_peakKb - before) * 1024.0;
        (void)!::write(fds[1], &peak, sizeof peak);
        std::_Exit(0);
    }
    ::close(fds[1]);
    double peak = -1;
    if (pid < 0 || ::read(fds[0], &peak, sizeof peak) != sizeof peak)
        peak = -1;
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return peak;
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Processor time of this thread, in seconds.
double ThreadSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void LoadAgainstBareLoop(benchmark::State& state, const std::filesystem::path& path,
                         TextEncoding encoding)
{
    const Files& f = TheFiles();
    double load = 0, bare = 0, loadCpu = 0, bareCpu = 0;
    bool checked = false;
    for (auto _ : state) {
        const double c0 = ThreadSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        bool ok;
        {
            BareResult result;
            ok = BareLoop(f.utf8.c_str(), f.utf8Size, result);
            benchmark::DoNotOptimize(result.text);
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = ThreadSeconds();
        std::unique_ptr<CtImportFile> file;
        ok = Load(path, encoding, file) && ok;
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = ThreadSeconds();
        bareCpu += c1 - c0;
        loadCpu += c2 - c1;
        if (!checked && ok) {
            BareResult result;
            BareLoop(f.utf8.c_str(), f.utf8Size, result);
            if (!(result.Summary() == Summary(*file)))
                state.SkipWithError("the bare loop and the load give different fields");
            checked = true;
        }
        file.reset();
        const auto t3 = std::chrono::steady_clock::now();
        if (!ok)
            state.SkipWithError("load failed");
        state.SetIterationTime(Seconds(t2 - t1));
        bare += Seconds(t1 - t0);
        load += Seconds(t2 - t1);
        (void)t3;
    }
    const double file = static_cast<double>(f.utf8Size);
    const double peak = PeakOf([&] {
        std::unique_ptr<CtImportFile> loaded;
        const bool ok = Load(path, encoding, loaded);
        t_peakKb = StatusKb("VmHWM:");
        return ok;
    });
    const double barePeak = PeakOf([&] {
        BareResult result;
        const bool ok = BareLoop(f.utf8.c_str(), f.utf8Size, result);
        t_peakKb = StatusKb("VmHWM:");
        return ok;
    });
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(path)));
    state.counters["load_ms"] = load / n * 1e3;
    state.counters["bare_ms"] = bare / n * 1e3;
    state.counters["x_bare"] = load / bare;
    state.counters["x_bare_cpu"] = loadCpu / bareCpu;
    state.counters["peak_x_file"] = peak / file;
    state.counters["bare_peak_x_file"] = barePeak / file;
    state.counters["file_MB"] = file / 1e6;
}

void BM_LoadCsvUtf8(benchmark::State& state)
{
    LoadAgainstBareLoop(state, TheFiles().utf8, TextEncoding::UTF8);
}

void BM_LoadCsvWindowsLatin1(benchmark::State& state)
{
    LoadAgainstBareLoop(state, TheFiles().latin1, TextEncoding::WindowsLatin1);
}

void BM_LoadCsvUtf16(benchmark::State& state)
{
    LoadAgainstBareLoop(state, TheFiles().utf16, TextEncoding::UTF16);
}

// One contact's 20 fields, none of them holding a line break or a tab.
std::vector<std::string> ContactFields(std::mt19937& rng, int index)
{
    const char* const kOneLineNote[] = {"Met at the \"Spring\" fair",
                                        "Prefers e-mail",
                                        "Line one, line two",
                                        "VIP",
                                        "",
                                        "Said: \"call me after 5\", ok?",
                                        "Old address: 12 Old Road",
                                        ""};
    return {Pick(kFirst, rng),
            Pick(kLast, rng),
            Pick(kCompany, rng),
            Pick(kTitle, rng),
            rng() % 2 ? "Sales" : "",
            "p" + std::to_string(index) + "@example.com",
            "+1 555 " + Digits(rng, 7),
            rng() % 2 ? "+1 555 " + Digits(rng, 7) : std::string(),
            rng() % 3 ? "" : "+1 555 " + Digits(rng, 7),
            Digits(rng, 3) + " " + Pick(kStreet, rng) + (rng() % 4 ? "" : ", Building B"),
            Pick(kCity, rng),
            rng() % 2 ? "CA" : "",
            Digits(rng, 5),
            Pick(kCountry, rng),
            rng() % 2 ? "" : "https://example.com/" + Digits(rng, 4),
            "19" + Digits(rng, 2) + "-0" + std::to_string(1 + rng() % 9) + "-1" + Digits(rng, 1),
            rng() % 4 ? "" : "Nick",
            Pick(kOneLineNote, rng),
            rng() % 4 ? "" : "+1 555 " + Digits(rng, 7),
            std::to_string(rng() % 100000)};
}

// A CSV field: quoted when it holds a comma or a quote (a quote doubled), else as it stands.
void AppendCsvField(std::string& out, const std::string& field)
{
    if (field.find_first_of(",\"") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// The same contacts as CSV and as tab-delimited text, in UTF-8 and UTF-16.
struct PairFiles
{
    std::filesystem::path dir, csv8, tab8, csv16, tab16;
    bool keep = false;

    PairFiles()
    {
        keep = std::getenv("ZUBO_BENCH_KEEP") != nullptr;
        dir = std::filesystem::temp_directory_path() /
              ("zubo-tabbench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        csv8 = dir / "contacts-utf8.csv";
        tab8 = dir / "contacts-utf8.txt";
        csv16 = dir / "contacts-utf16.csv";
        tab16 = dir / "contacts-utf16.txt";
        std::ofstream c8(csv8, std::ios::binary), t8(tab8, std::ios::binary),
            c16(csv16, std::ios::binary), t16(tab16, std::ios::binary);
        c16 << "\xFF\xFE";
        t16 << "\xFF\xFE";
        std::mt19937 rng(12345);
        std::string csv = "First Name,Last Name,Company,Job Title,Department,E-mail,Work "
                          "Phone,Home Phone,Mobile,Street,City,State,ZIP,Country,Web "
                          "Page,Birthday,Nickname,Note,Fax,Customer Number\r\n";
        std::string tab = csv;
        for (char& c : tab)
            if (c == ',')
                c = '\t';
        for (int i = 0; i < kRecords; ++i) {
            const std::vector<std::string> fields = ContactFields(rng, i);
            for (size_t f = 0; f < fields.size(); ++f) {
                if (f) {
                    csv += ',';
                    tab += '\t';
                }
                AppendCsvField(csv, fields[f]);
                tab += fields[f];
            }
            csv += "\r\n";
            tab += "\r\n";
            if (csv.size() > (1 << 20) || i + 1 == kRecords) {
                c8 << csv;
                t8 << tab;
                c16 << ToUtf16LE(csv);
                t16 << ToUtf16LE(tab);
                csv.clear();
                tab.clear();
            }
        }
        if (keep)
            std::fprintf(stderr, "Files kept in %s\n", dir.c_str());
    }
    ~PairFiles()
    {
        if (!keep) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

const PairFiles& ThePairFiles()
{
    static const PairFiles files;
    return files;
}

void TabAgainstCsv(benchmark::State& state, const std::filesystem::path& csvPath,
                   const std::filesystem::path& tabPath, TextEncoding encoding)
{
    double csv = 0, tab = 0, csvCpu = 0, tabCpu = 0;
    bool checked = false;
    for (auto _ : state) {
        const double c0 = ThreadSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<CtImportFile> csvFile, tabFile;
        bool ok = Load(csvPath, encoding, csvFile);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = ThreadSeconds();
        if (checked)
            csvFile.reset();
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = ThreadSeconds();
        ok = Load(tabPath, encoding, tabFile) && ok;
        const auto t3 = std::chrono::steady_clock::now();
        const double c3 = ThreadSeconds();
        if (!checked && ok) {
            if (!(Summary(*csvFile) == Summary(*tabFile)))
                state.SkipWithError("the CSV and the tab-delimited file give different fields");
            checked = true;
        }
        if (!ok)
            state.SkipWithError("load failed");
        state.SetIterationTime(Seconds(t3 - t2));
        csv += Seconds(t1 - t0);
        tab += Seconds(t3 - t2);
        csvCpu += c1 - c0;
        tabCpu += c3 - c2;
    }
    const auto peakOf = [&](const std::filesystem::path& path) {
        return PeakOf([&] {
                   std::unique_ptr<CtImportFile> loaded;
                   const bool ok = Load(path, encoding, loaded);
                   t_peakKb = StatusKb("VmHWM:");
                   return ok;
               }) /
               static_cast<double>(std::filesystem::file_size(path));
    };
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(tabPath)));
    state.counters["csv_ms"] = csv / n * 1e3;
    state.counters["tab_ms"] = tab / n * 1e3;
    state.counters["x_csv"] = tab / csv;
    state.counters["x_csv_cpu"] = tabCpu / csvCpu;
    state.counters["peak_x_file"] = peakOf(tabPath);
    state.counters["csv_peak_x_file"] = peakOf(csvPath);
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(tabPath)) / 1e6;
}

void BM_TabAgainstCsvUtf8(benchmark::State& state)
{
    TabAgainstCsv(state, ThePairFiles().csv8, ThePairFiles().tab8, TextEncoding::UTF8);
}

void BM_TabAgainstCsvUtf16(benchmark::State& state)
{
    TabAgainstCsv(state, ThePairFiles().csv16, ThePairFiles().tab16, TextEncoding::UTF16);
}

// One record of one field of `mib` MiB, quoted in a CSV file and as one line of a
// tab-delimited file.
struct LongFieldFiles
{
    std::filesystem::path dir, csv, tab;
    size_t fieldSize;

    explicit LongFieldFiles(size_t mib) : fieldSize(mib << 20)
    {
        dir = std::filesystem::temp_directory_path() /
              ("zubo-longfield-" + std::to_string(::getpid()) + "-" + std::to_string(mib));
        std::filesystem::create_directories(dir);
        csv = dir / "long.csv";
        tab = dir / "long.txt";
        std::ofstream c(csv, std::ios::binary), t(tab, std::ios::binary);
        std::mt19937 rng(7);
        std::string field;
        field.reserve(fieldSize + 64);
        while (field.size() < fieldSize) {
            const unsigned pick = rng() % 64;
            field += pick == 0 ? "\"" : pick == 1 ? "," : pick == 2 ? "\n" : "abcdefghijklmnop";
        }
        std::string line = field;
        for (char& ch : line)
            if (ch == '\n')
                ch = ' ';
        std::string quoted = "\"";
        for (const char ch : field) {
            if (ch == '"')
                quoted += '"';
            quoted += ch;
        }
        c << quoted << "\"\r\n";
        t << line << "\r\n";
    }
    ~LongFieldFiles()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The files of each size, made once; only one size is kept on disk at a time.
const LongFieldFiles& TheLongFieldFiles(size_t mib)
{
    static std::unique_ptr<LongFieldFiles> files;
    if (!files || files->fieldSize != mib << 20) {
        files.reset();
        files = std::make_unique<LongFieldFiles>(mib);
    }
    return *files;
}

void LongField(benchmark::State& state, bool tabDelimited)
{
    const LongFieldFiles& f = TheLongFieldFiles(static_cast<size_t>(state.range(0)));
    const std::filesystem::path& path = tabDelimited ? f.tab : f.csv;
    const size_t csvSize = std::filesystem::file_size(f.csv);
    double load = 0, bare = 0, loadCpu = 0, bareCpu = 0;
    for (auto _ : state) {
        const double c0 = ThreadSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        bool ok;
        {
            BareResult result;
            ok = BareLoop(f.csv.c_str(), csvSize, result) && result.records == 1;
            benchmark::DoNotOptimize(result.text);
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = ThreadSeconds();
        {
            CtImportFile file(path, TextEncoding::UTF8);
            ok = file.Load(nullptr) && file.RecordCount() == 1 && ok;
            const auto t2 = std::chrono::steady_clock::now();
            const double c2 = ThreadSeconds();
            load += Seconds(t2 - t1);
            loadCpu += c2 - c1;
            state.SetIterationTime(Seconds(t2 - t1));
        }
        if (!ok)
            state.SkipWithError("load failed");
        bare += Seconds(t1 - t0);
        bareCpu += c1 - c0;
    }
    const double file = static_cast<double>(std::filesystem::file_size(path));
    const double peak = PeakOf([&] {
        CtImportFile loaded(path, TextEncoding::UTF8);
        const bool ok = loaded.Load(nullptr);
        t_peakKb = StatusKb("VmHWM:");
        return ok;
    });
    const double barePeak = PeakOf([&] {
        BareResult result;
        const bool ok = BareLoop(f.csv.c_str(), csvSize, result);
        t_peakKb = StatusKb("VmHWM:");
        return ok;
    });
    const auto n = static_cast<double>(state.iterations());
    state.counters["load_ms"] = load / n * 1e3;
    state.counters["bare_ms"] = bare / n * 1e3;
    state.counters["x_bare"] = load / bare;
    state.counters["x_bare_cpu"] = loadCpu / bareCpu;
    state.counters["peak_x_file"] = peak / file;
    state.counters["bare_peak_x_file"] = barePeak / static_cast<double>(csvSize);
    state.counters["load_ms_per_MiB"] = load / n * 1e3 / static_cast<double>(state.range(0));
}

void BM_LongFieldCsv(benchmark::State& state)
{
    LongField(state, false);
}

void BM_LongFieldTabDelimited(benchmark::State& state)
{
    LongField(state, true);
}

} // namespace

BENCHMARK(BM_LoadCsvUtf8)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_LoadCsvWindowsLatin1)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_LoadCsvUtf16)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_TabAgainstCsvUtf8)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_TabAgainstCsvUtf16)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_LongFieldCsv)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1);
BENCHMARK(BM_LongFieldTabDelimited)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1);
