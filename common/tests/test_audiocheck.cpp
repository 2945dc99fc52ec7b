// Argument checks of adapter exports: code pointers and caller strings.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "audiocheck.h"

namespace {

int SomeFunction(int x) { return x + 1; }
int someData = 5;

TEST(AudioCheckTest, CodePointers) {
  EXPECT_TRUE(AudioPointerIsCode((const void*)&SomeFunction));
  EXPECT_TRUE(AudioPointerIsCode((const void*)&memcpy));  // inside a shared library
  EXPECT_FALSE(AudioPointerIsCode(&someData));
  EXPECT_FALSE(AudioPointerIsCode(nullptr));
  int onStack = 0;
  EXPECT_FALSE(AudioPointerIsCode(&onStack));
  EXPECT_FALSE(AudioPointerIsCode((const void*)16));
}

TEST(AudioCheckTest, StringsUpToAnUnmappedPage) {
  EXPECT_EQ(AudioStringCheck("12345", 127), 5);
  EXPECT_EQ(AudioStringCheck("", 127), 0);
  EXPECT_EQ(AudioStringCheck(nullptr, 127), -1);
  EXPECT_EQ(AudioStringCheck((const char*)16, 127), -1);
  std::string longText(128, '7');
  EXPECT_EQ(AudioStringCheck(longText.c_str(), 127), -2);
  EXPECT_EQ(AudioStringCheck(longText.c_str(), 128), 128);
  // A text that ends just before an unmapped page is readable; one that runs into
  // it is not.
  long page = sysconf(_SC_PAGESIZE);
  char* mem = (char*)mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(munmap(mem + page, (size_t)page), 0);
  char* tail = mem + page - 4;
  memcpy(tail, "abc", 4);
  EXPECT_EQ(AudioStringCheck(tail, 127), 3);
  memcpy(tail, "abcd", 4);  // no terminator before the hole
  EXPECT_EQ(AudioStringCheck(tail, 127), -1);
  EXPECT_EQ(AudioStringCheck(tail, 2), -2);  // too long is known before the hole
  munmap(mem, (size_t)page);
}

}  // namespace
