#include "platform/text/XmlDocument.h"

#include "platform/system/SafeFile.h"

#include <expat.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

namespace text {

namespace {

// Characters XML does not allow, not even as references, but which the program's own files
// hold as references: the control characters and U+FFFE, U+FFFF. Before the parser sees the
// text, each becomes kEscape followed by a private character of its own, and a kEscape of the
// text itself becomes two; the document builder turns them back. The private characters lie
// in plane 16, where no name may use them, so the change reaches nothing but texts.
constexpr std::string_view kEscape = "\xF4\x8F\xBF\xBD"; // U+10FFFD
constexpr uint32_t kEscapeCharacter = 0x10FFFD;
constexpr char32_t kEscapedBase = 0x10FF00; // U+10FF00 + index
constexpr char32_t kFirstEscaped = 0x10FF00;
constexpr char32_t kLastEscaped = 0x10FF21;

// Index of the private character standing for `c`; -1 when `c` is none of those characters.
int EscapedIndex(uint32_t c)
{
    if (c >= 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        return static_cast<int>(c);
    if (c == 0xFFFE)
        return 0x20;
    if (c == 0xFFFF)
        return 0x21;
    return -1;
}

void AppendUtf8(std::string& out, char32_t c)
{
    char bytes[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
    out.append(bytes, static_cast<size_t>(length));
}

void AppendEscaped(std::string& out, int index)
{
    out.append(kEscape);
    AppendUtf8(out, kEscapedBase + static_cast<char32_t>(index));
}

// Turns the escapes made for the parser back into the characters they stand for.
void Unescape(std::string& s)
{
    size_t at = s.find(kEscape);
    if (at == std::string::npos)
        return;
    std::string out;
    out.reserve(s.size());
    size_t from = 0;
    while (at != std::string::npos) {
        out.append(s, from, at - from);
        const size_t next = at + kEscape.size();
        // The private characters U+10FF00 to U+10FF3F are F4 8F BC 80 to F4 8F BC BF.
        const uint32_t last = next + 3 < s.size() ? static_cast<uint8_t>(s[next + 3]) : 0u;
        if (s.compare(next, kEscape.size(), kEscape) == 0) {
            out.append(kEscape);
            from = next + kEscape.size();
        } else if (s.compare(next, 3, "\xF4\x8F\xBC") == 0 && last > 0x80 &&
                   last <= 0x80 + (kLastEscaped - kFirstEscaped)) {
            const uint32_t index = last - 0x80u;
            AppendUtf8(out, index < 0x20 ? index : (index == 0x20 ? 0xFFFE : 0xFFFF));
            from = next + 4;
        } else {
            out.append(kEscape); // not made here; kept as it stands
            from = next;
        }
        at = s.find(kEscape, from);
    }
    out.append(s, from, std::string::npos);
    s = std::move(out);
}

// Rewrites the UTF-8 text on its way to the parser as kEscape describes: character references
// (to those characters and to kEscape) where XML takes them as such, that is not in comments,
// CDATA sections and processing instructions, whose text is literal; U+FFFE, U+FFFF and
// kEscape as they stand everywhere. Quoted strings of a document type declaration are seen as
// such, so that markup in them starts nothing. Takes the text in pieces cut anywhere, and
// counts lines and columns of what it was given.
//
// It also stops at what the parser would take for a sign of another encoding and then read
// in that encoding on its own: NUL (never a character of a document; "<" NUL begins UTF-16
// to the parser), and a byte-order mark or bytes FE and FF at the start of the text.
//
// Given a place the parser named (a line, and a column counted in the rewritten text), it
// finds the column of the same character in the text it is given: see Locate.
class Rewriter
{
public:
    void Process(std::string_view in, std::string& out)
    {
        const auto* const bytes = reinterpret_cast<const uint8_t*>(in.data());
        const size_t size = in.size();
        for (size_t i = 0; i < size; ++i) {
            if (m_stopped)
                return;
            if (Quiet()) {
                // A run of bytes that change nothing but the column goes out at once.
                size_t end = i;
                while (end < size && !kNotable[bytes[end]])
                    ++end;
                if (end > i) {
                    uint64_t characters = 0;
                    for (size_t k = i; k < end; ++k)
                        characters += (bytes[k] & 0xC0) != 0x80;
                    m_column += characters;
                    m_afterCr = false;
                    out.append(in.data() + i, end - i);
                    i = end;
                    if (i == size)
                        return;
                }
            }
            const uint8_t c = bytes[i];
            Count(c);
            if (m_offset < 3 && !Start(c))
                continue;
            if (c == 0) {
                Stop("the document holds the character U+0000, which XML does not allow", m_line,
                     m_column);
                continue;
            }
            Raw(c, out);
        }
    }

    // The end of the text: what is held back goes out as it stands.
    void Finish(std::string& out)
    {
        if (m_stopped)
            return;
        FlushRaw(out);
        FlushReference(out);
    }

    uint64_t Line() const { return m_line; }
    uint64_t Column() const { return m_column + 1; }

    // Whether it takes no more text: after a fault, or once the place sought is found.
    bool Stopped() const { return m_stopped; }

    // Why the text cannot go to the parser, and where; an empty reason while it can.
    const std::string& Fault() const { return m_fault; }
    uint64_t FaultLine() const { return m_faultLine; }
    uint64_t FaultColumn() const { return m_faultColumn; }

    // Makes this rewriter look for `column` of `line` of the text it gives out, from the start
    // of the text; Process stops once it is found. A rewritten reference counts as two
    // characters there, U+FFFE, U+FFFF and kEscape too; the parser counts so.
    void Locate(uint64_t line, uint64_t column) { m_target = Place{line, column}; }
    // The column, in the text given, of the character found; before the end of the text
    // it is found only once the rewriter has gone past it.
    uint64_t Located() const
    {
        if (m_found)
            return *m_found;
        if (m_target && m_line == m_target->line)
            return ColumnBefore();
        return m_target ? m_target->column : 0;
    }

private:
    enum class State {
        Text,          // content, attribute values, tags
        Less,          // after "<"
        Bang,          // after "<!"
        BangDash,      // after "<!-"
        Comment,       // in a comment; m_run counts the "-" just seen
        CommentEnd,    // after "--" in a comment
        CdataOpen,     // matching "CDATA[" after "<!["; m_run counts the letters matched
        Cdata,         // in a CDATA section; m_run counts the "]" just seen
        Instruction,   // in a processing instruction
        InstrQuestion, // after "?" in a processing instruction
        DoctypeOpen,   // matching "DOCTYPE" after "<!"; m_run counts the letters matched
        Doctype,       // in a document type declaration, outside its internal subset
        Subset,        // in the internal subset, between declarations or inside one
        Literal        // in a quoted string of the document type declaration
    };
    enum class Reference { None, Amp, Hash, Decimal, Hex };
    struct Place
    {
        uint64_t line;
        uint64_t column;
    };

    // The bytes that may matter to the states, to the line count or to what is rewritten; any
    // other byte, between them, goes out as it stands.
    static constexpr std::array<bool, 256> kNotable = [] {
        std::array<bool, 256> notable{};
        for (const char c : std::string_view("<>&-?[]\"'\n\r"))
            notable[static_cast<uint8_t>(c)] = true;
        notable[0x00] = notable[0xEF] = notable[0xF4] = true;
        return notable;
    }();

    // Whether nothing is held or half matched, so that the bytes that are not notable change
    // nothing but the column.
    bool Quiet() const
    {
        if (m_offset < 3 || m_reference != Reference::None || m_rawLength != 0)
            return false;
        switch (m_state) {
        case State::Text:
        case State::Instruction:
        case State::Doctype:
        case State::Subset:
        case State::Literal:
            return true;
        case State::Comment:
        case State::Cdata:
            return m_run == 0;
        default:
            return false;
        }
    }

    void Stop(std::string reason, uint64_t line, uint64_t column)
    {
        m_fault = std::move(reason);
        m_faultLine = line;
        m_faultColumn = column;
        m_stopped = true;
    }

    // The first three bytes: the parser takes FE FF, FF FE and EF BB BF there for byte-order
    // marks. The one mark of the document is gone by now, and its encoding decoded.
    bool Start(uint8_t c)
    {
        m_start[m_offset++] = static_cast<char>(c);
        if (m_offset == 1 && (c == 0xFE || c == 0xFF)) {
            Stop("the document begins with bytes that are no character", 1, 1);
            return false;
        }
        if (m_offset == 3 && std::string_view(m_start.data(), 3) == "\xEF\xBB\xBF") {
            Stop("the document begins with a second byte-order mark", 1, 1);
            return false;
        }
        return true;
    }

    void Count(uint8_t c)
    {
        if (c == '\n') {
            if (!m_afterCr)
                LineEnd();
            m_column = 0;
            m_afterCr = false;
        } else if (c == '\r') {
            LineEnd();
            m_column = 0;
            m_afterCr = true;
        } else {
            m_afterCr = false;
            if ((c & 0xC0) != 0x80)
                ++m_column;
        }
    }

    void LineEnd()
    {
        if (m_target && !m_found && m_line == m_target->line) {
            m_found = ColumnBefore();
            m_stopped = true;
        }
        ++m_line;
    }

    // The column sought, less what the rewriting added to the line before it.
    uint64_t ColumnBefore() const
    {
        const int64_t column = static_cast<int64_t>(m_target->column) - m_added;
        return static_cast<uint64_t>(std::max<int64_t>(column, 1));
    }

    // `length` characters beginning at `column` of `line` went out as two.
    void Rewritten(uint64_t line, uint64_t column, uint64_t length)
    {
        if (!m_target || m_found || line != m_target->line)
            return;
        const int64_t outStart = static_cast<int64_t>(column) + m_added;
        const auto sought = static_cast<int64_t>(m_target->column);
        if (sought < outStart) {
            m_found = ColumnBefore();
        } else if (sought < outStart + 2) {
            m_found = column;
        } else {
            m_added += 2 - static_cast<int64_t>(length);
            return;
        }
        m_stopped = true;
    }

    // U+FFFE, U+FFFF (EF BF BE, EF BF BF) and kEscape (F4 8F BF BD), wherever they stand.
    void Raw(uint8_t c, std::string& out)
    {
        if (m_rawLength == 0) {
            if (c == 0xEF || c == 0xF4) {
                m_raw[m_rawLength++] = static_cast<char>(c);
                m_rawLine = m_line;
                m_rawColumn = m_column;
                return;
            }
            Byte(c, out);
            return;
        }
        m_raw[m_rawLength++] = static_cast<char>(c);
        const std::string_view held(m_raw.data(), m_rawLength);
        static constexpr std::string_view kFFFE = "\xEF\xBF\xBE";
        static constexpr std::string_view kFFFF = "\xEF\xBF\xBF";
        auto startsWith = [&held](std::string_view whole) {
            return whole.substr(0, held.size()) == held;
        };
        if (held == kFFFE || held == kFFFF || held == kEscape) {
            m_rawLength = 0;
            NonAscii(out);
            if (held == kEscape) {
                out.append(kEscape);
                out.append(kEscape);
            } else {
                AppendEscaped(out, EscapedIndex(held == kFFFE ? 0xFFFE : 0xFFFF));
            }
            Rewritten(m_rawLine, m_rawColumn, 1);
        } else if (!startsWith(kFFFE) && !startsWith(kFFFF) && !startsWith(kEscape)) {
            // Not one of them: what was held goes out as it stands, and the last byte starts
            // afresh.
            m_rawLength = 0;
            NonAscii(out);
            out.append(held.substr(0, held.size() - 1));
            Raw(c, out);
        }
    }

    void FlushRaw(std::string& out)
    {
        if (m_rawLength > 0) {
            NonAscii(out);
            out.append(m_raw.data(), m_rawLength);
            m_rawLength = 0;
        }
    }

    // Where a reference is a reference: not in comments, CDATA sections and processing
    // instructions.
    bool TakesReferences() const
    {
        return m_state == State::Text || m_state == State::Doctype || m_state == State::Subset ||
               m_state == State::Literal;
    }

    // A byte other than those Raw holds: markup and references.
    void Byte(uint8_t c, std::string& out)
    {
        if (c >= 0x80) {
            NonAscii(out);
            out += static_cast<char>(c);
            return;
        }
        if (m_reference != Reference::None && ContinueReference(c, out))
            return;
        if (c == '&' && TakesReferences()) {
            m_reference = Reference::Amp;
            m_held = "&";
            m_referenceLine = m_line;
            m_referenceColumn = m_column;
            return;
        }
        out += static_cast<char>(c);
        Markup(c);
    }

    // Any character that is not ASCII: ends a reference or a marker being matched.
    void NonAscii(std::string& out)
    {
        FlushReference(out);
        Markup(0x80);
    }

    // Goes back to where a comment, processing instruction or declaration began: the content
    // or the internal subset.
    void Leave(uint8_t c)
    {
        m_state = m_outer;
        Markup(c);
    }

    void Markup(uint8_t c)
    {
        switch (m_state) {
        case State::Text:
            if (c == '<')
                m_state = State::Less;
            break;
        case State::Less:
            if (c == '?')
                m_state = State::Instruction;
            else if (c == '!')
                m_state = State::Bang;
            else
                Leave(c);
            break;
        case State::Bang:
            m_run = 0;
            if (c == '-') {
                m_state = State::BangDash;
            } else if (c == '[' && m_outer == State::Text) {
                m_state = State::CdataOpen;
            } else if (c == 'D' && m_outer == State::Text) {
                m_state = State::DoctypeOpen;
                m_run = 1;
            } else {
                Leave(c);
            }
            break;
        case State::BangDash:
            m_run = 0;
            if (c == '-')
                m_state = State::Comment;
            else
                Leave(c);
            break;
        case State::Comment:
            m_run = c == '-' ? m_run + 1 : 0;
            if (m_run == 2)
                m_state = State::CommentEnd;
            break;
        case State::CommentEnd:
            if (c == '>')
                m_state = m_outer;
            else if (c != '-')
                m_state = State::Comment, m_run = 0;
            break;
        case State::CdataOpen: {
            static constexpr std::string_view kOpen = "CDATA[";
            if (c == static_cast<uint8_t>(kOpen[m_run])) {
                if (++m_run == kOpen.size()) {
                    m_state = State::Cdata;
                    m_run = 0;
                }
            } else {
                Leave(c);
            }
            break;
        }
        case State::Cdata:
            if (c == '>' && m_run >= 2)
                m_state = State::Text;
            m_run = c == ']' ? m_run + 1 : 0;
            break;
        case State::Instruction:
            if (c == '?')
                m_state = State::InstrQuestion;
            break;
        case State::InstrQuestion:
            m_state = c == '>' ? m_outer : c == '?' ? State::InstrQuestion : State::Instruction;
            break;
        case State::DoctypeOpen: {
            static constexpr std::string_view kDoctype = "DOCTYPE";
            if (c == static_cast<uint8_t>(kDoctype[m_run])) {
                if (++m_run == kDoctype.size())
                    m_state = State::Doctype;
            } else {
                Leave(c);
            }
            break;
        }
        case State::Doctype:
            if (c == '"' || c == '\'') {
                m_quote = c;
                m_afterLiteral = State::Doctype;
                m_state = State::Literal;
            } else if (c == '[') {
                m_state = m_outer = State::Subset;
            } else if (c == '>') {
                m_state = State::Text;
            }
            break;
        case State::Subset:
            if (c == '"' || c == '\'') {
                m_quote = c;
                m_afterLiteral = State::Subset;
                m_state = State::Literal;
            } else if (c == '<') {
                m_state = State::Less;
            } else if (c == ']') {
                m_state = State::Doctype;
                m_outer = State::Text;
            }
            break;
        case State::Literal:
            if (c == m_quote)
                m_state = m_afterLiteral;
            break;
        }
    }

    // Takes `c` into the character reference begun; false when `c` is no part of one, after
    // the reference so far went out as it stands. Leading zeros are read however many there
    // are.
    bool ContinueReference(uint8_t c, std::string& out)
    {
        auto digit = [](uint8_t d, bool hex) -> int {
            if (d >= '0' && d <= '9')
                return d - '0';
            if (hex && d >= 'a' && d <= 'f')
                return d - 'a' + 10;
            if (hex && d >= 'A' && d <= 'F')
                return d - 'A' + 10;
            return -1;
        };
        switch (m_reference) {
        case Reference::None:
            return false;
        case Reference::Amp:
            if (c == '#') {
                m_held += '#';
                m_reference = Reference::Hash;
                m_value = 0;
                m_digits = 0;
                return true;
            }
            FlushReference(out);
            return false;
        case Reference::Hash:
            if (c == 'x') {
                m_held += 'x';
                m_reference = Reference::Hex;
                return true;
            }
            m_reference = Reference::Decimal;
            [[fallthrough]];
        case Reference::Decimal:
        case Reference::Hex: {
            const bool hex = m_reference == Reference::Hex;
            const int d = digit(c, hex);
            if (d >= 0) {
                m_held += static_cast<char>(c);
                // Past the last character the value stays past it.
                m_value = std::min<uint32_t>(m_value * (hex ? 16 : 10) + static_cast<uint32_t>(d),
                                             0x110000);
                ++m_digits;
                return true;
            }
            if (c == ';' && m_digits > 0) {
                const int index = EscapedIndex(m_value);
                m_reference = Reference::None;
                if (index >= 0 || m_value == kEscapeCharacter) {
                    if (index >= 0) {
                        AppendEscaped(out, index);
                    } else {
                        out.append(kEscape);
                        out.append(kEscape);
                    }
                    Rewritten(m_referenceLine, m_referenceColumn, m_held.size() + 1);
                    m_held.clear();
                    return true;
                }
                out += m_held;
                m_held.clear();
                return false; // the ";" goes out after it
            }
            FlushReference(out);
            return false;
        }
        }
        return false;
    }

    void FlushReference(std::string& out)
    {
        if (m_reference != Reference::None) {
            out += m_held;
            m_held.clear();
            m_reference = Reference::None;
        }
    }

    State m_state = State::Text;
    State m_outer = State::Text;        // where a comment or instruction returns to
    State m_afterLiteral = State::Text; // where a quoted string returns to
    uint8_t m_quote = 0;
    size_t m_run = 0;
    Reference m_reference = Reference::None;
    std::string m_held; // "&", "#" and the digits read of a reference
    uint32_t m_value = 0;
    uint64_t m_digits = 0;
    uint64_t m_referenceLine = 0, m_referenceColumn = 0;
    std::array<char, 4> m_raw{};
    size_t m_rawLength = 0;
    uint64_t m_rawLine = 0, m_rawColumn = 0;
    std::array<char, 3> m_start{};
    size_t m_offset = 0; // bytes taken, up to 3
    uint64_t m_line = 1;
    uint64_t m_column = 0;
    bool m_afterCr = false;
    bool m_stopped = false;
    std::string m_fault;
    uint64_t m_faultLine = 0, m_faultColumn = 0;
    std::optional<Place> m_target;
    std::optional<uint64_t> m_found;
    int64_t m_added = 0; // characters the rewriting added to the line sought, so far
};

// Builds the document from the conforming parser's events, keeping the kinds of node that
// the pugixml options ask for, and refuses what can make a document expand.
class Builder
{
public:
    Builder(XML_Parser parser, pugi::xml_document& doc, unsigned options)
        : m_parser(parser), m_current(doc), m_options(options)
    {
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, StartElement, EndElement);
        XML_SetCharacterDataHandler(parser, CharacterData);
        XML_SetCdataSectionHandler(parser, StartCdata, EndCdata);
        XML_SetCommentHandler(parser, Comment);
        XML_SetProcessingInstructionHandler(parser, ProcessingInstruction);
        XML_SetEntityDeclHandler(parser, EntityDeclaration);
        XML_SetAttlistDeclHandler(parser, AttributeDeclaration);
        XML_SetNotStandaloneHandler(parser, NotStandalone);
        XML_SetSkippedEntityHandler(parser, SkippedEntity);
    }

    // Why the builder stopped the parser; empty when it did not.
    const std::string& Refusal() const { return m_refusal; }

private:
    template <typename F> static void Guard(void* data, F&& f)
    {
        auto& self = *static_cast<Builder*>(data);
        if (!self.m_refusal.empty())
            return;
        try {
            if (!f(self))
                self.Refuse("out of memory while building the document");
        } catch (const std::bad_alloc&) {
            self.Refuse("out of memory while building the document");
        }
    }

    void Refuse(std::string reason)
    {
        if (m_refusal.empty())
            m_refusal = std::move(reason);
        XML_StopParser(m_parser, XML_FALSE);
    }

    static void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes)
    {
        Guard(data, [&](Builder& self) {
            if (!self.FlushText())
                return false;
            if (++self.m_depth > kMaxXmlDepth) {
                self.Refuse("elements are nested more than " + std::to_string(kMaxXmlDepth) +
                            " deep");
                return true;
            }
            pugi::xml_node element = self.m_current.append_child(name);
            if (!element)
                return false;
            for (const XML_Char** a = attributes; a[0]; a += 2) {
                std::string value = a[1];
                Unescape(value);
                pugi::xml_attribute attribute = element.append_attribute(a[0]);
                if (!attribute || !attribute.set_value(value.c_str()))
                    return false;
            }
            self.m_current = element;
            return true;
        });
    }

    static void XMLCALL EndElement(void* data, const XML_Char*)
    {
        Guard(data, [](Builder& self) {
            if (!self.FlushText())
                return false;
            --self.m_depth;
            self.m_current = self.m_current.parent();
            return true;
        });
    }

    static void XMLCALL CharacterData(void* data, const XML_Char* text, int length)
    {
        Guard(data, [&](Builder& self) {
            self.m_text.append(text, static_cast<size_t>(length));
            return true;
        });
    }

    static void XMLCALL StartCdata(void* data)
    {
        Guard(data, [](Builder& self) {
            const bool flushed = self.FlushText();
            self.m_inCdata = true;
            return flushed;
        });
    }

    static void XMLCALL EndCdata(void* data)
    {
        Guard(data, [](Builder& self) {
            const bool flushed = self.FlushText();
            self.m_inCdata = false;
            return flushed;
        });
    }

    static void XMLCALL Comment(void* data, const XML_Char* text)
    {
        Guard(data, [&](Builder& self) {
            if (!self.FlushText())
                return false;
            if (!(self.m_options & pugi::parse_comments))
                return true;
            std::string value = text;
            Unescape(value);
            pugi::xml_node comment = self.m_current.append_child(pugi::node_comment);
            return comment && comment.set_value(value.c_str());
        });
    }

    static void XMLCALL ProcessingInstruction(void* data, const XML_Char* target,
                                              const XML_Char* text)
    {
        Guard(data, [&](Builder& self) {
            if (!self.FlushText())
                return false;
            if (!(self.m_options & pugi::parse_pi))
                return true;
            std::string value = text;
            Unescape(value);
            pugi::xml_node pi = self.m_current.append_child(pugi::node_pi);
            return pi && pi.set_name(target) && pi.set_value(value.c_str());
        });
    }

    // The program never writes a document type definition. Entities could make a small file
    // expand beyond any memory, and so could attribute defaults, copied into every element.
    static void XMLCALL EntityDeclaration(void* data, const XML_Char* name, int parameter,
                                          const XML_Char*, int, const XML_Char*, const XML_Char*,
                                          const XML_Char*, const XML_Char*)
    {
        static_cast<Builder*>(data)->Refuse(std::string("the document declares the ") +
                                            (parameter ? "parameter " : "") + "entity \"" + name +
                                            "\"; entities are not read");
    }

    static void XMLCALL AttributeDeclaration(void* data, const XML_Char* element,
                                             const XML_Char* name, const XML_Char*,
                                             const XML_Char* value, int)
    {
        if (value) {
            static_cast<Builder*>(data)->Refuse(
                std::string("the document declares a default for the attribute \"") + name +
                "\" of \"" + element + "\"; defaults are not read");
        }
    }

    // A document type definition outside the document, which is never read, could declare the
    // entities it uses: such a document cannot be read as its writer meant.
    static int XMLCALL NotStandalone(void* data)
    {
        static_cast<Builder*>(data)->m_refusal =
            "the document refers to a document type definition outside it, which is not read";
        return XML_STATUS_ERROR;
    }

    static void XMLCALL SkippedEntity(void* data, const XML_Char* name, int)
    {
        static_cast<Builder*>(data)->Refuse(std::string("the entity \"") + name +
                                            "\" is not declared in the document");
    }

    // Makes the text read since the last markup one node; false when memory ran out.
    bool FlushText()
    {
        bool done = true;
        if (m_inCdata && (m_options & pugi::parse_cdata)) {
            Unescape(m_text);
            pugi::xml_node cdata = m_current.append_child(pugi::node_cdata);
            done = cdata && cdata.set_value(m_text.c_str());
        } else if (!m_text.empty()) {
            const bool blank = m_text.find_first_not_of(" \t\r\n") == std::string::npos;
            if (!blank || (m_options & pugi::parse_ws_pcdata)) {
                Unescape(m_text);
                pugi::xml_node text = m_current.append_child(pugi::node_pcdata);
                done = text && text.set_value(m_text.c_str());
            }
        }
        m_text.clear();
        return done;
    }

    XML_Parser m_parser;
    pugi::xml_node m_current;
    unsigned m_options;
    std::string m_text;
    bool m_inCdata = false;
    int m_depth = 0;
    std::string m_refusal;
};

struct ConverterCloser
{
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(const std::string& name)
{
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr converter(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status))
        return nullptr;
    status = U_ZERO_ERROR;
    // Bytes that are no character stop the decoding rather than become U+FFFD.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    return U_SUCCESS(status) ? std::move(converter) : nullptr;
}

std::string HexBytes(std::string_view bytes)
{
    std::string text;
    for (const char c : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%s0x%02X", text.empty() ? "" : " ",
                      static_cast<unsigned>(static_cast<uint8_t>(c)));
        text += hex;
    }
    return text;
}

// Decodes the document's bytes, piece by piece, to UTF-8.
class Decoder
{
public:
    virtual ~Decoder() = default;
    // Appends the UTF-8 text of `in` to `out`; false, with the reason in `error`, at bytes
    // that are no character. `last` marks the end of the document.
    virtual bool Decode(std::string_view in, bool last, std::string& out, std::string& error) = 0;
};

// Decoding table of a single-byte encoding: the UTF-8 form of each byte's character, as ICU
// maps it, or nothing for a byte the encoding leaves undefined.
class SingleByteDecoder : public Decoder
{
public:
    // Null when `converter` is not of a single-byte encoding.
    static std::unique_ptr<SingleByteDecoder> Make(UConverter* converter, std::string name)
    {
        if (ucnv_getMaxCharSize(converter) != 1)
            return nullptr;
        auto decoder = std::unique_ptr<SingleByteDecoder>(new SingleByteDecoder(std::move(name)));
        for (int b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            UChar units[4];
            UErrorCode status = U_ZERO_ERROR;
            ucnv_resetToUnicode(converter);
            const int32_t count = ucnv_toUChars(converter, units, 4, &byte, 1, &status);
            Entry& entry = decoder->m_table[static_cast<size_t>(b)];
            if (U_FAILURE(status) || count != 1 || U16_IS_SURROGATE(units[0]))
                continue; // undefined: no character of the document
            int32_t length = 0;
            U8_APPEND_UNSAFE(entry.bytes, length, units[0]);
            entry.length = static_cast<uint8_t>(length);
        }
        return decoder;
    }

    bool Decode(std::string_view in, bool, std::string& out, std::string& error) override
    {
        for (const char c : in) {
            const Entry& entry = m_table[static_cast<uint8_t>(c)];
            if (entry.length == 0) {
                error = "the byte " + HexBytes(std::string_view(&c, 1)) +
                        " is no character in the encoding " + m_name;
                return false;
            }
            out.append(entry.bytes, entry.length);
        }
        return true;
    }

private:
    explicit SingleByteDecoder(std::string name) : m_name(std::move(name)) {}

    struct Entry
    {
        uint8_t length = 0;
        char bytes[3] = {};
    };
    std::array<Entry, 256> m_table{};
    std::string m_name;
};

// Any other encoding ICU knows, through its converter.
class ConverterDecoder : public Decoder
{
public:
    ConverterDecoder(ConverterPtr converter, std::string name)
        : m_converter(std::move(converter)), m_name(std::move(name))
    {
    }

    bool Decode(std::string_view in, bool last, std::string& out, std::string& error) override
    {
        const char* source = in.data();
        const char* const limit = source + in.size();
        for (;;) {
            UChar* target = m_units.data() + m_carried;
            UErrorCode status = U_ZERO_ERROR;
            ucnv_toUnicode(m_converter.get(), &target, m_units.data() + m_units.size(), &source,
                           limit, nullptr, last, &status);
            size_t count = static_cast<size_t>(target - m_units.data());
            // A pair of surrogates is never cut: a lead one at the end waits for the next round.
            m_carried = 0;
            if (count > 0 && U16_IS_LEAD(m_units[count - 1]) &&
                !(last && source == limit && status != U_BUFFER_OVERFLOW_ERROR)) {
                m_carried = 1;
                --count;
            }
            if (!AppendUnits(count, out, error))
                return false;
            if (m_carried)
                m_units[0] = m_units[count];
            if (status == U_BUFFER_OVERFLOW_ERROR)
                continue;
            if (U_FAILURE(status)) {
                char bad[32];
                int8_t length = sizeof bad;
                UErrorCode ignored = U_ZERO_ERROR;
                ucnv_getInvalidChars(m_converter.get(), bad, &length, &ignored);
                const std::string_view invalid(bad,
                                               static_cast<size_t>(std::max<int8_t>(length, 0)));
                error = status == U_TRUNCATED_CHAR_FOUND
                            ? "the document ends inside a character"
                            : "the bytes " + HexBytes(invalid) + " are no character";
                error += " in the encoding " + m_name;
                return false;
            }
            return true;
        }
    }

private:
    bool AppendUnits(size_t count, std::string& out, std::string& error)
    {
        if (count == 0)
            return true;
        const size_t old = out.size();
        out.resize(old + count * 3);
        int32_t written = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8(out.data() + old, static_cast<int32_t>(count * 3), &written, m_units.data(),
                    static_cast<int32_t>(count), &status);
        if (U_FAILURE(status)) {
            out.resize(old);
            error = "the text holds a lone surrogate in the encoding " + m_name;
            return false;
        }
        out.resize(old + static_cast<size_t>(written));
        return true;
    }

    ConverterPtr m_converter;
    std::string m_name;
    std::array<UChar, 16384> m_units{};
    size_t m_carried = 0;
};

// How the document's bytes are to be decoded.
struct Source
{
    std::string encoding; // ICU's name; "UTF-8" is taken as it stands
    size_t skip = 0;      // the byte-order mark
};

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The encoding named by the XML declaration at the start of `text` (ASCII, as the declaration
// is); nothing when there is no declaration or it names none. A declaration the parser would
// refuse gives what its pieces say; the parser refuses it later.
std::optional<std::string> DeclaredEncoding(std::string_view text)
{
    if (text.size() < 6 || text.substr(0, 5) != "<?xml" || !IsSpace(text[5]))
        return std::nullopt;
    const size_t end = text.find("?>");
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(5, end - 5);
    for (;;) {
        while (!rest.empty() && IsSpace(rest.front()))
            rest.remove_prefix(1);
        const size_t nameEnd = std::min(rest.find('='), rest.find_first_of(" \t\r\n"));
        if (rest.empty() || nameEnd == std::string_view::npos)
            return std::nullopt;
        const std::string_view name = rest.substr(0, nameEnd);
        rest.remove_prefix(nameEnd);
        while (!rest.empty() && IsSpace(rest.front()))
            rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '=')
            return std::nullopt;
        rest.remove_prefix(1);
        while (!rest.empty() && IsSpace(rest.front()))
            rest.remove_prefix(1);
        if (rest.empty() || (rest.front() != '"' && rest.front() != '\''))
            return std::nullopt;
        const char quote = rest.front();
        rest.remove_prefix(1);
        const size_t close = rest.find(quote);
        if (close == std::string_view::npos)
            return std::nullopt;
        if (name == "encoding")
            return std::string(rest.substr(0, close));
        rest.remove_prefix(close + 1);
    }
}

// Whether `name` has the form XML gives encoding names.
bool IsEncodingName(const std::string& name)
{
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.empty() || !letter(name.front()))
        return false;
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

bool StartsWith(std::string_view bytes, std::string_view prefix)
{
    return bytes.substr(0, prefix.size()) == prefix;
}

// The source encoding by the byte-order mark, the first characters and the declaration, as
// ParseXmlDocument describes; nothing, with the reason in `error`, when it cannot be read.
std::optional<Source> DetectSource(std::string_view bytes, std::string& error)
{
    using namespace std::string_view_literals;
    // Byte-order marks decide.
    if (StartsWith(bytes, "\x00\x00\xFE\xFF"sv))
        return Source{"UTF-32BE", 4};
    if (StartsWith(bytes, "\xFF\xFE\x00\x00"sv))
        return Source{"UTF-32LE", 4};
    if (StartsWith(bytes, "\xFE\xFF"sv))
        return Source{"UTF-16BE", 2};
    if (StartsWith(bytes, "\xFF\xFE"sv))
        return Source{"UTF-16LE", 2};
    if (StartsWith(bytes, "\xEF\xBB\xBF"sv))
        return Source{"UTF-8", 3};
    // "<?" in an encoding of several bytes for every character.
    if (StartsWith(bytes, "\x00\x00\x00\x3C"sv))
        return Source{"UTF-32BE", 0};
    if (StartsWith(bytes, "\x3C\x00\x00\x00"sv))
        return Source{"UTF-32LE", 0};
    if (StartsWith(bytes, "\x00\x3C\x00\x3F"sv))
        return Source{"UTF-16BE", 0};
    if (StartsWith(bytes, "\x3C\x00\x3F\x00"sv))
        return Source{"UTF-16LE", 0};
    // Any other document without a mark begins with "<" or a blank, unless it is not XML at
    // all; the zero bytes around that character tell how wide the characters are, as they do
    // for "<?". Read as UTF-8, a zero byte would stop the document anyway.
    const auto opening = [&bytes](size_t i) {
        return i < bytes.size() && (bytes[i] == '<' || IsSpace(bytes[i]));
    };
    const auto zero = [&bytes](size_t i) { return i < bytes.size() && bytes[i] == '\0'; };
    if (zero(0) && zero(1) && zero(2) && opening(3))
        return Source{"UTF-32BE", 0};
    if (opening(0) && zero(1) && zero(2) && zero(3))
        return Source{"UTF-32LE", 0};
    if ((zero(0) && zero(1) && opening(2) && zero(3)) ||
        (zero(0) && opening(1) && zero(2) && zero(3))) {
        error = "the document is in UCS-4 of an unusual byte order (2143 or 3412), which is not "
                "read";
        return std::nullopt;
    }
    if (zero(0) && opening(1))
        return Source{"UTF-16BE", 0};
    if (opening(0) && zero(1))
        return Source{"UTF-16LE", 0};

    // "<?xm" in EBCDIC: the declaration, read in one of its code pages, names the one used.
    // The declaration ends at the first "?>", however far its blanks take it.
    std::string_view head = bytes;
    std::string ascii;
    const bool ebcdic = StartsWith(bytes, "\x4C\x6F\xA7\x94"sv);
    if (ebcdic) {
        ConverterPtr converter = OpenConverter("IBM037");
        for (size_t i = 0; converter && i < bytes.size() && i < 4096; ++i) {
            UChar unit = 0;
            UErrorCode status = U_ZERO_ERROR;
            ucnv_resetToUnicode(converter.get());
            if (ucnv_toUChars(converter.get(), &unit, 1, &bytes[i], 1, &status) != 1 ||
                U_FAILURE(status) || unit >= 0x80)
                break;
            ascii += static_cast<char>(unit);
        }
        head = ascii;
    }
    const std::optional<std::string> declared = DeclaredEncoding(head);
    if (!declared) {
        if (ebcdic) {
            error = "the document is in EBCDIC but names no encoding";
            return std::nullopt;
        }
        return Source{"UTF-8", 0};
    }
    if (!IsEncodingName(*declared)) {
        error = "\"" + *declared + "\" is no encoding name";
        return std::nullopt;
    }
    const ConverterPtr converter = OpenConverter(*declared);
    if (!converter) {
        error = "the encoding " + *declared + " is not known";
        return std::nullopt;
    }
    // A declaration read as single bytes was not written in an encoding of wider characters.
    if (ucnv_getMinCharSize(converter.get()) > 1) {
        error = "the document declares the encoding " + *declared + " but is not written in it";
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    const char* canonical = ucnv_getName(converter.get(), &status);
    if (U_SUCCESS(status) && canonical && std::strcmp(canonical, "UTF-8") == 0)
        return Source{"UTF-8", 0};
    return Source{*declared, 0};
}

std::unique_ptr<Decoder> MakeDecoder(const std::string& encoding)
{
    ConverterPtr converter = OpenConverter(encoding);
    if (!converter)
        return nullptr;
    if (auto table = SingleByteDecoder::Make(converter.get(), encoding))
        return table;
    return std::make_unique<ConverterDecoder>(std::move(converter), encoding);
}

// What the document's text gives when it goes through the rewriter, decoded piece by piece.
enum class Pass {
    Done,        // all of it
    DecodeFault, // bytes that are no character: the text before them went through
    RewriteFault // the rewriter stopped: see Rewriter::Fault
};

// Runs `bytes` (in the encoding of `decoder`, UTF-8 without one) through `rewriter` in pieces
// of `pieceSize` bytes, appending what it gives to `out` (or, without `keep`, dropping it
// after each piece); a decoding fault's reason goes to `reason`. A rewriter that is locating
// stops early; the pass is then Done.
Pass Rewrite(std::string_view bytes, Decoder* decoder, size_t pieceSize, Rewriter& rewriter,
             std::string& out, std::string& reason, bool keep = true)
{
    std::string decoded;
    do {
        const std::string_view piece = bytes.substr(0, pieceSize);
        bytes.remove_prefix(piece.size());
        const bool last = bytes.empty();
        std::string_view utf8 = piece;
        bool faulty = false;
        if (decoder) {
            decoded.clear();
            faulty = !decoder->Decode(piece, last, decoded, reason);
            utf8 = decoded;
        }
        rewriter.Process(utf8, out);
        if (!rewriter.Fault().empty())
            return Pass::RewriteFault;
        if (faulty)
            return Pass::DecodeFault;
        if (rewriter.Stopped())
            return Pass::Done;
        if (last)
            rewriter.Finish(out);
        if (!keep)
            out.clear();
    } while (!bytes.empty());
    return Pass::Done;
}

// Hands the whole rewritten text to the parser at once: the parser reads a token that is cut
// between two pieces again from its start with every further piece, so that a long one
// (a comment, an attribute value) would cost time in the square of its length. The text is
// moved into the parser's own buffer, so that it is held once.
bool ParseAll(XML_Parser parser, std::string& text, bool last)
{
    if (text.empty())
        return XML_Parse(parser, "", 0, last) == XML_STATUS_OK;
    if (text.size() <= static_cast<size_t>(INT_MAX)) {
        const int length = static_cast<int>(text.size());
        void* buffer = XML_GetBuffer(parser, length);
        if (buffer == nullptr)
            return false;
        std::memcpy(buffer, text.data(), text.size());
        std::string().swap(text);
        return XML_ParseBuffer(parser, length, last) == XML_STATUS_OK;
    }
    // The parser takes at most INT_MAX bytes at a time.
    std::string_view rest = text;
    do {
        const size_t take = std::min<size_t>(rest.size(), INT_MAX);
        if (XML_Parse(parser, rest.data(), static_cast<int>(take), last && take == rest.size()) !=
            XML_STATUS_OK)
            return false;
        rest.remove_prefix(take);
    } while (!rest.empty());
    return true;
}

pugi::xml_node Parse(pugi::xml_document& doc, std::string_view bytes, unsigned options,
                     XmlError& error, size_t pieceSize)
{
    pieceSize = std::max<size_t>(pieceSize, 1);
    std::string reason;
    const std::optional<Source> source = DetectSource(bytes, reason);
    if (!source) {
        error.reason = reason;
        error.line = 1;
        error.column = 1;
        return {};
    }
    bytes.remove_prefix(source->skip);
    std::unique_ptr<Decoder> decoder;
    if (source->encoding != "UTF-8") {
        decoder = MakeDecoder(source->encoding);
        if (!decoder) {
            error.reason = "the encoding " + source->encoding + " is not known";
            return {};
        }
    }

    // The text reaches the parser as UTF-8 whatever the declaration says, and never begins
    // with what the parser would take for another encoding (the rewriter sees to that).
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                         XML_ParserFree);
    if (!parser) {
        error.reason = "out of memory";
        return {};
    }
    Builder builder(parser.get(), doc, options);
    Rewriter rewriter;
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 16);
    const Pass pass = Rewrite(bytes, decoder.get(), pieceSize, rewriter, text, reason);
    // At a fault, the text before it goes to the parser first: a fault of the parser's there
    // comes first in the text.
    if (ParseAll(parser.get(), text, pass == Pass::Done)) {
        if (pass == Pass::DecodeFault) {
            error.reason = reason;
            error.line = rewriter.Line();
            error.column = rewriter.Column();
            return {};
        }
        if (pass == Pass::RewriteFault) {
            error.reason = rewriter.Fault();
            error.line = rewriter.FaultLine();
            error.column = rewriter.FaultColumn();
            return {};
        }
        if (!doc.document_element()) {
            error.reason = "no root element found";
            return {};
        }
        return doc.document_element();
    }

    const XML_Error code = XML_GetErrorCode(parser.get());
    error.reason = !builder.Refusal().empty() ? builder.Refusal()
                   : code == XML_ERROR_NO_MEMORY || code == XML_ERROR_NONE
                       ? "out of memory while reading the document"
                       : XML_ErrorString(code);
    // The parser counts the columns of the rewritten text; the same text once more through a
    // rewriter that looks for that place gives the column in the document's own characters.
    error.line = XML_GetCurrentLineNumber(parser.get());
    Rewriter locator;
    locator.Locate(error.line, XML_GetCurrentColumnNumber(parser.get()) + 1);
    std::unique_ptr<Decoder> again = decoder ? MakeDecoder(source->encoding) : nullptr;
    std::string scratch;
    Rewrite(bytes, again.get(), std::max<size_t>(pieceSize, kXmlPieceSize), locator, scratch,
            reason, false);
    error.column = locator.Located();
    return {};
}

} // namespace

std::string XmlError::Describe() const
{
    if (line == 0)
        return reason;
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

pugi::xml_node ParseXmlDocument(pugi::xml_document& doc, std::string_view bytes, unsigned options,
                                XmlError* error, size_t pieceSize)
{
    XmlError local;
    XmlError& out = error ? *error : local;
    out = XmlError();
    doc.reset();
    pugi::xml_node root;
    try {
        root = Parse(doc, bytes, options, out, pieceSize);
    } catch (const std::bad_alloc&) {
        out.reason = "out of memory while reading the document";
        root = {};
    }
    if (!root)
        doc.reset();
    return root;
}

pugi::xml_node ReadXmlFile(pugi::xml_document& doc, const std::filesystem::path& file,
                           unsigned options)
{
    doc.reset();
    std::error_code readError;
    const std::optional<std::string> bytes = sys::ReadFile(file, kMaxXmlFileSize, readError);
    std::string why;
    pugi::xml_node root;
    if (!bytes) {
        if (readError == std::errc::no_such_file_or_directory)
            return {}; // nothing to read, nothing to tell
        why = readError == std::errc::file_too_large
                  ? "the file is larger than the " + std::to_string(kMaxXmlFileSize) +
                        " bytes any mapping or preferences file holds; it is not read"
                  : readError.message();
    } else {
        XmlError error;
        root = ParseXmlDocument(doc, *bytes, options, &error);
        if (!root)
            why = error.Describe();
    }
    if (!root)
        ReportXmlFileError(file, why);
    return root;
}

void ReportXmlFileError(const std::filesystem::path& file, std::string_view why)
{
    std::fprintf(stderr, "zubo: %s: %.*s\n", file.c_str(), static_cast<int>(why.size()),
                 why.data());
}

std::string XmlText(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(std::min<size_t>(utf8.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD"; // U+FFFD
        else if (c != 0)
            out.append(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

} // namespace text
