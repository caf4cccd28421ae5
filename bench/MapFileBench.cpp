// Loading and saving a large mapping file.
#include "engine/CtAppleAddressBook.h"
#include "engine/CtMap.h"
#include "platform/system/SafeFile.h"
#include "platform/text/XmlDocument.h"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// Memory once taken stays with the process: the documents below take tens of megabytes, and
// whether the allocator hands them back to the system between two runs (so that the next run
// pays for fresh pages) would otherwise depend on the order in which the benchmarks run, not
// on the reading.
const bool g_keepMemory = [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();

constexpr int kLinks = 10000;

// A folder holding a saved map of kLinks links: mostly simple links with labels, every tenth
// a postal address with five parts.
class MapFile
{
public:
    MapFile()
    {
        std::string pattern = (fs::temp_directory_path() / "zubo-mapbench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_dir = pattern;

        CtMap map(std::make_shared<CtAppleAddressBook>());
        map.Group = "Imported Contacts";
        map.RangeStart = 1;
        for (int i = 0; i < kLinks; ++i) {
            auto link = std::make_shared<CtMapLink>();
            if (i % 10 == 9) {
                link->AddressBookField = "Address";
                link->Label = "home";
                for (const char* part : {"Street", "City", "State", "PostalCode", "Country"}) {
                    auto sub = std::make_shared<CtMapLink>();
                    sub->AddressBookField = part;
                    sub->ImportField = i;
                    link->AppendSubLink(sub);
                }
            } else {
                link->AddressBookField = "Phone";
                link->Label = i % 2 ? "work" : "Büro";
                link->ImportField = i;
            }
            map.AppendLink(link);
        }
        if (!map.SaveAs(Source()))
            std::abort();
    }
    ~MapFile()
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path Source() const { return m_dir / "big.map"; }
    fs::path Target() const { return m_dir / "copy.map"; }

private:
    fs::path m_dir;
};

const MapFile& File()
{
    static const MapFile file;
    return file;
}

void BM_LoadMap(benchmark::State& state)
{
    const MapFile& file = File();
    for (auto _ : state) {
        CtMap map(file.Source());
        if (!map.Load() || map.LinkCount() != kLinks)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(map.LinkCount());
    }
    state.SetItemsProcessed(state.iterations() * kLinks);
}
BENCHMARK(BM_LoadMap)->Unit(benchmark::kMillisecond);

void BM_SaveMap(benchmark::State& state)
{
    const MapFile& file = File();
    CtMap map(file.Source());
    if (!map.Load())
        state.SkipWithError("load failed");
    for (auto _ : state) {
        if (!map.SaveAs(file.Target()))
            state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations() * kLinks);
}
BENCHMARK(BM_SaveMap)->Unit(benchmark::kMillisecond);

// What opening a mapping and saving it again costs: well under a second.
void BM_LoadAndSaveMap(benchmark::State& state)
{
    const MapFile& file = File();
    for (auto _ : state) {
        CtMap map(file.Source());
        if (!map.Load() || !map.SaveAs(file.Target()))
            state.SkipWithError("load or save failed");
    }
    state.SetItemsProcessed(state.iterations() * kLinks);
}
BENCHMARK(BM_LoadAndSaveMap)->Unit(benchmark::kMillisecond);

// Hostile documents the size of a mapping file or far larger: each is refused, well within a
// second (the reader refuses files over text::kMaxXmlFileSize unread).
std::string HostileDocument(int which)
{
    std::string doc;
    switch (which) {
    case 0: // entities within entities, a billion times "ha"
        doc = "<!DOCTYPE Map [<!ENTITY l0 'ha'>";
        for (int i = 1; i < 10; ++i) {
            doc += "<!ENTITY l" + std::to_string(i) + " '";
            for (int k = 0; k < 10; ++k)
                doc += "&l" + std::to_string(i - 1) + ";";
            doc += "'>";
        }
        return doc + "]><Map Group='&l9;'/>";
    case 1: // one entity of 1 MB used 2,000 times: 3 MB of file, 2 GB of text
        doc = "<!DOCTYPE Map [<!ENTITY e '" + std::string(1 << 20, 'x') + "'>]><Map Group='";
        for (int i = 0; i < 2000; ++i)
            doc += "&e;";
        return doc + "'/>";
    case 2: // an attribute default of 1 MB copied into a million elements
        doc = "<!DOCTYPE Map [<!ATTLIST Link x CDATA '" + std::string(1 << 20, 'x') + "'>]><Map>";
        for (int i = 0; i < 1000000; ++i)
            doc += "<Link/>";
        return doc + "</Map>";
    default: // 14 MB of elements nested in each other
        for (int i = 0; i < 14 * 1024 * 1024 / 6; ++i)
            doc += "<Link>";
        return doc;
    }
}

void BM_RefuseHostileMap(benchmark::State& state)
{
    const std::string doc = HostileDocument(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pugi::xml_document parsed;
        if (text::ParseXmlDocument(parsed, doc))
            state.SkipWithError("a hostile document was read");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RefuseHostileMap)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Documents up to the size limit whose one token is longer than any piece: the parser reads
// a token cut between two pieces again from its start with each further piece. The reader
// gives the parser the whole text at once, so that any document is read in about the time
// that its bytes take in one piece; the parser alone, in pieces and in one, shows the cost.
std::string LongTokenDocument(int which)
{
    constexpr size_t kLength = 15 * 1024 * 1024;
    switch (which) {
    case 0: // a long comment
        return "<Map>\n<!--" + std::string(kLength, 'c') + "-->\n</Map>\n";
    case 1: // a long attribute value
        return "<Map Group='" + std::string(kLength, 'a') + "'/>\n";
    default: // a mapping of kLinks links
        return sys::ReadFile(File().Source()).value_or(std::string());
    }
}

const char* const kLongTokenNames[] = {"comment", "attribute", "map"};

// The program's reader; `onePiece` has it decode and rewrite the text in one piece as well.
void BM_ReadDocument(benchmark::State& state, bool onePiece)
{
    const std::string doc = LongTokenDocument(static_cast<int>(state.range(0)));
    state.SetLabel(kLongTokenNames[state.range(0)]);
    const size_t piece = onePiece ? doc.size() : text::kXmlPieceSize;
    const auto read = [&] {
        pugi::xml_document parsed;
        return bool(text::ParseXmlDocument(parsed, doc, pugi::parse_default, nullptr, piece));
    };
    // Once untimed, so that every variant finds the memory allocator in the same state: the
    // first use of so much memory costs more than the reading.
    read();
    for (auto _ : state) {
        if (!read())
            state.SkipWithError("the document was not read");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK_CAPTURE(BM_ReadDocument, reader, false)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadDocument, reader_one_piece, true)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

// The parser alone, without handlers, given the bytes in pieces of `piece` bytes (0: at once).
void BM_ParserAlone(benchmark::State& state, size_t piece)
{
    const std::string doc = LongTokenDocument(static_cast<int>(state.range(0)));
    state.SetLabel(kLongTokenNames[state.range(0)]);
    const size_t step = piece == 0 ? doc.size() : piece;
    const auto parse = [&] {
        XML_Parser parser = XML_ParserCreate("UTF-8");
        bool ok = true;
        for (size_t at = 0; ok && at < doc.size(); at += step) {
            const size_t take = std::min(step, doc.size() - at);
            ok = XML_Parse(parser, doc.data() + at, static_cast<int>(take),
                           at + take == doc.size()) == XML_STATUS_OK;
        }
        XML_ParserFree(parser);
        return ok;
    };
    parse();
    for (auto _ : state) {
        if (!parse())
            state.SkipWithError("the parser refused the document");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK_CAPTURE(BM_ParserAlone, one_piece, size_t{0})
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParserAlone, pieces_of_64KiB, text::kXmlPieceSize)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

} // namespace
