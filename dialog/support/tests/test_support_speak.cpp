// Speaking helpers, names and the small conversions of column values and texts.
#include "supportfixture.h"

using supporttest::SupportTest;
using Texts = std::vector<std::string>;

namespace {

// A spoken prompt returns 1, and a nonzero pause appears among the recorded Say texts as "@" plus
// the milliseconds. A missing label, empty prompt text, or an empty or null label returns 0 and
// says nothing.
TEST_F(SupportTest, PromptLabelsAreSpokenWithTheirPause)
{
    fs_.RecordSay();
    Exec("INSERT INTO prompts (label, text) VALUES ('p_test_empty', '')");
    EXPECT_EQ(PlayPromptLabel(Rec(), "p_bye", 500), 1);
    EXPECT_EQ(PlayPromptLabel(Rec(), "p_bye", 0), 1);
    // 500 ms gives the text followed by "@500", while a pause of 0 adds no entry.
    EXPECT_EQ(fs_.Said(), (Texts{"Auf Wiederhören.", "@500", "Auf Wiederhören."}));

    fs_.ClearSaid();
    EXPECT_EQ(PlayPromptLabel(Rec(), "p_no_such_prompt", 500), 0);
    EXPECT_EQ(PlayPromptLabel(Rec(), "p_test_empty", 500), 0);
    // The count is taken after the two database lookups, so only the empty and null labels are
    // checked for not querying.
    int queries = fs_.Calls(fakeserver::SlotDbQuery);
    EXPECT_EQ(PlayPromptLabel(Rec(), "", 500), 0);
    EXPECT_EQ(PlayPromptLabel(Rec(), nullptr, 500), 0);
    EXPECT_EQ(fs_.Calls(fakeserver::SlotDbQuery), queries);  // no query for an empty label
    EXPECT_TRUE(fs_.Said().empty());
    std::string log = NewLog();
    EXPECT_NE(log.find("dialog error: prompt 'p_no_such_prompt' missing in database"), std::string::npos) << log;
    EXPECT_NE(log.find("dialog warning: prompt 'p_test_empty': text field is empty"), std::string::npos) << log;

    // A Say that fails: no pause after it.
    fs_.RecordSay(0);
    // When Say fails, PlayPromptLabel returns 0 and skips the pause.
    EXPECT_EQ(PlayPromptLabel(Rec(), "p_bye", 500), 0);
    EXPECT_EQ(fs_.Said(), (Texts{"Auf Wiederhören."}));

    // The fake's queries now return -1, so even a known label fails.
    fs_.DatabaseDown();
    EXPECT_EQ(PlayPromptLabel(Rec(), "p_bye", 500), 0);
}

TEST_F(SupportTest, GreetingByTimeOfDay)
{
    fs_.RecordSay();
    // The bounds 18000, 32400, 64800 and 75600 are 5, 9, 18 and 21 hours in seconds. Each band is
    // tested at both of its ends.
    struct Case {
        int seconds;
        const char* label;
    } cases[] = {{0, nullptr},          {17999, nullptr},   {18000, "p_hello_morning"}, {32399, "p_hello_morning"},
                 {32400, "p_hello"},    {64799, "p_hello"}, {64800, "p_hello_evening"}, {75599, "p_hello_evening"},
                 {75600, "p_hello_neutral"}, {86399, "p_hello_neutral"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        fs_.ClearSaid();
        int r = PlayGreetingByTime(Rec(), c.seconds);
        if (!c.label) {
            // Below 18000 the result is the input itself, e.g. 17999 returns 17999, not 0.
            EXPECT_EQ(r, c.seconds);
            EXPECT_TRUE(fs_.Said().empty());
            continue;
        }
        // The expected text is read from the prompts table, so the test follows whatever the
        // database holds.
        std::string text = Sql(std::string("SELECT text FROM prompts WHERE label = '") + c.label + "'");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(r, 1);
        EXPECT_EQ(fs_.Said(), Texts{text});
    }
}

TEST_F(SupportTest, DigitsAndSoundsLike)
{
    fs_.RecordSay();
    SayDigits(Rec(), "+49 (30) 1");
    // Only the five digits of "+49 (30) 1" are spoken, each followed by a 400 ms pause (the last
    // one too), giving 10 entries.
    EXPECT_EQ(fs_.Said(), (Texts{"4", "@400", "9", "@400", "3", "@400", "0", "@400", "1", "@400"}));

    Exec("INSERT INTO soundslike (token, trans, rank) VALUES ('Meier', 'Maier', 2), ('Meier', 'Majer', 1), "
         "('Xaver', '', 1)");
    char word[16] = "meier";
    // The lowercase word still finds the "Meier" rows, and the buffer is overwritten with the row
    // of rank 1.
    EXPECT_EQ(LookupSoundsLike(Rec(), word, sizeof word), 1);
    EXPECT_STREQ(word, "Majer");  // the lowest rank
    char none[16] = "Xaver";
    // An empty replacement counts as none: 0 is returned and the word is kept.
    EXPECT_EQ(LookupSoundsLike(Rec(), none, sizeof none), 0);
    EXPECT_STREQ(none, "Xaver");

    fs_.ClearSaid();
    SaySoundsLike(Rec(), "Meier", 300);
    SaySoundsLike(Rec(), "Xaver", 0);
    EXPECT_EQ(fs_.Said(), (Texts{"Majer", "@300", "Xaver"}));

    // A replacement that cannot be said: the word itself.
    fs_.ClearSaid();
    // Say now fails only for "Majer", so SaySoundsLike falls back to speaking "Meier" and still
    // returns 1.
    fs_.h.Say = [this](DialogRecord*, const char* text) { return std::string(text) == "Majer" ? 0 : 1; };
    EXPECT_EQ(SaySoundsLike(Rec(), "Meier", 0), 1);
    // 15 = 10 calls from SayDigits + 3 from the two SaySoundsLike calls above + 2 here (the failed
    // "Majer" and then "Meier").
    EXPECT_EQ(fs_.Calls(fakeserver::SlotSay), 15);
}

TEST_F(SupportTest, ContactNamesForDisplayAndSpeech)
{
    ContactRecord c{};
    snprintf(c.title1, sizeof c.title1, "Dr.");
    snprintf(c.firstname1, sizeof c.firstname1, "Eva");
    snprintf(c.lastname1, sizeof c.lastname1, "Kurz");
    snprintf(c.lastname2, sizeof c.lastname2, "Lang");
    // The last names are joined by a hyphen for "Frau" and "HERR", which shows the gender check
    // ignores case, and by a space for "Firma".
    struct Case {
        const char* gender;
        const char* want;
    } cases[] = {{"Frau", "Dr. Eva Kurz-Lang"}, {"HERR", "Dr. Eva Kurz-Lang"}, {"Firma", "Dr. Eva Kurz Lang"}};
    char buf[64];
    for (const Case& k : cases) {
        snprintf(c.gender, sizeof c.gender, "%s", k.gender);
        EXPECT_STREQ(FormatContactName(Rec(), &c, buf, sizeof buf), k.want);
    }
    ContactRecord only{};
    snprintf(only.lastname1, sizeof only.lastname1, "Kurz");
    EXPECT_STREQ(FormatContactName(Rec(), &only, buf, sizeof buf), "Kurz");
    EXPECT_EQ(FormatContactName(Rec(), nullptr, buf, sizeof buf), nullptr);
    char small[8];
    snprintf(c.gender, sizeof c.gender, "Frau");
    // With 8 bytes the result holds 7 characters plus the terminator.
    EXPECT_STREQ(FormatContactName(Rec(), &c, small, sizeof small), "Dr. Eva");

    // The full form adds the second first name, the department after a comma, and a 100 ms pause.
    // The short form puts "Frau", "Herrn" or, with no gender, the first name before the last
    // names, with a 200 ms pause. Both forms speak "Kurz" through its sounds-like replacement.
    fs_.RecordSay();
    Exec("INSERT INTO soundslike (token, trans, rank) VALUES ('Kurz', 'Kurtz', 1)");
    snprintf(c.firstname2, sizeof c.firstname2, "Maria");
    snprintf(c.department, sizeof c.department, "Einkauf");
    SayContactName(Rec(), &c);
    SayContactNameShort(Rec(), &c);  // gender Frau speaks as "Frau"
    snprintf(c.gender, sizeof c.gender, "herr");
    c.title1[0] = 0;
    SayContactNameShort(Rec(), &c);
    c.gender[0] = 0;
    SayContactNameShort(Rec(), &c);
    EXPECT_EQ(fs_.Said(), (Texts{"Dr. Eva Maria Kurtz Lang , Einkauf ", "@100", "Frau Dr. Kurtz Lang ", "@200",
                                 "Herrn Kurtz Lang ", "@200", "Eva Kurtz Lang ", "@200"}));
}

// Contacts are spoken sorted by last name, the one added with "no" is left out, and each gets two
// texts with the pause lengths of the full and short names above.
TEST_F(SupportTest, ContactPromptsAreGeneratedInNameOrder)
{
    AddContact("u1", "c1", "Max", "Zander", "0301", "");
    AddContact("u1", "c2", "Eva", "Adam", "0302", "");
    AddContact("u1", "c3", "Old", "Berg", "0303", "", "no");
    fs_.RecordSay();
    GenerateContactPrompts(Rec());
    EXPECT_EQ(fs_.Said(), (Texts{"Eva Adam ", "@100", "Eva Adam ", "@200", "Max Zander ", "@100", "Max Zander ", "@200"}));
    EXPECT_NE(NewLog().find("generated all prompts in "), std::string::npos);
}

TEST_F(SupportTest, ColumnValueConversions)
{
    // A 4-byte field holds at most 3 characters: "abcd" is refused with 0, the field keeps its old
    // value, and the log names the limit. A null value empties the field.
    char field[4] = "old";
    EXPECT_EQ(CopyDbField(field, sizeof field, "abc"), 1);
    EXPECT_STREQ(field, "abc");
    EXPECT_EQ(CopyDbField(field, sizeof field, "abcd"), 0);
    EXPECT_STREQ(field, "abc");  // left as it was
    EXPECT_NE(NewLog().find("error: DB field too long (> 3)"), std::string::npos);
    EXPECT_EQ(CopyDbField(field, sizeof field, nullptr), 1);
    EXPECT_STREQ(field, "");

    // IsYes accepts only "yes" in any case. ParseYesNoNumber maps yes to 1 and reads digits. The
    // extension class is 1 or 2 without regard to case. A mail address with two "@" or without a
    // dot after it fails, as do "s-1-5" as a SID and null or empty input everywhere.
    struct Case {
        const char* v;
        int yes, number, cls, mail, sid;
    } cases[] = {
        {nullptr, 0, 0, 0, 0, 0},     {"", 0, 0, 0, 0, 0},         {"yes", 1, 1, 0, 0, 0},
        {"YES", 1, 1, 0, 0, 0},       {"true", 0, 0, 0, 0, 0},     {"no", 0, 0, 0, 0, 0},
        {"NO", 0, 0, 0, 0, 0},        {"7", 0, 7, 0, 0, 0},        {"WAV", 0, 0, 1, 0, 0},
        {"pcm", 0, 0, 1, 0, 0},       {"mp3", 0, 0, 1, 0, 0},      {"Tif", 0, 0, 2, 0, 0},
        {"pdf", 0, 0, 2, 0, 0},       {"del", 0, 0, 0, 0, 0},      {"a@b.de", 0, 0, 0, 1, 0},
        {"a@b@c.de", 0, 0, 0, 0, 0},  {"a@bde", 0, 0, 0, 0, 0},    {"S-1-5-21", 0, 0, 0, 0, 1},
        {"s-1-5", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v ? c.v : "(null)");
        EXPECT_EQ(IsYes(c.v), c.yes);
        EXPECT_EQ(ParseYesNoNumber(c.v), c.number);
        EXPECT_EQ(ClassifyRecordExt(c.v), c.cls);
        EXPECT_EQ(IsMailAddress(c.v), c.mail);
        EXPECT_EQ(IsSid(c.v), c.sid);
    }
}

// Numeric entities outside 1..255 and unknown or wrongly cased names are dropped. br and p tags
// become newlines, other tags vanish, a lone "<" or "&" stays, and runs of blanks collapse with
// leading blanks removed. Tabs and newlines are kept, and a final entity without ";" is still
// decoded.
TEST(SupportHtmlToText, EntitiesTagsAndBlanks)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&uuml;&Auml;", "\xfc\xc4"},
        {"&#65;&#0;&#256;B", "AB"},
        {"a&nbsp;b", "a\xa0" "b"},
        {"&euro; &yuml; &raquo;", "\x80 \x9f \xbb"},
        {"&laquo;x", "x"},  // no row for laquo
        {"&foo;bar", "bar"},
        {"&AUML;x", "x"},  // names compare exactly
        {"one<br>two<P>three</p>four", "one\ntwo\nthreefour"},
        {"<br/>x<b class=\"y\">bold</b>", "xbold"},
        {"x < y", "x < y"},
        {"a  b   c", "a b c"},
        {"  lead", "lead"},
        {"tab\t\tkept\n\nlines", "tab\t\tkept\n\nlines"},
        {"Tom &amp; Jerry &lt;3&gt;", "Tom & Jerry <3>"},
        {"&quot;q&quot", "\"q\""},
        {"a & b", "a & b"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        // HtmlToText gets a writable copy. The check below holds it to never grow past the input's
        // length.
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back(0);
        EXPECT_EQ(std::string(HtmlToText(buf.data())), c.out) << c.in;
        EXPECT_LE(strlen(buf.data()), s.size());
    }
}

}  // namespace
