// Small conversions of column values and texts: fixed fields, yes-flags, record
// classes, display names, mail addresses and the HTML signature as plain text.
#include "dialogsupport.h"

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log.h"
#include "strutil.h"

// The field is left as it was when the value is too long. Example: with size 8 the field holds 7
// characters, so "ABCDEFGH" (n = 8) fails, since 9 > 8, while "ABCDEFG" is copied with its NUL.
int CopyDbField(char* field, size_t size, const char* value)
{
    // A null or zero-sized field returns 0 without logging.
    if (!field || size == 0)
        return 0;
    // A null column value counts as success and leaves the empty text.
    if (!value) {
        field[0] = 0;
        return 1;
    }
    size_t n = strlen(value);
    if (n + 1 > size) {
        LogPrintf("error: DB field too long (> %d)", (int)(size - 1));
        return 0;
    }
    memcpy(field, value, n + 1);
    return 1;
}

int IsYes(const char* value)
{
    return value && strcasecmp(value, "yes") == 0;
}

// The comparisons ignore case, so "YES" gives 1. Any other text goes to atoi: "3" gives 3, and
// "abc" gives 0.
int ParseYesNoNumber(const char* value)
{
    if (!value || !*value || strcasecmp(value, "no") == 0)
        return 0;
    if (strcasecmp(value, "yes") == 0)
        return 1;
    return atoi(value);
}

// The extension is matched whole and without a dot, so ".wav" or "wave" give 0.
int ClassifyRecordExt(const char* ext)
{
    if (!ext)
        return 0;
    for (const char* e : {"wav", "pcm", "mp3"})
        if (strcasecmp(ext, e) == 0)
            return 1;
    for (const char* e : {"tif", "pdf"})
        if (strcasecmp(ext, e) == 0)
            return 2;
    return 0;
}

int IsSid(const char* text)
{
    // strncmp stops at the text's NUL, so a shorter text such as "S-1" gives 0.
    return text && strncmp(text, "S-1-", 4) == 0;
}

int IsMailAddress(const char* text)
{
    if (!text)
        return 0;
    int at = 0, dot = 0;
    for (const char* p = text; *p; p++) {
        at += *p == '@';
        dot += *p == '.';
    }
    return at == 1 && dot >= 1;
}

// Builds "title first last1" with a blank after each present part before the last name, then
// appends lastname2. Example: "Dr", "X", "Y", "Z" with gender "Frau" gives "Dr X Y-Z".
char* FormatContactName(DialogRecord* rec, const ContactRecord* contact, char* buf, size_t size)
{
    if (!contact || !buf || size == 0)
        return nullptr;
    // buf is emptied first because StrCat appends to what is already there.
    buf[0] = 0;
    if (contact->title1[0]) {
        StrCat(buf, contact->title1, size);
        StrCat(buf, " ", size);
    }
    if (contact->firstname1[0]) {
        StrCat(buf, contact->firstname1, size);
        StrCat(buf, " ", size);
    }
    if (contact->lastname1[0])
        StrCat(buf, contact->lastname1, size);
    if (contact->lastname2[0]) {
        // A double name of a person is joined by a hyphen, a firm's two words by a blank.
        bool person = strcasecmp(contact->gender, "herr") == 0 || strcasecmp(contact->gender, "frau") == 0;
        StrCat(buf, person ? "-" : " ", size);
        StrCat(buf, contact->lastname2, size);
    }
    return buf;
}

// ---- HTML to text ----------------------------------------------------------------------------

namespace {

struct HtmlEntity {
    const char* name;
    unsigned char code;  // Windows-1252
};

// Searched in this order for the first name the text begins with.
const HtmlEntity kEntities[] = {
    {"quot", 34},    {"amp", 38},     {"lt", 60},      {"gt", 62},      {"euro", 128},
    {"sbquo", 130},  {"fnof", 131},   {"bdquo", 132},  {"hellip", 133}, {"dagger", 134},
    {"Dagger", 135}, {"circ", 136},   {"permil", 137}, {"Scaron", 138}, {"lsaquo", 139},
    {"OElig", 140},  {"lsquo", 145},  {"rsquo", 146},  {"ldquo", 147},  {"rdquo", 148},
    {"bull", 149},   {"ndash", 150},  {"mdash", 151},  {"tilde", 152},  {"trade", 153},
    {"scaron", 154}, {"rsaquo", 155}, {"oelig", 156},  {"yuml", 159},   {"nbsp", 160},
    {"iexcl", 161},  {"cent", 162},   {"pound", 163},  {"curren", 164}, {"yen", 165},
    {"brvbar", 166}, {"sect", 167},   {"uml", 168},    {"copy", 169},   {"ordf", 170},
    {"not", 172},    {"shy", 173},    {"reg", 174},    {"macr", 175},   {"deg", 176},
    {"plusmn", 177}, {"sup2", 178},   {"sup3", 179},   {"acute", 180},  {"micro", 181},
    {"para", 182},   {"middot", 183}, {"cedil", 184},  {"sup1", 185},   {"ordm", 186},
    {"raquo", 187},  {"frac14", 188}, {"frac12", 189}, {"frac34", 190}, {"iquest", 191},
    {"Agrave", 192}, {"Aacute", 193}, {"Acirc", 194},  {"Atilde", 195}, {"Auml", 196},
    {"Aring", 197},  {"AElig", 198},  {"Ccedil", 199}, {"Egrave", 200}, {"Eacute", 201},
    {"Ecirc", 202},  {"Euml", 203},   {"Igrave", 204}, {"Iacute", 205}, {"Icirc", 206},
    {"Iuml", 207},   {"ETH", 208},    {"Ntilde", 209}, {"Ograve", 210}, {"Oacute", 211},
    {"Ocirc", 212},  {"Otilde", 213}, {"Ouml", 214},   {"times", 215},  {"Oslash", 216},
    {"Ugrave", 217}, {"Uacute", 218}, {"Ucirc", 219},  {"Uuml", 220},   {"Yacute", 221},
    {"THORN", 222},  {"szlig", 223},  {"agrave", 224}, {"aacute", 225}, {"acirc", 226},
    {"atilde", 227}, {"auml", 228},   {"aring", 229},  {"aelig", 230},  {"ccedil", 231},
    {"egrave", 232}, {"eacute", 233}, {"ecirc", 234},  {"euml", 235},   {"igrave", 236},
    {"iacute", 237}, {"icirc", 238},  {"iuml", 239},   {"eth", 240},    {"ntilde", 241},
    {"ograve", 242}, {"oacute", 243}, {"ocirc", 244},  {"otilde", 245}, {"ouml", 246},
    {"divide", 247}, {"oslash", 248}, {"ugrave", 249}, {"uacute", 250}, {"ucirc", 251},
    {"uuml", 252},   {"yacute", 253}, {"thorn", 254},
};
static_assert(sizeof kEntities / sizeof kEntities[0] == 123, "123 entity rows");

// Only ASCII letters start an entity or a tag. Anything else after '&' or '<' is copied as text.
bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns the position after the first end character, or the terminating NUL when there is none.
// An unterminated "&amp" therefore consumes the rest of the text and never reads past it.
const char* SkipPast(const char* p, char end)
{
    while (*p && *p != end)
        p++;
    return *p ? p + 1 : p;
}

}  // namespace

// Rewrites the text in one pass: numeric and named references become single characters, tags are
// dropped, and "<br>" and "<p>" become line breaks.
char* HtmlToText(char* text)
{
    if (!text)
        return text;
    const char* in = text;
    char* out = text;  // never ahead of in: every rule writes at most what it reads
    auto put = [&](char c) {
        // Drops leading blanks and collapses runs of blanks, so "a  b" becomes "a b". Only ' ' is
        // treated this way; tabs and line breaks are kept.
        if (c == ' ' && (out == text || out[-1] == ' '))
            return;
        *out++ = c;
    };
    while (*in) {
        // Handles decimal references only. "&#65;" gives 'A'. "&#x41;" has no digits, so nothing
        // is written and the reference is skipped up to ';'.
        if (in[0] == '&' && in[1] == '#') {
            const char* p = in + 2;
            long n = 0;
            bool digits = false;
            while (*p >= '0' && *p <= '9') {
                // Stops growing n at 100000 so a long digit run cannot overflow; it then falls
                // outside 1..255 and is dropped. 0 is excluded because a NUL would end the text.
                if (n < 100000)
                    n = n * 10 + (*p - '0');
                p++;
                digits = true;
            }
            if (digits && n >= 1 && n <= 255)
                put((char)(unsigned char)n);
            in = SkipPast(p, ';');
        } else if (in[0] == '&' && IsLetter(in[1])) {
            // An unknown name writes nothing but is still skipped up to ';'.
            const char* name = in + 1;
            for (const HtmlEntity& e : kEntities) {
                if (strncmp(name, e.name, strlen(e.name)) == 0) {
                    put((char)e.code);
                    break;
                }
            }
            in = SkipPast(name, ';');
        } else if (in[0] == '<' && IsLetter(in[1])) {
            // Only the exact forms "<br>" and "<p>" (any case) give a line break. "<br/>" or "<p
            // class=x>" are dropped silently.
            if (strncasecmp(in, "<br>", 4) == 0 || strncasecmp(in, "<p>", 3) == 0)
                put('\n');
            in = SkipPast(in + 1, '>');
        } else if (in[0] == '<' && in[1] == '/' && IsLetter(in[2])) {
            in = SkipPast(in + 2, '>');
        } else {
            // Everything else is copied, including a lone '<' as in "a < b".
            put(*in++);
        }
    }
    *out = 0;
    return text;
}
