#include <gtest/gtest.h>

#include <fstream>

#include "h3_testenv.h"
#include "profile.h"
#include "vfolder.h"

static std::string g_dir = H3SetupEnv("h3vf");

// A profile of our own with the given text.
static void UseProfile(const std::string& text)
{
    std::string path = g_dir + "orva.obp";
    std::ofstream(path) << text;
    ProfileSetFileName(path.c_str());
}

TEST(VirtualFolder, MapIsCaseBlindOnThePrefix)
{
    UseProfile("[spool]\nfax.in=" + g_dir + "faxin\\\nvoice.in=" + g_dir + "voicein\n");
    char buf[4096];
    ASSERT_NE(nullptr, VirtualPathMap(buf, sizeof buf, "/FAX.IN/page1.tif"));
    EXPECT_EQ(g_dir + "faxin/page1.tif", buf);
    // A folder configured without its final separator still gets one.
    ASSERT_NE(nullptr, VirtualPathMap(buf, sizeof buf, "/voice.in/msg.wav"));
    EXPECT_EQ(g_dir + "voicein/msg.wav", buf);
    EXPECT_EQ(nullptr, VirtualPathMap(buf, sizeof buf, "/nothing/x"));
    EXPECT_EQ(nullptr, VirtualPathMap(buf, 8, "/fax.in/page1.tif")); // too small: no cut path
}

TEST(VirtualFolder, UnconfiguredFolderIsLoggedOnce)
{
    UseProfile("[spool]\nfax.out=\n");
    size_t before = testenv::CountOf(testenv::LogText(), "error: spool/fax.out not specified");
    char buf[4096];
    EXPECT_EQ(nullptr, VirtualPathMap(buf, sizeof buf, "/fax.out/x.tif"));
    EXPECT_EQ(before + 1, testenv::CountOf(testenv::LogText(), "error: spool/fax.out not specified"));
}

// A rest that climbs out of the folder is refused.
TEST(VirtualFolder, MapRefusesParentParts)
{
    UseProfile("[spool]\nfax.in=" + g_dir + "faxin/\n");
    char buf[4096];
    for (const char* p : {"/fax.in/../orva.obp", "/fax.in/a/../../x", "/fax.in/..\\x", "/fax.in/.."})
        EXPECT_EQ(nullptr, VirtualPathMap(buf, sizeof buf, p)) << p;
    // Dots inside names are fine.
    ASSERT_NE(nullptr, VirtualPathMap(buf, sizeof buf, "/fax.in/a..b/..c"));
    EXPECT_EQ(g_dir + "faxin/a..b/..c", buf);
}

TEST(VirtualFolder, ReplaceAll)
{
    // The record folder itself holds a prefix: it must be inserted once, not again and again.
    UseProfile("[tts]\npcm_record=/srv/record/\n[spool]\nmail.in=/var/mail.in/\nmail.out=\n");
    char text[512] = "a=/record/x.wav&b=/record/y.wav";
    EXPECT_EQ(1, VirtualPathReplaceAll(text, sizeof text));
    EXPECT_STREQ("a=/srv/record/x.wav&b=/srv/record/y.wav", text);

    char plain[64] = "nothing here";
    EXPECT_EQ(0, VirtualPathReplaceAll(plain, sizeof plain));
    EXPECT_STREQ("nothing here", plain);

    // Case matters here, unlike in VirtualPathMap.
    char upper[64] = "/RECORD/x";
    EXPECT_EQ(0, VirtualPathReplaceAll(upper, sizeof upper));

    size_t before = testenv::CountOf(testenv::LogText(), "error: spool/mail.out not specified");
    char unset[128] = "/mail.out/1 /mail.out/2 /mail.in/3";
    EXPECT_EQ(1, VirtualPathReplaceAll(unset, sizeof unset));
    EXPECT_STREQ("/mail.out/1 /mail.out/2 /var/mail.in/3", unset);
    EXPECT_EQ(before + 1, testenv::CountOf(testenv::LogText(), "error: spool/mail.out not specified"));

    // Bounded by size.
    char small[16] = "/record/abc";
    EXPECT_EQ(1, VirtualPathReplaceAll(small, sizeof small));
    EXPECT_STREQ("/srv/record/abc", small);
    char tiny[12] = "/record/abc";
    VirtualPathReplaceAll(tiny, sizeof tiny);
    EXPECT_EQ(11u, strlen(tiny));
}
