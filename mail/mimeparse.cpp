// Mail addresses and the MIME parser of incoming mail. The parser works on the list
// of received lines by index ranges, so parts are never copied before they are
// decoded; its limits are checked before any work that grows with them.
#include "mimeparse.h"

#include "net/base64.h"
#include "net/nettext.h"

#include <cctype>
#include <regex>
#include <strings.h>

// ---- text helpers ---------------------------------------------------------------------

std::string StdStrTrimLeft(const std::string& text)
{
    // Stops at the first byte isspace rejects. The cast keeps bytes above 127 from reaching
    // isspace as negative values. An all-blank text gives "".
    size_t i = 0;
    while (i < text.size() && isspace((unsigned char)text[i]))
        ++i;
    return text.substr(i);
}

std::string StdStrTrimRight(const std::string& text)
{
    size_t n = text.size();
    // n counts the bytes kept, so checking n - 1 never reads before the start; "  a \r\n" keeps "
    // a".
    while (n > 0 && isspace((unsigned char)text[n - 1]))
        --n;
    return text.substr(0, n);
}

std::string StdStrTrim(const std::string& text)
{
    return StdStrTrimRight(StdStrTrimLeft(text));
}

std::string StrUnquote(const std::string& text)
{
    std::string t = StdStrTrim(text);
    // Only a matching closing mark is removed: "\"abc\"" and "\"abc" both give abc, while "'x\""
    // gives x" because its end mark differs. A text of one quotation mark alone gives "".
    if (!t.empty() && (t[0] == '"' || t[0] == '\'')) {
        char mark = t[0];
        t.erase(0, 1);
        if (!t.empty() && t.back() == mark)
            t.pop_back();
    }
    return t;
}

std::string StrToLower(const std::string& text)
{
    std::string t = text;
    for (char& c : t)
        c = (char)tolower((unsigned char)c);
    return t;
}

bool StrHasPrefixNoCase(const std::string& text, const std::string& prefix)
{
    // strncasecmp compares only prefix.size() bytes, and the size check keeps it from running past
    // the end of text.
    return !prefix.empty() && text.size() >= prefix.size() &&
           strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

std::vector<std::string> SmtpSplitList(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> items;
    std::string item;
    char close = 0;  // the mark that ends the quoted stretch we are in
    for (char c : text) {
        // Inside a quoted stretch every byte, delimiters included, goes to the item until the
        // closing mark; an unclosed mark keeps the rest of the text in one item. With "," as
        // delimiters, "\"a, b\" <x@y>, c" gives "\"a, b\" <x@y>" and "c".
        if (close) {
            item += c;
            if (c == close)
                close = 0;
        } else if (c == '"' || c == '\'' || c == '<') {
            close = c == '<' ? '>' : c;
            item += c;
        } else if (delimiters.find(c) != std::string::npos) {
            // Two delimiters in a row add nothing, so "a;;b" gives two items; an item of blanks
            // only is kept, trimmed to "".
            if (!item.empty()) {
                items.push_back(StdStrTrim(item));
                item.clear();
            }
        } else {
            item += c;
        }
    }
    if (!item.empty())
        items.push_back(StdStrTrim(item));
    // The one empty item lets callers read items[0] even for an empty or all-delimiter text.
    if (items.empty())
        items.emplace_back();
    return items;
}

std::vector<std::string> MimeSplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(text.substr(start, i - start));
            // A CR directly followed by LF ends one line, not two; a lone CR or LF ends one line
            // each. "a\r\n\r\nb" gives "a", "", "b", and "a\n" gives just "a".
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// ---- addresses ---------------------------------------------------------------------------

int MailAddressParse(MailAddress* address, const std::string& text)
{
    // The length is checked before the regular expressions run, so their cost stays bounded by
    // MIME_MAX_ADDRESS; a null record gives 0.
    if (!address || text.size() > MIME_MAX_ADDRESS)
        return 0;
    static const std::regex patterns[2] = {
        std::regex("^\\s*([^<]*)\\s*<([A-Za-z0-9_\\-\\.]+)@([A-Za-z0-9_\\-\\.]+)>\\s*$"),
        std::regex("^\\s*()\\s*([A-Za-z0-9_\\-\\.]+)@([A-Za-z0-9_\\-\\.]+)\\s*$"),
    };
    // regex_match can throw std::regex_error; the catch turns that into a plain 0.
    try {
        for (const std::regex& re : patterns) {
            std::smatch m;
            if (!std::regex_match(text, m, re) || !m[2].matched || !m[3].matched)
                continue;
            // Fields are written only after a full match, so on failure the record keeps its old
            // contents.
            address->name = StrUnquote(m[1].str());
            address->local = m[2].str();
            address->domain = m[3].str();
            return 1;
        }
    } catch (const std::exception&) {
        // The server has no console to tell; the address is simply not taken.
    }
    return 0;
}

const std::string& MailAddressFormat(MailAddress* address)
{
    std::string& f = address->formatted;
    f.clear();
    if (!address->name.empty())
        f = "\"" + address->name + "\" ";
    f += "<" + address->local + "@" + address->domain + ">";
    return f;
}

// ---- header values -------------------------------------------------------------------

void MimeParseHeaderValue(MimeHeaderValue* header, const std::string& text)
{
    header->value.clear();
    header->params.clear();
    // The items honour quotes, so a ';' inside a quoted parameter value does not split it.
    std::vector<std::string> items = SmtpSplitList(text, ";");
    size_t semi = text.find(';');
    // The main value is everything before the first ';', trimmed and lowered: "Text/Plain;
    // charset=\"UTF-8\"; format=flowed" gives "text/plain" with charset=UTF-8 and format=flowed,
    // since parameter values keep their case.
    header->value = StrToLower(StdStrTrim(text.substr(0, semi)));
    if (semi == std::string::npos)
        return;
    // The first item is the main value (a quoted main value is not split further).
    for (size_t i = 1; i < items.size(); ++i) {
        const std::string& p = items[i];
        if (p.empty())
            continue;
        // A parameter without '=' is stored with an empty value; a repeated name keeps the later
        // value.
        size_t eq = p.find('=');
        std::string name = StrToLower(StdStrTrim(p.substr(0, eq)));
        header->params[name] = eq == std::string::npos ? std::string() : StrUnquote(p.substr(eq + 1));
    }
}

// ---- the parser ----------------------------------------------------------------------------

namespace {

// One context serves the whole recursive parse: entities counts every entity tried anywhere in the
// mail, and overLimit, once set, makes every level return 0.
struct ParseContext {
    const std::vector<std::string>* lines;
    int entities = 0;
    bool overLimit = false;
};

void AppendQuotedPrintable(std::vector<uint8_t>& out, const std::vector<std::string>& lines,
                           size_t first, size_t end)
{
    // Each line loses its trailing blanks and ends in CR LF, the last one too, so an "=" at the
    // end of any line meets the soft-break check below.
    std::string text;
    for (size_t i = first; i < end; ++i) {
        text += StdStrTrimRight(lines[i]);
        text += "\r\n";
    }
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '=') {
            out.push_back((uint8_t)c);
        } else if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            // "ab=" followed by the line "cd" decodes to "abcd"; the line end is dropped with the
            // "=".
            i += 2;  // soft line break
        } else {
            // Hex digits past the end of the text count as 0, and two bytes are skipped in either
            // case; "=41" yields the byte 0x41.
            int hi = i + 1 < text.size() ? HexDigitValue((unsigned char)text[i + 1]) : 0;
            int lo = i + 2 < text.size() ? HexDigitValue((unsigned char)text[i + 2]) : 0;
            out.push_back((uint8_t)(hi << 4 | lo));
            i += 2;
        }
    }
}

void AppendBase64(std::vector<uint8_t>& out, const std::vector<std::string>& lines, size_t first,
                  size_t end)
{
    // Each line is decoded on its own into this buffer, so a line must hold whole groups of four
    // characters.
    uint8_t buf[1024 + 3];
    for (size_t i = first; i < end; ++i) {
        const std::string& l = lines[i];
        if (l.empty())
            continue;
        // A line that would decode to more than the buffer is skipped like a broken one.
        if (l.size() / 4 * 3 + 3 > sizeof buf)
            continue;
        // Lines of up to 1367 characters pass the size check, since 1367 / 4 * 3 + 3 is 1026; a
        // usual 76-character line needs 60.
        int n = Base64Decode(buf, l.data(), l.size());
        // Only a positive count that fits the 1024-byte area is appended; any other result drops
        // the line.
        if (n > 0 && n <= 1024)
            out.insert(out.end(), buf, buf + n);
    }
}

// Parses lines [first, end) into entity; 1 when it has a content type and, when
// multipart, a boundary.
int MimeParseEntity(ParseContext& ctx, MimeEntity* entity, size_t first, size_t end, int depth)
{
    // Depth is checked before counting, and a rejected entity still counts toward
    // MIME_MAX_ENTITIES; either limit marks the context so the whole mail fails.
    if (depth > MIME_MAX_DEPTH || ++ctx.entities > MIME_MAX_ENTITIES) {
        ctx.overLimit = true;
        return 0;
    }
    const std::vector<std::string>& lines = *ctx.lines;

    // Headers, with continuation lines joined.
    std::vector<std::string> headers;
    size_t i = first;
    bool hasBody = false;
    for (; i < end; ++i) {
        const std::string& l = lines[i];
        // The first empty line ends the headers and is itself skipped; without one every line is a
        // header and the body stays empty.
        if (l.empty()) {
            hasBody = true;
            ++i;
            break;
        }
        // Continuation lines before any header are dropped.
        if (l[0] == ' ' || l[0] == '\t') {
            if (!headers.empty())
                headers.back().append(l);  // RFC 5322: unfolding drops only the line end
        } else {
            headers.push_back(l);
        }
        // Checked after every line, so a header folded over many lines stops as soon as it passes
        // MIME_MAX_HEADER.
        if (!headers.empty() && headers.back().size() > MIME_MAX_HEADER) {
            ctx.overLimit = true;
            return 0;
        }
    }
    size_t bodyFirst = hasBody ? i : end;

    // Without a Content-Transfer-Encoding header the body is copied as it stands.
    std::string boundary, encoding = "7bit";
    bool hasType = false;
    // A later repeat of a header overwrites what an earlier one set; lines without ':' are
    // ignored, and the trimmed name lets "Subject :" still count.
    for (const std::string& h : headers) {
        size_t colon = h.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = StdStrTrim(h.substr(0, colon));
        std::string value = h.substr(colon + 1);
        const char* n = name.c_str();
        if (strcasecmp(n, "Content-Type") == 0) {
            MimeHeaderValue v;
            MimeParseHeaderValue(&v, value);
            entity->contentType = v.value;
            hasType = true;
            auto cs = v.params.find("charset");
            if (cs != v.params.end())
                entity->charset = cs->second;
            auto b = v.params.find("boundary");
            if (b != v.params.end())
                boundary = b->second;
        } else if (strcasecmp(n, "Content-Transfer-Encoding") == 0) {
            encoding = StrToLower(StdStrTrim(value));
        } else if (strcasecmp(n, "Content-Disposition") == 0) {
            MimeHeaderValue v;
            MimeParseHeaderValue(&v, value);
            if (v.value == "attachment")
                entity->attachment = 1;
            auto fn = v.params.find("filename");
            if (fn != v.params.end())
                entity->fileName = fn->second;
        } else if (strcasecmp(n, "Subject") == 0) {
            entity->subject = StdStrTrim(value);
        } else if (strcasecmp(n, "From") == 0) {
            // An address that does not parse leaves the field as it was.
            MailAddressParse(&entity->from, value);
        } else if (strcasecmp(n, "To") == 0) {
            MailAddressParse(&entity->to, value);
        } else if (strcasecmp(n, "Reply-To") == 0) {
            MailAddressParse(&entity->replyTo, value);
        } else if (strcasecmp(n, "User-Agent") == 0) {
            entity->userAgent = StdStrTrim(value);
        } else if (strcasecmp(n, "Message-ID") == 0) {
            entity->messageId = StdStrTrim(value);
        } else if (strcasecmp(n, "Date") == 0) {
            entity->date = StdStrTrim(value);
        }
    }
    // A header without a value ("Content-Type:") still names no type.
    if (!hasType || entity->contentType.empty())
        return 0;

    if (StrHasPrefixNoCase(entity->contentType, "multipart/")) {
        if (boundary.empty())
            return 0;
        // For boundary xyz a part starts after "--xyz" and the parts end at "--xyz--"; lines must
        // equal these exactly, so trailing blanks make a line plain text.
        const std::string open = "--" + boundary, close = open + "--";
        size_t prev = 0;
        bool seen = false;
        for (size_t k = bodyFirst; k < end; ++k) {
            const std::string& l = lines[k];
            // A quick filter before the string compares; open has at least three bytes since the
            // boundary is not empty, so l[1] exists.
            if (l.size() < open.size() || l[0] != '-' || l[1] != '-')
                continue;
            bool isClose = l == close;
            if (!isClose && l != open)
                continue;
            // A part spans the lines strictly between two delimiter lines; lines before the first
            // delimiter are never parsed, and two adjacent delimiters give no child.
            if (seen && k - prev > 1) {
                MimeEntity child;
                // A child that fails for its own reasons is left out while its siblings are still
                // parsed; only a passed limit ends the whole parse.
                if (MimeParseEntity(ctx, &child, prev + 1, k, depth + 1))
                    entity->children.push_back(std::move(child));
                if (ctx.overLimit)
                    return 0;
            }
            seen = true;
            prev = k;
            // Lines after the closing delimiter are ignored; lines after the last opening
            // delimiter become a child only when a closing delimiter follows them.
            if (isClose)
                break;
        }
        // A multipart with no parts still counts as parsed; its body stays empty.
        return 1;
    }

    if (encoding == "base64")
        AppendBase64(entity->body, lines, bodyFirst, end);
    else if (encoding == "quoted-printable")
        AppendQuotedPrintable(entity->body, lines, bodyFirst, end);
    else
        for (size_t k = bodyFirst; k < end; ++k) {
            // Any other encoding, such as 7bit, 8bit or an unknown name, copies the lines as they
            // are, each ending in CR LF.
            entity->body.insert(entity->body.end(), lines[k].begin(), lines[k].end());
            entity->body.push_back('\r');
            entity->body.push_back('\n');
        }
    return 1;
}

} // namespace

int MimeParseLines(MimeEntity* entity, const std::vector<std::string>& lines)
{
    if (!entity)
        return 0;
    ParseContext ctx;
    ctx.lines = &lines;
    int r = MimeParseEntity(ctx, entity, 0, lines.size(), 0);
    // 1 only when the root parsed and no limit was passed at any depth; on 0 the entity may
    // already hold some headers.
    return r && !ctx.overLimit ? 1 : 0;
}

int MimeParseText(MimeEntity* entity, const std::string& text)
{
    // Any line end (CR, LF or CR LF) is accepted.
    return MimeParseLines(entity, MimeSplitLines(text));
}

void MimeFindParts(const MimeEntity* entity, std::vector<const MimeEntity*>* result,
                   const std::string& type, int depth)
{
    if (!entity || !result)
        return;
    // Compared exactly, so type must be lower case like contentType.
    if (entity->contentType == type)
        result->push_back(entity);
    // depth 0 checks only the root, depth 1 adds its direct children, and a negative depth acts as
    // 0.
    if (depth <= 0)
        return;
    for (const MimeEntity& c : entity->children)
        MimeFindParts(&c, result, type, depth - 1);
}
