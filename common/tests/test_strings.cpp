/*
 * Table-driven checks of the string helpers: bounded copy and append, prefix, trim and search
 * helpers, UTF-8, wide and code-page conversion, wildcard matching and number rewriting,
 * tokenizing, the growable StringList, the hashed StringSet, UUID texts and the ByteBuffer growth
 * rule. Copy and append return the length they tried to produce, so a result of the buffer size or
 * more means the text was cut. Many helpers work in place, so rows are first copied from their
 * literals into local buffers with StrCopy.
 */
#include "strutil.h"

#include "crc32.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

// ------------------------------------------------------------ bounded copy and append

TEST(StringsCopyCat, BoundsAndReturnedLengths)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // Size 0 leaves the buffer untouched, yet the source length 5 still comes back, telling the
    // caller how much room was needed.
    EXPECT_EQ(StrCopy(buf, "hello", 0), 5u);
    EXPECT_EQ(buf[0], 'x');  // size 0: nothing written
    EXPECT_EQ(StrCopy(buf, "hello", 1), 5u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'x');  // size 1: only the NUL
    EXPECT_EQ(StrCopy(buf, "hello", 6), 5u);
    EXPECT_STREQ(buf, "hello");
    // 11 is at least 8, so the text was cut: 7 characters plus the NUL fill the 8 bytes.
    EXPECT_EQ(StrCopy(buf, "hello world", sizeof(buf)), 11u);
    EXPECT_STREQ(buf, "hello w");
    // A null source counts as empty: only the NUL is written and 0 returned.
    EXPECT_EQ(StrCopy(buf, nullptr, sizeof(buf)), 0u);
    EXPECT_STREQ(buf, "");

    StrCopy(buf, "abc", sizeof(buf));
    // 3 present plus 5 added gives 8; only 4 of the 5 fit before the NUL.
    EXPECT_EQ(StrCat(buf, "defgh", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcdefg");
    // The buffer is already full, so nothing is added and 7 + 1 = 8 comes back.
    EXPECT_EQ(StrCat(buf, "z", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcdefg");

    // No NUL inside the given size: nothing is written, size + source length comes back.
    char raw[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(StrCat(raw, "xy", sizeof(raw)), 6u);
    EXPECT_EQ(memcmp(raw, "abcd", 4), 0);

    char app[6] = "ab";
    // StrAppend returns the destination rather than a length; "ab" plus "cdefg" is cut to 5
    // characters for 6 bytes.
    EXPECT_EQ(StrAppend(app, sizeof(app), "cdefg"), app);
    EXPECT_STREQ(app, "abcde");
}

TEST(StringsCopyCat, WideCopyAndAppendCountCharacters)
{
    char16_t w[4];
    // Lengths and sizes count char16_t units, not bytes: 5 source units, 3 of them plus the NUL
    // fit in 4.
    EXPECT_EQ(WStrCopy(w, u"März!", 4), 5u);
    EXPECT_EQ(std::u16string(w), u"Mär");
    char16_t w2[8] = u"ab";
    // 2 + 6 = 8 units; 7 of them fit with the NUL in 8.
    EXPECT_EQ(WStrCat(w2, u"cdefgh", 8), 8u);
    EXPECT_EQ(std::u16string(w2), u"abcdefg");
}

TEST(StringsHelpers, AppendCharDupAndFind)
{
    char buf[4] = "ab";
    StrAppendCharN(buf, sizeof(buf), 'c');
    EXPECT_STREQ(buf, "abc");
    // "abc" with its NUL already fills 4 bytes; 'd' would need a fifth.
    StrAppendCharN(buf, sizeof(buf), 'd');  // full
    EXPECT_STREQ(buf, "abc");
    char one[1] = {0};
    // A 1-byte buffer only holds the NUL, so nothing is added.
    StrAppendCharN(one, 1, 'x');
    EXPECT_EQ(one[0], 0);
    char big[8] = "ab";
    EXPECT_STREQ(StrAppendChar(big, '!'), "ab!");

    // At most n characters are copied and terminated; a shorter source stops at its own NUL, as
    // the next call shows. The copy is released with free.
    char* d = StrDupN("abcdef", 3);
    EXPECT_STREQ(d, "abc");
    free(d);
    d = StrDupN("ab", 10);
    EXPECT_STREQ(d, "ab");
    free(d);

    EXPECT_EQ(StrLastChar("abc"), 'c');
    EXPECT_EQ(StrLastChar(""), 0);
    EXPECT_EQ(StrLastChar(nullptr), 0);
    const char* s = "a/b/c";
    EXPECT_EQ(StrFindChar(s, '/'), s + 1);
    // s + 3 is the second '/', the last one.
    EXPECT_EQ(StrFindLastChar(s, '/'), s + 3);
    EXPECT_EQ(StrFindChar(s, 'x'), nullptr);
    EXPECT_EQ(StrFindChar(nullptr, 'a'), nullptr);
}

TEST(StringsHelpers, PrefixAndSuffixTests)
{
    struct {
        const char* text;
        const char* affix;
        int starts, startsNoCase, ends, endsNoCase;
    } rows[] = {
        {"Hello.TXT", "Hello", 1, 1, 0, 0},
        {"Hello.TXT", "hello", 0, 1, 0, 0},
        {"Hello.TXT", ".txt", 0, 0, 0, 1},
        {"Hello.TXT", ".TXT", 0, 0, 1, 1},
        {"Hello.TXT", "", 0, 0, 1, 1},      // empty prefix never, empty suffix always
        {"ab", "abc", 0, 0, 0, 0},
        {"", "", 0, 0, 1, 1},
        {nullptr, "a", 0, 0, 0, 0},
        {"a", nullptr, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        // Failures are labelled by row; null pointers are printed as "(null)" because std::string
        // cannot be built from nullptr.
        SCOPED_TRACE(std::string(r.text ? r.text : "(null)") + " / " + (r.affix ? r.affix : "(null)"));
        EXPECT_EQ(StrStartsWith(r.text, r.affix), r.starts);
        EXPECT_EQ(StrStartsWithNoCase(r.text, r.affix), r.startsNoCase);
        EXPECT_EQ(StrEndsWith(r.text, r.affix), r.ends);
        EXPECT_EQ(StrEndsWithNoCase(r.text, r.affix), r.endsNoCase);
    }
}

TEST(StringsHelpers, TrimAndCompact)
{
    struct {
        const char* in;
        const char* trimmed;
        const char* compacted;
    } rows[] = {
        {"  a  b  ", "a  b", "a b"},
        {"\t\r\n x \r\n", "x", "x"},
        {"     ", "", ""},
        {"", "", ""},
        {"a \t\t b", "a \t\t b", "a \t\t b"},  // tabs are not collapsed
        {"a   b    c", "a   b    c", "a b c"},
    };
    for (const auto& r : rows) {
        // Two copies, since both StrTrim and StrCompactSpaces change their argument.
        char a[32], b[32];
        StrCopy(a, r.in, sizeof(a));
        StrCopy(b, r.in, sizeof(b));
        EXPECT_STREQ(StrTrim(a), r.trimmed) << '"' << r.in << '"';
        // Compacting also trims the ends, tabs and line breaks included, then turns each inner run
        // of blanks into one blank.
        EXPECT_STREQ(StrCompactSpaces(b), r.compacted) << '"' << r.in << '"';
    }
}

TEST(StringsHelpers, FileNameSafeTable)
{
    char name[] = "a:b/c?.txt";
    // The name is changed in place and the same buffer returned.
    EXPECT_STREQ(FileNameSafe(name), "a;bscS.txt");

    // Each byte of from maps to the byte at the same index of to; the size check keeps that index
    // lookup aligned.
    const std::string from = " \"#$%&*+,/:<=>?@[\\]^`|\x7f";
    const std::string to = "_'-SPUSp.s;legSa_b_v'ph";
    ASSERT_EQ(from.size(), 23u);
    // Every byte from 1 to 255 is tried alone (0 would end the string): control bytes and bytes
    // from 128 become '_', listed ones map through the table, the rest stay.
    for (int c = 1; c < 256; c++) {
        char s[2] = {char(c), 0};
        FileNameSafe(s);
        char want;
        if (c < 32 || c >= 128)
            want = '_';
        else if (from.find(char(c)) != std::string::npos)
            want = to[from.find(char(c))];
        else
            want = char(c);
        EXPECT_EQ(s[0], want) << "byte " << c;
    }
}

TEST(StringsHelpers, Utf8ToLatin1)
{
    struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"Gr\xC3\xBC\xC3\x9F\x65", "Gr\xFC\xDF" "e"},     // Grüße
        {"\xC3\x84rger \xC3\xA9t\xC3\xA9", "\xC4rger \xE9t\xE9"},
        {"5 \xE2\x82\xAC", "5  "},                         // the euro sign is above 255
        {"a\xF0\x9F\x98\x80z", "a z"},                    // four-byte sequence
        {"a\xE0\xA4\xB9", "a "},                          // three-byte sequence
        {"\x80x", "\x80x"},                               // stray continuation byte
        {"\xF8\x80\x80\x80\x80y", "\xF8\x80\x80\x80\x80y"},
        {"ab\xC3", "ab"},                                 // cut off by the end
        {"ab\xE2\x82", "ab"},
        {"\xC3(x", "\xC3(x"},                             // no continuation follows
        {"plain", "plain"},
    };
    // In place: two-byte sequences for values up to 255 become that byte, longer valid sequences
    // become one blank, bytes that start no complete sequence stay, and a sequence cut off by the
    // end of the text is dropped.
    for (const auto& r : rows) {
        char buf[32];
        StrCopy(buf, r.in, sizeof(buf));
        EXPECT_STREQ(Utf8ToLatin1(buf), r.out) << r.in;
    }
}

TEST(StringsHelpers, StrToWideDecodesAndCutsWholeCharacters)
{
    char16_t w[16];
    EXPECT_EQ(std::u16string(StrToWide(w, sizeof(w), "März")), u"März");
    // The size is in bytes: 8 bytes are 4 units, 3 characters plus the NUL.
    EXPECT_EQ(std::u16string(StrToWide(w, 8, "abcdef")), u"abc");  // 8 bytes = 4 characters with NUL
    EXPECT_EQ(std::u16string(StrToWide(w, sizeof(w), nullptr)), u"");
    // A byte that starts no valid UTF-8 sequence becomes the code point of the same value.
    EXPECT_EQ(std::u16string(StrToWide(w, sizeof(w), "\xFC" "ber")), u"über");  // an 8-bit byte on its own
    // A four-byte sequence becomes two units, a surrogate pair.
    EXPECT_EQ(std::u16string(StrToWide(w, sizeof(w), "a\xF0\x9F\x98\x80")), u"a\U0001F600");
    // Room for 'a' and one unit only: the surrogate pair is not split.
    EXPECT_EQ(std::u16string(StrToWide(w, 6, "a\xF0\x9F\x98\x80")), u"a");
}

TEST(StringsHelpers, PathReplaceExtension)
{
    struct {
        const char* path;
        const char* ext;
        size_t size;
        const char* want;
    } rows[] = {
        {"fax/page.sff", "tif", 64, "fax/page.tif"},
        {"fax/page.sff", ".pdf", 64, "fax/page.pdf"},
        {"fax/page", "png", 64, "fax/page.png"},
        {"in.box/page", "png", 64, "in.png"},  // the last '.' may be a folder's
        {"a.b.c", "", 64, "a.b"},
        {"page.sff", "tiff", 9, "page.tif"},   // cut to the buffer
    };
    for (const auto& r : rows) {
        char buf[64];
        StrCopy(buf, r.path, sizeof(buf));
        EXPECT_STREQ(PathReplaceExtension(buf, r.size, r.ext), r.want) << r.path;
    }
}

TEST(StringsMem, FindXorDup)
{
    const char block[] = {'x', 0, 'a', 'b', 'c', '-', '-', 'b', 'o', 'u', 'n', 'd'};
    const size_t n = sizeof(block);
    // The search runs over n bytes and does not stop at NUL bytes.
    EXPECT_EQ(MemFindStr(block, "abc", n), block + 2);  // past an embedded NUL
    EXPECT_EQ(MemFindStr(block, "bound", n), block + 7);  // ends at the last byte
    // One byte shorter, "bound" would need the block's last byte, so no match.
    EXPECT_EQ(MemFindStr(block, "bound", n - 1), nullptr);
    EXPECT_EQ(MemFindStr(block, "boundx", n), nullptr);
    const char same[] = "--bd";
    EXPECT_EQ(MemFindStr(same, "--bd", 4), same);  // block exactly as long as the text
    // An empty text finds nothing rather than the block's start.
    EXPECT_EQ(MemFindStr(block, "", n), nullptr);
    EXPECT_EQ(MemFindStr(nullptr, "a", 4), nullptr);
    EXPECT_EQ(MemFindStr(block, "bb", n), nullptr);

    unsigned char a[4] = {0x0F, 0xF0, 0xAA, 0x55}, b[4] = {0xFF, 0xFF, 0xAA, 0x00};
    // Byte by byte: 0x0F^0xFF = 0xF0, 0xF0^0xFF = 0x0F, 0xAA^0xAA = 0, 0x55^0 = 0x55.
    MemXor(a, b, 4);
    EXPECT_EQ(memcmp(a, "\xF0\x0F\x00\x55", 4), 0);
    // A null second operand leaves a as it was.
    MemXor(a, nullptr, 4);
    EXPECT_EQ(memcmp(a, "\xF0\x0F\x00\x55", 4), 0);
    void* d = MemDup(block, n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(memcmp(d, block, n), 0);
    free(d);
}

// ------------------------------------------------------------ code pages

TEST(StringsCodePage, ConvertsBetweenUtf8AndEightBitPages)
{
    char buf[32];
    // The result counts the bytes written including the NUL: 5 characters plus NUL gives 6.
    EXPECT_EQ(CodePageConvert(CODEPAGE_LATIN1, buf, sizeof(buf), CODEPAGE_UTF8, "Gr\xC3\xBC\xC3\x9F" "e"), 6);
    EXPECT_STREQ(buf, "Gr\xFC\xDF" "e");
    EXPECT_EQ(CodePageConvert(CODEPAGE_UTF8, buf, sizeof(buf), CODEPAGE_LATIN1, "M\xE4rz"), 6);
    EXPECT_STREQ(buf, "M\xC3\xA4rz");
    // 0x80 is the euro sign in the Windows page; Latin-1 has no euro: '?'.
    CodePageConvert(CODEPAGE_UTF8, buf, sizeof(buf), CODEPAGE_WINLATIN1, "\x80 5");
    EXPECT_STREQ(buf, "\xE2\x82\xAC 5");
    CodePageConvert(CODEPAGE_LATIN1, buf, sizeof(buf), CODEPAGE_UTF8, "\xE2\x82\xAC 5");
    EXPECT_STREQ(buf, "? 5");
    // A byte that is not valid UTF-8 also becomes '?'.
    CodePageConvert(CODEPAGE_LATIN1, buf, sizeof(buf), CODEPAGE_UTF8, "a\xFF" "b");  // broken UTF-8 input
    EXPECT_STREQ(buf, "a?b");
    // A null source writes only the NUL, so 1 comes back.
    EXPECT_EQ(CodePageConvert(CODEPAGE_UTF8, buf, sizeof(buf), CODEPAGE_SYSTEM, nullptr), 1);
    EXPECT_STREQ(buf, "");
}

TEST(StringsCodePage, CutsAtCharacterBoundaryAndRefusesUnknownPages)
{
    char buf[4];
    // "aää" needs 5 bytes in UTF-8; only "aä" (3 bytes) fits, the second 'ä' is not split.
    EXPECT_EQ(CodePageConvert(CODEPAGE_UTF8, buf, sizeof(buf), CODEPAGE_LATIN1, "a\xE4\xE4"), 4);
    EXPECT_STREQ(buf, "a\xC3\xA4");
    // With 3 bytes, 'a' and the NUL use 2 and the 2-byte 'ä' no longer fits.
    EXPECT_EQ(CodePageConvert(CODEPAGE_UTF8, buf, 3, CODEPAGE_LATIN1, "a\xE4\xE4"), 2);
    EXPECT_STREQ(buf, "a");
    // An unknown page gives 0 but still leaves an empty string.
    EXPECT_EQ(CodePageConvert(12345, buf, sizeof(buf), CODEPAGE_UTF8, "x"), 0);
    EXPECT_STREQ(buf, "");
    // Size 0 writes nothing and returns 0.
    EXPECT_EQ(CodePageConvert(CODEPAGE_UTF8, buf, 0, CODEPAGE_UTF8, "x"), 0);
}

// ------------------------------------------------------------ wildcards

TEST(StringsWildcard, MatchTable)
{
    struct {
        const char* text;
        const char* pattern;
        int want;
    } rows[] = {
        {"123", "1*", 1},
        {"123", "*23", 1},
        {"123", "123", 1},
        {"123", "1*3", 0},     // a star inside is an ordinary character
        {"1*3", "1*3", 1},
        {"123", "*", 1},
        {"1", "1*", 1},
        {"1", "*1", 1},
        {"123", "12", 0},      // exact without a star: no prefix match
        {"123", "23", 0},
        {"1234", "*23", 0},    // must end with the rest
        {"0123", "12*", 0},    // must begin with the head
        {"12", "123*", 0},
        {"23", "*123", 0},
        {"0049301234", "0049*", 1},
        {"ABC", "a*", 1},      // without case
        {"xAbC", "*abc", 1},
        {"abc", "ABC", 1},
        {"x1*", "*1*", 1},     // star at both ends: ends with "1*"
        {"x12", "*1*", 0},
        {"", "*", 0},
        {"", "", 0},
        {"123", "", 0},
        {nullptr, "*", 0},
        {"123", nullptr, 0},
    };
    // A pattern matches exactly, with a leading star as a suffix, or with a trailing star as a
    // prefix, always without case; any other star is literal, and empty or null text or pattern
    // never match.
    for (const auto& r : rows)
        EXPECT_EQ(WildcardMatch(r.text, r.pattern), r.want)
            << (r.text ? r.text : "(null)") << " ~ " << (r.pattern ? r.pattern : "(null)");
}

TEST(StringsWildcard, RewriteTable)
{
    struct {
        const char* number;
        const char* pattern;
        const char* target;
        size_t size;
        int result;
        const char* want;
    } rows[] = {
        {"123", "1*", "90*", 32, 1, "9023"},
        {"123", "1*", "5", 32, 1, "5"},
        {"123", "1*", "", 32, 1, ""},
        {"123", "1*", nullptr, 32, 1, ""},
        {"123", "*3", "0*", 32, 1, "012"},        // leading part kept
        {"123", "*", "00*", 32, 1, "00123"},
        {"123", "123", "x*y", 32, 1, "xy"},       // no star: nothing kept
        {"123", "1*", "*-*", 32, 1, "23-23"},
        {"123", "1*", "1", 32, 1, "1"},
        {"030123456", "030*", "+4930*", 32, 1, "+4930123456"},
        {"123", "2*", "9*", 32, 0, "123"},        // no match: unchanged
        {"123", "1*3", "9", 32, 0, "123"},
        {"123", "1*", "90*", 4, 1, "902"},        // bounded by size
        {"abc", "A*", "x*", 32, 1, "xbc"},
    };
    for (const auto& r : rows) {
        char buf[32];
        StrCopy(buf, r.number, sizeof(buf));
        SCOPED_TRACE(std::string(r.number) + " " + r.pattern + " -> " + (r.target ? r.target : "(null)"));
        // On a match the buffer is replaced by the target, each '*' in it standing for what the
        // pattern's star covered, and 1 comes back; for example "*3" on "123" covers "12", so "0*"
        // gives "012". Without a match 0 comes back and the buffer is unchanged.
        EXPECT_EQ(WildcardRewrite(buf, r.size, r.pattern, r.target), r.result);
        EXPECT_STREQ(buf, r.want);
    }
}

// ------------------------------------------------------------ SplitString

static std::vector<std::string> Tokens(const char* text, const char* seps)
{
    StringList list;
    std::vector<std::string> out;
    // Besides collecting the tokens, the helper checks that the returned count matches the list
    // and that the list owns its texts.
    int n = SplitString(&list, text, seps);
    for (int i = 0; i < StringListCount(&list); i++)
        out.push_back(StringListGet(&list, i));
    EXPECT_EQ(n, static_cast<int>(out.size()));
    EXPECT_EQ(list.mode, static_cast<uint32_t>(STRMODE_OWN));
    // The texts were copied into std::string first, because freeing an owned list releases them.
    StringListFree(&list);
    return out;
}

TEST(StringsSplit, TokenTable)
{
    using V = std::vector<std::string>;
    struct {
        const char* text;
        const char* seps;
        V want;
    } rows[] = {
        {"a b \"c d\" 'e'", " \t", V{"a", "b", "c d", "e"}},
        {",,x,,", ",", V{"x"}},
        {"a\tb  c", " \t", V{"a", "b", "c"}},
        {"\"ab\"cd e", " ", V{"ab", "cd", "e"}},       // after the closing quote a new token starts
        {"\"open end", " ", V{"open end"}},              // unclosed quote runs to the end
        {"'it''s'", " ", V{"it", "s"}},
        {"x\"y z", " ", V{"x\"y", "z"}},                 // a quote inside a token is ordinary
        {"a b", nullptr, V{"a b"}},
        {"\"a b\" c", "", V{"a b", " c"}},
        {"", " ", V{}},
        {nullptr, " ", V{}},
        {"   ", " ", V{}},
    };
    // Runs of separators split and yield no empty tokens; a quote at a token's start groups up to
    // the matching quote, after which a new token begins. With null or empty separators only
    // quotes split, so "\"a b\" c" gives "a b" and " c".
    for (const auto& r : rows)
        EXPECT_EQ(Tokens(r.text, r.seps), r.want) << (r.text ? r.text : "(null)");
}

// ------------------------------------------------------------ StringList

TEST(StringsList, OwnedDuplicatesAndCase)
{
    StringList list;
    // With STRF_UNIQUE an add of a text already present returns 0 and keeps the list as it was.
    StringListInit(&list, STRMODE_OWN, STRF_UNIQUE);
    char text[8] = "Anna";
    EXPECT_EQ(StringListAdd(&list, text), 1);
    text[0] = 'X';  // the list keeps its own copy
    EXPECT_STREQ(StringListGet(&list, 0), "Anna");
    EXPECT_EQ(StringListAdd(&list, "Anna"), 0);
    EXPECT_EQ(StringListAdd(&list, "anna"), 1);  // case counts without bit 1
    EXPECT_EQ(StringListCount(&list), 2);
    StringListFree(&list);
    // Freeing removes the entries but keeps mode and flags.
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.mode, static_cast<uint32_t>(STRMODE_OWN));
    EXPECT_EQ(list.flags, static_cast<uint32_t>(STRF_UNIQUE));

    StringListInit(&list, STRMODE_OWN, STRF_UNIQUE | STRF_NOCASE);
    EXPECT_EQ(StringListAdd(&list, "Anna"), 1);
    EXPECT_EQ(StringListAdd(&list, "ANNA"), 0);
    EXPECT_EQ(StringListContains(&list, "aNnA"), 1);
    EXPECT_EQ(StringListContains(&list, "Ann"), 0);
    // A null text is not added.
    EXPECT_EQ(StringListAdd(&list, nullptr), 0);
    StringListFree(&list);

    StringListInit(&list, STRMODE_OWN, 0);
    EXPECT_EQ(StringListAdd(&list, "a"), 1);
    EXPECT_EQ(StringListAdd(&list, "a"), 1);
    EXPECT_EQ(StringListCount(&list), 2);
    StringListFree(&list);
    EXPECT_EQ(StringListCount(nullptr), 0);
    // A null list counts as empty and refuses adds.
    EXPECT_EQ(StringListAdd(nullptr, "a"), 0);
}

TEST(StringsList, BorrowedComparesPointers)
{
    StringList list;
    // Borrowed entries keep the caller's pointer, and uniqueness compares pointers: equal text in
    // another array counts as new.
    StringListInit(&list, STRMODE_BORROW, STRF_UNIQUE);
    const char* a = "same";
    char b[] = "same";
    EXPECT_EQ(StringListAdd(&list, a), 1);
    EXPECT_EQ(StringListGet(&list, 0), a);
    EXPECT_EQ(StringListAdd(&list, a), 0);
    EXPECT_EQ(StringListContains(&list, b), 0);
    EXPECT_EQ(StringListAdd(&list, b), 1);
    StringListFree(&list);
}

TEST(StringsList, GrowthStepsAndBounds)
{
    StringList list;
    StringListInit(&list, STRMODE_OWN, 0);
    std::vector<int> caps;
    for (int i = 0; i < 20000; i++) {
        ASSERT_EQ(StringListAdd(&list, std::to_string(i).c_str()), 1);
        // Only changes of capacity are recorded, one per growth.
        if (caps.empty() || caps.back() != list.capacity)
            caps.push_back(list.capacity);
    }
    // 16, then +32, +64, ... up to steps of 8192.
    std::vector<int> want = {16, 48, 112, 240, 496, 1008, 2032, 4080, 8176, 16368, 24560};
    EXPECT_EQ(caps, want);
    EXPECT_EQ(list.growStep, 8192);
    EXPECT_STREQ(StringListGet(&list, 0), "0");
    EXPECT_STREQ(StringListGet(&list, 19999), "19999");
    // Indexes outside 0..count-1 give null.
    EXPECT_EQ(StringListGet(&list, 20000), nullptr);
    EXPECT_EQ(StringListGet(&list, -1), nullptr);
    StringListFree(&list);
    EXPECT_EQ(list.capacity, 0);
    // Freeing also resets the step to 16.
    EXPECT_EQ(list.growStep, 16);
}

// ------------------------------------------------------------ StringSet

TEST(StringsSet, HashIsOrderFreeXorOfCrcTable)
{
    // The hash XORs one table entry per byte, so byte order does not matter and an empty text
    // hashes to 0.
    EXPECT_EQ(StringSetHash("ab"), Crc32Table['a'] ^ Crc32Table['b']);
    EXPECT_EQ(StringSetHash("ab"), StringSetHash("ba"));
    EXPECT_EQ(StringSetHash(""), 0u);
    // Bytes index the table as unsigned values.
    EXPECT_EQ(StringSetHash("\xE4"), Crc32Table[0xE4]);  // bytes, not signed chars
    EXPECT_NE(StringSetHash("A"), StringSetHash("a"));
    // A second argument of 1 folds case, but only for ASCII letters.
    EXPECT_EQ(StringSetHash("ÄA", 1), StringSetHash("Äa"));  // only ASCII letters fold
}

TEST(StringsSet, MembershipTable)
{
    StringSet set;
    // Since anagrams share a hash, lookups must compare the texts themselves.
    StringSetInit(&set, STRMODE_OWN, STRF_UNIQUE);
    // "ab"/"ba" and "abc"/"cab" share a hash: the texts must still tell them apart.
    for (const char* t : {"ab", "abc", "Max"})
        EXPECT_EQ(StringSetAdd(&set, t), 1) << t;
    struct {
        const char* text;
        int has;
    } rows[] = {{"ab", 1}, {"ba", 0}, {"abc", 1}, {"cab", 0}, {"Max", 1}, {"max", 0}, {"a", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& r : rows)
        EXPECT_EQ(StringSetHas(&set, r.text), r.has) << (r.text ? r.text : "(null)");
    // "ba" is a new text, so it is added despite sharing the hash of "ab".
    EXPECT_EQ(StringSetAdd(&set, "ba"), 1);
    EXPECT_EQ(StringSetAdd(&set, "ab"), 0);
    EXPECT_EQ(StringSetHas(&set, "ba"), 1);
    EXPECT_EQ(set.count, 4);
    StringSetFree(&set);
    // Freeing also drops the hash index.
    EXPECT_EQ(set.indexSize, 0);

    StringSetInit(&set, STRMODE_OWN, STRF_UNIQUE | STRF_NOCASE);
    EXPECT_EQ(StringSetAdd(&set, "Max"), 1);
    EXPECT_EQ(StringSetAdd(&set, "MAX"), 0);
    EXPECT_EQ(StringSetHas(&set, "mAx"), 1);
    EXPECT_EQ(StringSetHas(&set, "Ma"), 0);
    StringSetFree(&set);

    // Without bit 0 duplicates are kept.
    StringSetInit(&set, STRMODE_OWN, 0);
    EXPECT_EQ(StringSetAdd(&set, "x"), 1);
    EXPECT_EQ(StringSetAdd(&set, "x"), 1);
    EXPECT_EQ(set.count, 2);
    StringSetFree(&set);
}

TEST(StringsSet, BorrowedModeUsesIdentity)
{
    StringSet set;
    StringSetInit(&set, STRMODE_BORROW, STRF_UNIQUE);
    const char* a = "name";
    char b[] = "name";
    EXPECT_EQ(StringSetAdd(&set, a), 1);
    EXPECT_EQ(StringSetHas(&set, a), 1);
    EXPECT_EQ(StringSetHas(&set, b), 0);
    EXPECT_EQ(StringSetAdd(&set, a), 0);
    EXPECT_EQ(StringSetAdd(&set, b), 1);
    // Entries keep the caller's pointers, in insertion order.
    EXPECT_EQ(set.entries[1].text, b);
    StringSetFree(&set);
}

TEST(StringsSet, IndexGrowsAtThe769thEntry)
{
    StringSet set;
    StringSetInit(&set, STRMODE_OWN, STRF_UNIQUE);
    EXPECT_EQ(set.indexSize, 0);
    std::vector<std::string> texts;
    for (int i = 0; i < 5000; i++)
        texts.push_back("user" + std::to_string(i * 7919));
    for (int i = 0; i < 5000; i++) {
        ASSERT_EQ(StringSetAdd(&set, texts[i].c_str()), 1);
        if (i == 0 || i == 767) {
            // The index appears with the first add at 1024 slots and stays there through 768
            // entries.
            EXPECT_EQ(set.indexSize, 1024);
        }
        if (i == 768) {
            // The 769th entry passes three quarters of 1024 and doubles the index; the same rule
            // gives 4096 after 1536 entries and 8192 after 3072, which 5000 entries do not
            // outgrow.
            EXPECT_EQ(set.indexSize, 2048);
        }
    }
    EXPECT_EQ(set.indexSize, 8192);
    for (int i = 0; i < 5000; i++) {
        ASSERT_EQ(StringSetHas(&set, texts[i].c_str()), 1) << texts[i];
        // Growing the index keeps entries in insertion order.
        EXPECT_EQ(set.entries[i].text, texts[i]);  // insertion order
    }
    EXPECT_EQ(StringSetHas(&set, "user1"), 0);
    EXPECT_EQ(StringSetAdd(&set, texts[4321].c_str()), 0);
    StringSetFree(&set);
}

// ------------------------------------------------------------ UUID texts

TEST(StringsUuid, TextFormAndFieldOrder)
{
    // Random version-4 form: lower-case hex, '4' opening the third group and one of 8, 9, a, b
    // opening the fourth.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    char a[40], b[40];
    EXPECT_EQ(UuidText(a, sizeof(a)), a);
    UuidText(b, sizeof(b));
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    // Two calls give different texts.
    EXPECT_STRNE(a, b);

    UuidValue u = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
    // The three number fields print as 8, 4 and 4 hex digits, then the eight bytes in groups of 2
    // and 6.
    EXPECT_STREQ(UuidFormat(a, sizeof(a), &u), "0123abcd-4567-89ef-fedc-010203040506");
    char small[9];
    // 9 bytes hold only the first 8 characters.
    EXPECT_STREQ(UuidFormat(small, sizeof(small), &u), "0123abcd");
}

// ------------------------------------------------------------ ByteBuffer

TEST(StringsByteBuffer, GrowthRuleAndContent)
{
    ByteBuffer b;
    BufInit(&b);
    EXPECT_EQ(BufAppendBytes(&b, "0123456789", 10), 1);
    EXPECT_EQ(b.used, 10u);
    // The first append allocates the bytes used plus 16384: 10 + 16384 = 16394.
    EXPECT_EQ(b.capacity, 16394u);
    // A null source and a zero length both succeed without adding bytes.
    EXPECT_EQ(BufAppendBytes(&b, nullptr, 5), 1);
    EXPECT_EQ(BufAppendBytes(&b, "x", 0), 1);
    EXPECT_EQ(b.used, 10u);

    // Grow to 8 MB in odd pieces: contents stay in order, the added quarter stays capped.
    std::vector<uint8_t> want(b.data, b.data + b.used);
    // An odd piece size makes growth fall at varying points.
    std::vector<uint8_t> piece(70001);
    for (int round = 0; b.used < 8u * 1024 * 1024; round++) {
        for (size_t i = 0; i < piece.size(); i++)
            piece[i] = uint8_t(i * 31 + round);
        uint32_t before = b.capacity, used = b.used;
        ASSERT_EQ(BufAppendBytes(&b, piece.data(), piece.size()), 1);
        want.insert(want.end(), piece.begin(), piece.end());
        if (b.capacity != before) {
            // On growth the new capacity is the old used count plus the piece plus a quarter of
            // the old used count, held between 16384 and 1048576; for example 4 MB used adds 1 MB.
            uint32_t quarter = used / 4 < 16384 ? 16384 : used / 4 > 1048576 ? 1048576 : used / 4;
            EXPECT_EQ(b.capacity, used + piece.size() + quarter);
        }
    }
    ASSERT_EQ(b.used, want.size());
    EXPECT_EQ(memcmp(b.data, want.data(), want.size()), 0);
    BufFree(&b);
    // Freeing releases the data and zeroes the counts.
    EXPECT_EQ(b.used, 0u);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.data, nullptr);
    // A null buffer is passed too; its result is not checked.
    BufAppendBytes(nullptr, "x", 1);
}
