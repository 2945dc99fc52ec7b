// The profile: INI rules, typed accessors with their write-back and error lines,
// secrets, paths, locating, concurrent writers and an independent reader.
#include "inifile.h"
#include "log.h"
#include "platform.h"
#include "proctable.h"
#include "profile.h"
#include "scrambler.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testenv::LogText;
using testenv::ReadFile;
using testenv::WriteFile;

// One data and temp folder for the whole program, set before anything logs.
struct ProcessFolders {
    // Root of the temporary tree made before any test runs; the data folder is dir + "data" and
    // the private temporary folder is dir + "tmp".
    std::string dir;
    ProcessFolders()
    {
        dir = testenv::MakeTempDir("prof");
        // This runs during static initialization, so both folders are in place before the first
        // log line. ProfileFindFile falls back to the tmp folder when it finds no profile anywhere
        // else.
        testenv::UseFolders(dir + "data", dir + "tmp");
    }
};
ProcessFolders g_folders;

// Each test gets a fresh folder, and the profile inside it becomes the current profile, so every
// Profile* call in the test acts on that file alone.
class ProfileTest : public ::testing::Test {
protected:
    std::string dir;
    std::string file;
    void SetUp() override
    {
        dir = testenv::MakeTempDir("pf");
        // If MakeTempDir returned empty, file would be the bare relative name "orva.obp" in the
        // working folder. The assert stops the test before that happens.
        ASSERT_FALSE(dir.empty());
        file = dir + "orva.obp";
        // Set in every SetUp because tests such as UnusableProfileIsLoggedAndLeftAlone switch the
        // current profile to another file.
        ProfileSetFileName(file.c_str());
    }
    void TearDown() override
    {
        // A failed removal is reported without aborting, so the remaining tests still run.
        if (!testenv::RemoveTree(dir))
            ADD_FAILURE() << dir;
    }
    // Log lines written while fn runs.
    template <class F>
    std::string LoggedBy(F fn)
    {
        LogPrintf("mark");  // fixes the log before measuring
        // Measured after the marker line, so the returned tail holds only the lines fn wrote.
        size_t before = LogText().size();
        fn();
        return LogText().substr(before);
    }
};

}  // namespace

TEST_F(ProfileTest, IniReadingRules)
{
    // The file mixes CRLF endings, a key before any section, both comment styles, quoting, an '='
    // inside a value and a duplicate key.
    WriteFile(file,
              "; leading comment\r\n"
              "stray=before any section\r\n"
              "[Main]\r\n"
              "  Name  =   spaced value  \r\n"
              "quoted=\"  inner blanks  \"\r\n"
              "single='x'\r\n"
              "half=\"open\r\n"
              "equals=a=b\r\n"
              "empty=\r\n"
              "dup=first\r\n"
              "dup=second\r\n"
              "# hash comment\r\n"
              "[other]\r\n"
              "name=other section\r\n");
    // A null section means "main", and names match without regard to case. Values are trimmed on
    // both sides, and one pair of matching quotes is stripped while the blanks inside it are kept.
    // An unmatched quote stays in the value. The first '=' splits key from value, and the first of
    // two duplicate keys wins. A key before any section belongs to none, so main.stray reads as
    // empty.
    struct Case {
        const char* section;
        const char* key;
        const char* want;
    } cases[] = {
        {"main", "name", "spaced value"},   {"MAIN", "NAME", "spaced value"}, {nullptr, "quoted", "  inner blanks  "},
        {nullptr, "single", "x"},           {nullptr, "half", "\"open"},      {nullptr, "equals", "a=b"},
        {nullptr, "empty", ""},             {nullptr, "dup", "first"},        {"other", "name", "other section"},
        {nullptr, "stray", ""},             {"nosuch", "name", ""},
    };
    char buf[256];
    for (auto& c : cases)
        EXPECT_STREQ(ProfileGetString(c.section, c.key, buf, sizeof buf), c.want) << c.key;
    // Cut to the caller's buffer.
    char small[6];
    // A 6-byte buffer holds 5 characters and the terminator, so "spaced value" comes back as
    // "space".
    EXPECT_STREQ(ProfileGetString(nullptr, "name", small, sizeof small), "space");

    std::vector<std::string> keys = IniGetKeys(file.c_str(), "main");
    // Name keeps its written case and both dup lines are listed. "stray" comes last because
    // reading main.stray above found it missing and wrote it back.
    std::vector<std::string> want = {"Name", "quoted", "single", "half", "equals", "empty", "dup", "dup", "stray"};
    EXPECT_EQ(keys, want) << "the write-back of a missing key appends it to its section";
    EXPECT_NE(ReadFile(file).find("; leading comment"), std::string::npos) << "comments survive a rewrite";
}

TEST_F(ProfileTest, WritingDeletingAndSafeValues)
{
    ASSERT_EQ(ProfileWriteString("smtp", "server", "mail.example.org"), 1);
    ASSERT_EQ(ProfileWriteInt("smtp", "port", 25), 1);
    ASSERT_EQ(ProfileWriteBool("smtp", "online", 1), 1);
    ASSERT_EQ(ProfileWriteString("SMTP", "SERVER", "relay"), 1);  // same key, other case
    // The upper-case write replaced the existing key in place, keeping the lower-case names and
    // the key order. A bool is stored as "yes".
    EXPECT_EQ(ReadFile(file), "[smtp]\nserver=relay\nport=25\nonline=yes\n");

    // A null value deletes the key; port is gone from the file checked below.
    ASSERT_EQ(ProfileWriteString("smtp", "port", nullptr), 1);
    // A line break in a value cannot start a new key or section.
    ASSERT_EQ(ProfileWriteString("smtp", "server", "x\n[main]\ninvoke_method=1"), 1);
    char buf[128];
    // Line breaks in the value are replaced by spaces, so the value stays on one line.
    EXPECT_STREQ(ProfileGetString("smtp", "server", buf, sizeof buf), "x [main] invoke_method=1");
    EXPECT_EQ(IniGetSections(file.c_str()), std::vector<std::string>{"smtp"});
    // Names that would break the format are refused.
    EXPECT_EQ(ProfileWriteString("smtp", "a=b", "v"), 0);
    EXPECT_EQ(ProfileWriteString("smtp", "a\nb", "v"), 0);
    // A key holding '=' or a line break, or a section holding ']', is refused with 0 and nothing
    // is written. The file compared below is unchanged.
    EXPECT_EQ(ProfileWriteString("s]x", "k", "v"), 0);
    EXPECT_EQ(ReadFile(file), "[smtp]\nserver=x [main] invoke_method=1\nonline=yes\n");

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The bits for others must be clear after every write.
    EXPECT_EQ(st.st_mode & 07, 0u) << "never world-accessible";
}

TEST_F(ProfileTest, GetterWritesMissingKeyBack)
{
    WriteFile(file, "[main]\nname=test\n");
    // A missing key reads as 0 and is appended to its section with an empty value.
    EXPECT_EQ(ProfileGetInt(nullptr, "invoke_method"), 0);
    EXPECT_EQ(ReadFile(file), "[main]\nname=test\ninvoke_method=\n");
    char buf[64];
    ProfileGetString("http01", "root", buf, sizeof buf);
    // A missing section is appended after a blank line, holding the key that was read.
    EXPECT_EQ(ReadFile(file), "[main]\nname=test\ninvoke_method=\n\n[http01]\nroot=\n");
    // A present key is left exactly as it was written.
    WriteFile(file, "[main]\nname = \"quoted\" \n");
    ProfileGetString(nullptr, "name", buf, sizeof buf);
    // Reading a present key does not normalize its spacing or quotes.
    EXPECT_EQ(ReadFile(file), "[main]\nname = \"quoted\" \n");
}

TEST_F(ProfileTest, WriteBackNeverUndoesAnotherProgramsChange)
{
    WriteFile(file, "[main]\n");
    // Another program created the key after we found it missing: left alone.
    ASSERT_EQ(ProfileWriteString(nullptr, "printmode", "1"), 1);
    // IniWriteStringIf writes only when the current value equals the expected one, and a null
    // expected value means "still missing". The key now holds "1", so this gives -1.
    EXPECT_EQ(IniWriteStringIf(file.c_str(), "main", "printmode", nullptr, ""), -1);
    // Another program changed the value after we read it: left alone.
    EXPECT_EQ(IniWriteStringIf(file.c_str(), "main", "printmode", "0", "0"), -1);
    char buf[16];
    EXPECT_STREQ(ProfileGetString(nullptr, "printmode", buf, sizeof buf), "1");
    // The expected value matches, so the write happens and returns 1.
    EXPECT_EQ(IniWriteStringIf(file.c_str(), "main", "printmode", "1", "2"), 1);
    EXPECT_STREQ(ProfileGetString(nullptr, "printmode", buf, sizeof buf), "2");
}

TEST_F(ProfileTest, YesNoAndNumbersWithTheirErrorLines)
{
    // Only yes and no in any case, or an empty value, are accepted. "1" and "true" read as 0 and
    // log an error line; empty reads as 0 silently.
    struct BoolCase {
        const char* value;
        int want;
        bool error;
    } bools[] = {{"YES", 1, false}, {"yes", 1, false}, {"No", 0, false}, {"", 0, false},
                 {"1", 0, true},    {"true", 0, true}};
    for (auto& c : bools) {
        ProfileWriteString(nullptr, "print_duplicates", c.value);
        int got = -1;
        // LoggedBy captures only what this one read logs.
        std::string log = LoggedBy([&] { got = ProfileGetBool(nullptr, "print_duplicates"); });
        EXPECT_EQ(got, c.want) << c.value;
        EXPECT_EQ(log.find("error: config: main.print_duplicates is not 'yes', 'no' or empty") != std::string::npos,
                  c.error)
            << c.value << ": " << log;
    }

    // Leading blanks, a plus sign and trailing junk are accepted: " 42" gives 42 and "12abc" gives
    // 12. Leading-zero forms such as "00" and "-0", a hex prefix and plain text read as 0 with the
    // error line. INT_MAX reads back exactly.
    struct IntCase {
        const char* value;
        int want;
        bool error;
    } ints[] = {{"0", 0, false},     {"00", 0, true},    {" 42", 42, false}, {"-5", -5, false},
                {"12abc", 12, false}, {"abc", 0, true},   {"0x10", 0, true},  {"", 0, false},
                {"+7", 7, false},     {"-0", 0, true},    {"2147483647", 2147483647, false}};
    for (auto& c : ints) {
        ProfileWriteString("smtp", "port", c.value);
        int got = -1;
        std::string log = LoggedBy([&] { got = ProfileGetInt("smtp", "port"); });
        EXPECT_EQ(got, c.want) << c.value;
        EXPECT_EQ(log.find("error: config: smtp.port is not a number") != std::string::npos, c.error)
            << c.value << ": " << log;
    }
    // A port outside 0..65535 is refused aloud instead of being cut to 16 bits or dropped.
    struct PortCase {
        const char* value;
        int want;
        bool rangeError;
    } ports[] = {{"8080", 8080, false}, {"65535", 65535, false}, {"", 0, false},
                 {"99999", 0, true},    {"65536", 0, true},      {"-1", 0, true}};
    for (auto& c : ports) {
        ProfileWriteString("http00", "port", c.value);
        int got = -1;
        std::string log = LoggedBy([&] { got = ProfileGetPort("http00", "port"); });
        EXPECT_EQ(got, c.want) << c.value;
        EXPECT_EQ(log.find("error: config: http00.port is not a port number from 1 to 65535") !=
                      std::string::npos,
                  c.rangeError)
            << c.value << ": " << log;
    }
    // Numbers are read from a 16-character field.
    ProfileWriteString(nullptr, "silence_clip_value", "1234567890123456789");
    // The 19-digit value is cut to its first 15 digits, since 16 characters include the
    // terminator. The result must equal atoi of those 15 digits.
    EXPECT_EQ(ProfileGetInt(nullptr, "silence_clip_value"), atoi("123456789012345"));
}

TEST_F(ProfileTest, SecretsAreScrambledAtFirstRead)
{
    WriteFile(file, "[smtp]\npassword=geheim\n");
    char buf[64];
    EXPECT_STREQ(ProfileGetSecret("smtp", "password", buf, sizeof buf), "geheim");
    std::string stored;
    ASSERT_TRUE(IniGetString(file.c_str(), "smtp", "password", &stored));
    // The first read returns the plain text and replaces the stored value with 66 upper-case hex
    // characters, which is 33 bytes.
    EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9A-F]{66}"))) << stored;
    EXPECT_EQ(ReadFile(file).find("geheim"), std::string::npos);
    EXPECT_STREQ(ProfileGetSecret("smtp", "password", buf, sizeof buf), "geheim");
    std::string again;
    IniGetString(file.c_str(), "smtp", "password", &again);
    // The second read finds a sound scrambled value, decodes it and writes nothing.
    EXPECT_EQ(again, stored) << "a scrambled value is not rewritten";

    // Round trips: 31 characters at most, the empty text stays empty, a missing key is
    // written back empty.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {{"x", "x"},
                 {"1234567890123456789012345678901", "1234567890123456789012345678901"},
                 {"1234567890123456789012345678901XYZ", "1234567890123456789012345678901"},
                 {"p\xc3\xa4ss w=rd;#", "p\xc3\xa4ss w=rd;#"},
                 {"", ""}};
    // The 34-character text comes back cut to its first 31 characters. UTF-8, blanks and the INI
    // characters '=', ';' and '#' round-trip; empty stays empty.
    for (auto& c : cases) {
        ASSERT_EQ(ProfileWriteSecret("pop3", "pass", c.text), 1);
        EXPECT_STREQ(ProfileGetSecret("pop3", "pass", buf, sizeof buf), c.want);
    }
    ProfileGetString("pop3", "pass", buf, sizeof buf);
    // An empty secret is stored empty, so even the raw string read is "".
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(ProfileGetSecret("pop3", "missing", buf, sizeof buf), "");
    // The missing secret read as "" and was written back, so the key now exists.
    EXPECT_TRUE(IniGetString(file.c_str(), "pop3", "missing", &stored));

    // A struct with a broken checksum is an old plain value and is rescrambled.
    ProfileWriteSecret("pop3", "pass", "abc");
    IniGetString(file.c_str(), "pop3", "pass", &stored);
    std::string broken = stored;
    // Flipping the last hex digit breaks the checksum. The 66-character text is then taken as a
    // plain secret, returned cut to 31 characters and scrambled anew, so the stored value is 66
    // characters long again.
    broken[65] = broken[65] == '0' ? '1' : '0';
    ProfileWriteString("pop3", "pass", broken.c_str());
    char big[80];
    EXPECT_STREQ(ProfileGetSecret("pop3", "pass", big, sizeof big), broken.substr(0, 31).c_str());
    IniGetString(file.c_str(), "pop3", "pass", &stored);
    EXPECT_EQ(stored.size(), 66u);
}

TEST_F(ProfileTest, SecretKeyComesFromTheKeyFile)
{
    ProfileWriteSecret("smtp", "password", "geheim");
    char keyFile[4096];
    ScramblerKeyFile(keyFile, sizeof keyFile);
    // The data folder is made before the key file is written.
    PlatformMakeFolders(g_folders.dir + "data", 0700);
    WriteFile(keyFile, "00112233445566778899aabbccddeeff\n");
    char buf[64];
    // A value scrambled under the earlier key does not decode under the key from the file. Written
    // again under that key, it round-trips. Deleting the file changes the key once more.
    EXPECT_STRNE(ProfileGetSecret("smtp", "password", buf, sizeof buf), "geheim") << "another key reads garbage";
    ProfileWriteSecret("smtp", "password", "geheim");
    EXPECT_STREQ(ProfileGetSecret("smtp", "password", buf, sizeof buf), "geheim");
    unlink(keyFile);
    EXPECT_STRNE(ProfileGetSecret("smtp", "password", buf, sizeof buf), "geheim");
}

TEST_F(ProfileTest, PathsRelativeToTheProgramFolder)
{
    std::string prog = PlatformProgramFolder();
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // Moved into the program folder so that relative paths would resolve there too; restored at
    // the end.
    ASSERT_EQ(chdir(prog.c_str()), 0);
    char buf[512];
    // Each case gives the path written, the text stored and the path read back. Under the program
    // folder the stored text is relative, and the folder itself is stored as "." and read back
    // without its trailing slash. A sibling that only shares the text prefix (prog without its
    // slash, then "2/x") stays absolute. A path elsewhere and an empty path are stored unchanged.
    struct Case {
        std::string written, stored, read;
    } cases[] = {
        {prog + "spool/fax", "spool/fax", prog + "spool/fax"},
        {prog, ".", prog.substr(0, prog.size() - 1)},
        {prog.substr(0, prog.size() - 1) + "2/x", prog.substr(0, prog.size() - 1) + "2/x",
         prog.substr(0, prog.size() - 1) + "2/x"},
        {"/var/spool/orva", "/var/spool/orva", "/var/spool/orva"},
        {"", "", ""},
    };
    for (auto& c : cases) {
        ASSERT_EQ(ProfileWritePath("spool", "fax", c.written.c_str()), 1);
        EXPECT_STREQ(ProfileGetString("spool", "fax", buf, sizeof buf), c.stored.c_str());
        EXPECT_STREQ(ProfileGetPath("spool", "fax", buf, sizeof buf), c.read.c_str());
    }
    // Hand-written Windows forms.
    ProfileWriteString("spool", "mail", "spool\\mail\\..\\mail\\outgoing\\");
    // Backslashes become '/', "mail\.." collapses, the relative result is joined to the program
    // folder, and the trailing slash is kept.
    EXPECT_EQ(std::string(ProfileGetPath("spool", "mail", buf, sizeof buf)), prog + "spool/mail/outgoing/");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(ProfileTest, CleanSectionKeepsOnlyKeysWithValues)
{
    std::string longValue(400, 'v');
    WriteFile(file, "[script01]\nnumber=\ntime=0\nname=x\nweekday=\nlong=" + longValue + "\n[script02]\nnumber=\n");
    ProfileCleanSection("script01");
    // Keys with empty values are dropped. Keys with values, including "0" and the 400-character
    // one, keep their order. The empty key in script02 is untouched.
    EXPECT_EQ(ReadFile(file), "[script01]\ntime=0\nname=x\nlong=" + longValue + "\n[script02]\nnumber=\n");
}

TEST_F(ProfileTest, ReadNameOfAnotherProfile)
{
    std::string other = dir + "other.obp";
    WriteFile(other, "[main]\nname=Zentrale Nord\n");
    EXPECT_STREQ(ProfileReadName(other.c_str()), "Zentrale Nord");
    std::string third = dir + "third.obp";
    EXPECT_STREQ(ProfileReadName(third.c_str()), "");
    // ProfileReadName reads main.name from another file. For a missing file it returns "" and
    // creates the file with an empty name key.
    EXPECT_EQ(ReadFile(third), "[main]\nname=\n");
}

TEST_F(ProfileTest, LocatingOrder)
{
    std::string prog = dir + "a/b/prog/";
    PlatformMakeFolders(prog, 0700);
    std::string data = g_folders.dir + "data/";
    PlatformMakeFolders(data, 0700);
    // The data folder is shared by all tests, so a profile left there is removed first; with
    // nothing found, the tmp folder is the answer.
    unlink((data + "orva.obp").c_str());
    char buf[4096];
    // Nothing anywhere: the private temporary folder.
    EXPECT_EQ(std::string(ProfileFindFile(prog.c_str(), buf, sizeof buf)), g_folders.dir + "tmp/orva.obp");
    struct Step {
        std::string create, want;
    } steps[] = {
        {data + "orva.obp", data + "orva.obp"},
        {dir + "a/orva.obp", dir + "a/orva.obp"},
        {dir + "a/b/orva.obp", dir + "a/b/orva.obp"},
        {prog + "orva.obp", prog + "orva.obp"},
    };
    // Each step adds a file closer to the program folder, and the search switches to it. The order
    // is: the program folder, then each parent from nearest to farthest, then the data folder,
    // then tmp.
    for (auto& s : steps) {
        WriteFile(s.create, "[main]\n");
        EXPECT_EQ(std::string(ProfileFindFile(prog.c_str(), buf, sizeof buf)), s.want);
    }
    // Removed so that later tests don't find it.
    unlink((data + "orva.obp").c_str());
}

TEST_F(ProfileTest, TwoProcessesWritingAtOnceLoseNothing)
{
    WriteFile(file, "[main]\nname=shared\n");
    const int perProcess = 40;
    std::vector<pid_t> pids;
    // Flushed before forking, so output still buffered in stdio is not written again by each
    // child.
    fflush(nullptr);
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            char key[32], value[32];
            for (int i = 0; i < perProcess; ++i) {
                snprintf(key, sizeof key, "p%d_key%d", p, i);
                snprintf(value, sizeof value, "value %d/%d", p, i);
                if (ProfileWriteString("race", key, value) != 1)
                    _exit(2);
                // Readers see whole files only.
                std::string seen;
                // Each child writes 40 keys of its own. After every write it rereads main.name,
                // which fails if it ever sees a partly written file; exit codes 2 and 3 tell the
                // two failures apart.
                if (!IniGetString(file.c_str(), "main", "name", &seen) || seen != "shared")
                    _exit(3);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    char buf[64];
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < perProcess; ++i) {
            std::string key = "p" + std::to_string(p) + "_key" + std::to_string(i);
            std::string want = "value " + std::to_string(p) + "/" + std::to_string(i);
            EXPECT_STREQ(ProfileGetString("race", key.c_str(), buf, sizeof buf), want.c_str());
        }
    // All 80 keys must be present, none lost to a rewrite by the other process.
    EXPECT_EQ(IniGetKeys(file.c_str(), "race").size(), 2u * perProcess);
}

TEST_F(ProfileTest, PythonConfigParserReadsWhatWeWrite)
{
    struct Entry {
        const char* section;
        const char* key;
        const char* value;
    } entries[] = {
        {"main", "name", "Zentrale S\xc3\xbc" "d"},
        {"main", "maxlogfilesize", "1000"},
        {"main", "noshutdownreason", "yes"},
        {"smtp", "server", "mail.example.org"},
        {"smtp", "from", "ORVA Server <orva@example.org>"},
        {"smtp", "Subject", "Fax von %s an %s"},
        {"smtp", "empty", ""},
        {"http01", "root", "htdocs/www"},
        {"http01", "expr", "a=b;c#d"},
        {"script01", "number", "*"},
    };
    for (auto& e : entries)
        ASSERT_EQ(ProfileWriteString(e.section, e.key, e.value), 1);
    ProfileWriteSecret("smtp", "password", "geheim");
    // Besides the ten entries, the scrambled password and the written-back empty key make two more
    // lines of Python output; the count below checks this.
    ProfileGetInt(nullptr, "invoke_method");  // a written-back empty key

    std::string script = dir + "read.py";
    WriteFile(script,
              "import configparser, sys\n"
              "cp = configparser.ConfigParser(interpolation=None, strict=True)\n"
              "with open(sys.argv[1], encoding='utf-8') as f:\n"
              "    cp.read_file(f)\n"
              "for s in cp.sections():\n"
              "    for k, v in cp.items(s, raw=True):\n"
              "        sys.stdout.write(s + '\\t' + k + '\\t' + v + '\\n')\n");
    std::string out = dir + "out.txt";
    // Interpolation is off so '%' stays literal. Strict mode makes configparser raise on a
    // duplicate section or key, and the script then exits with nonzero status.
    ASSERT_EQ(system(("python3 '" + script + "' '" + file + "' > '" + out + "'").c_str()), 0);

    std::stringstream ss(ReadFile(out));
    std::string line;
    size_t count = 0;
    char buf[256];
    while (std::getline(ss, line)) {
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        ASSERT_NE(t2, std::string::npos) << line;
        std::string s = line.substr(0, t1), k = line.substr(t1 + 1, t2 - t1 - 1), v = line.substr(t2 + 1);
        std::string ours;
        // configparser lowercases keys, as with "Subject". IniGetString matches without regard to
        // case, so the lookup still finds the key.
        EXPECT_TRUE(IniGetString(file.c_str(), s.c_str(), k.c_str(), &ours)) << s << "." << k;
        EXPECT_EQ(v, ours) << s << "." << k;
        ++count;
    }
    EXPECT_EQ(count, sizeof entries / sizeof entries[0] + 2);
    EXPECT_STREQ(ProfileGetString("smtp", "from", buf, sizeof buf), "ORVA Server <orva@example.org>");
}

TEST_F(ProfileTest, ServerNotesItsProfileInItsOwnSlot)
{
    ProcInfoSlot own = {}, other = {};
    own.pid = (uint32_t)getpid();
    other.pid = (uint32_t)getpid() + 1;
    ProcInfoSlot* saved = ServerSlot;
    ServerSlot = &own;
    ProfileSetFileName(file.c_str());
    // The path is copied into the slot because its pid is this process's.
    EXPECT_EQ(std::string(own.profilePath), file);
    ServerSlot = &other;  // as in the console: the server's slot, not ours
    ProfileSetFileName((dir + "x.obp").c_str());
    // A slot owned by another pid is left empty.
    EXPECT_EQ(other.profilePath[0], 0);
    ServerSlot = saved;
}

namespace {

// A profile that cannot be used (a folder, binary data, unreadable) is named in one
// error line, read as empty everywhere and never written: the file stays as it was.
TEST_F(ProfileTest, UnusableProfileIsLoggedAndLeftAlone)
{
    std::string folder = dir + "folder/orva.obp";
    PlatformMakeFolders(folder, 0700);
    std::string garbage = dir + "garbage.obp";
    std::string bytes = "[main]\ninvoke_method=1\n";
    for (int i = 0; i < 256; ++i)
        bytes += (char)(i * 37 + 11);
    // A text start followed by 256 bytes that are not text. The folder case uses a directory that
    // carries the profile's name.
    WriteFile(garbage, bytes);
    struct Case {
        std::string path, reason;
    } cases[] = {
        {folder, "is not a file"},
        {garbage, "is not a text file"},
    };
    for (auto& c : cases) {
        // The buffer starts as "x", so the checks show that the getters overwrite it with "".
        char buf[64] = "x";
        std::string log = LoggedBy([&] {
            ProfileSetFileName(c.path.c_str());
            EXPECT_EQ(ProfileGetInt(nullptr, "invoke_method"), 0) << c.path;
            EXPECT_STREQ(ProfileGetString("smtp", "server", buf, sizeof buf), "") << c.path;
            EXPECT_STREQ(ProfileGetSecret("smtp", "password", buf, sizeof buf), "") << c.path;
            EXPECT_EQ(ProfileWriteString("smtp", "server", "mail.example.org"), 0) << c.path;
            ProfileCleanSection("main");
            // Every accessor, the cleanup and the name logging run against the unusable file. The
            // error line must appear once for the whole run, not once per call.
            ProfileLogFileName();
        });
        ASSERT_NE(ProfileProblem(), nullptr);
        EXPECT_EQ(std::string(ProfileProblem()), c.reason);
        EXPECT_EQ(testenv::CountOf(log, "error: profile <" + c.path + "> " + c.reason), 1u) << log;
        EXPECT_EQ(testenv::CountOf(log, "profile <" + c.path + "> (not used)"), 1u) << log;
    }
    // Unchanged byte for byte: not even the getters' write-backs reached it.
    EXPECT_EQ(ReadFile(garbage), bytes);

    // A sound profile, and one not there yet, are used and named as they are.
    for (const std::string& good : {file, dir + "new/orva.obp"}) {
        std::string log = LoggedBy([&] {
            ProfileSetFileName(good.c_str());
            ProfileLogFileName();
        });
        EXPECT_EQ(ProfileProblem(), nullptr);
        EXPECT_EQ(testenv::CountOf(log, "error: profile"), 0u) << log;
        // A file not yet created is no problem; it is logged with its plain name and no suffix.
        EXPECT_EQ(testenv::CountOf(log, "profile <" + good + ">\n"), 1u) << log;
    }
    // Back to the fixture's profile, which must be writable again.
    ProfileSetFileName(file.c_str());
    EXPECT_EQ(ProfileWriteString("smtp", "server", "mail.example.org"), 1);
}

// An unreadable profile (checked as an ordinary user: root reads anything).
TEST_F(ProfileTest, UnreadableProfileIsNotUsed)
{
    WriteFile(file, "[main]\ninvoke_method=1\n");
    chmod(file.c_str(), 0);
    chmod(dir.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        // Running as root, the child switches to user and group id 65534 so that mode 0 actually
        // blocks reading; exit code 10 means the switch failed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        ProfileSetFileName(file.c_str());
        const char* why = ProfileProblem();
        // The reason must start with "can't be read (", followed by the cause.
        if (!why || strncmp(why, "can't be read (", 15) != 0)
            _exit(11);
        // The key reads as 0 and the write is refused with 0.
        if (ProfileGetInt(nullptr, "invoke_method") != 0 || ProfileWriteInt(nullptr, "invoke_method", 2) != 0)
            _exit(12);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Restored so the parent can read the file and TearDown can remove the tree. The unchanged
    // content shows the child wrote nothing.
    chmod(file.c_str(), 0600);
    EXPECT_EQ(ReadFile(file), "[main]\ninvoke_method=1\n");
}

}  // namespace
