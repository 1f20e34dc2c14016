/*
 * Checks the reference-counted text and the transfer ID that can be held either in parts or as
 * finished text. For the text, sharing and equality are separate questions, and replacing one
 * holder's text leaves the others alone. For the ID, both forms must be indistinguishable through
 * size, hash, comparison and concatenation.
 */
#include "common/shared_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/transfer_id.h"

namespace tarn::common {
namespace {

TEST(SharedTextTest, CopiesShareOneTextAndReadLikeTheirCharacters) {
  const std::string bytes("a\0b", 3);  // an embedded NUL is kept
  SharedText t(bytes);
  SharedText copy = t;
  EXPECT_TRUE(copy.SharesWith(t));
  EXPECT_EQ(copy.view(), std::string_view(bytes));
  EXPECT_EQ(copy.size(), 3u);
  // The terminator is looked for at index 3, past the embedded NUL at index 1.
  EXPECT_EQ(copy.c_str()[3], '\0');

  SharedText equal(bytes);
  EXPECT_EQ(equal, t);
  EXPECT_FALSE(equal.SharesWith(t));  // equal characters, another text

  SharedText empty, madeEmpty(""), moved(std::move(copy));
  EXPECT_TRUE(empty.empty() && madeEmpty.empty() && copy.empty());  // NOLINT: moved from
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_TRUE(moved.SharesWith(t));

  t = "other";  // the other holders keep the old text
  EXPECT_EQ(moved.view(), std::string_view(bytes));
  EXPECT_EQ("x/" + t, "x/other");
  EXPECT_EQ(std::string(t), "other");
}

TEST(SharedTextTest, HoldersOnManyThreadsReleaseTheTextOnce) {
  // Under the sanitizers: no leak, no double free, no race on the count.
  SharedText text(std::string(100, 'k'));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Capturing by value gives each thread a holder of its own, while all of them count on the
    // same text.
    threads.emplace_back([text] {
      for (int j = 0; j < 10000; ++j) {
        SharedText a = text;
        SharedText b = std::move(a);
        // b already holds this very text, so the assignment gives up one share and takes another
        // of the same text.
        b = text;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(text.size(), 100u);
}

TEST(TransferIDTest, MadeIDReadsAsItsText) {
  TransferID::UUID uuid{};
  // Gives 00, 11, 22 up to ff; byte 6, otherwise 66, is then replaced by 4a, hence "4a77" in the
  // expected text.
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<uint8_t>(0x11 * i);
  uuid[6] = 0x4a;
  const std::string want = "_b_a_b/c.txt_1600000000_00112233-4455-4a77-8899-aabbccddeeff";
  const TransferID made = TransferID::Make("b", "a_b/c.txt", 1600000000, uuid);
  const TransferID assigned = want;
  for (const TransferID* id : {&made, &assigned}) {
    EXPECT_EQ(id->str(), want);
    EXPECT_EQ(id->size(), want.size());
    // Equal IDs must hash alike whichever form they are in, and like their plain text, or a hash
    // lookup with the other form would miss.
    EXPECT_EQ(id->Hash(), std::hash<std::string_view>{}(want));
    EXPECT_EQ(*id, want);
    EXPECT_EQ("id " + *id, "id " + want);
  }
  EXPECT_EQ(made, assigned);
  EXPECT_EQ(assigned, made);

  struct Case {
    std::string text;
    bool equal;
  };
  const Case cases[] = {
      {want, true},
      {want.substr(0, want.size() - 1), false},  // one short
      {want + "0", false},                       // one long
      {"_b_a_b/c.txt_1600000001_00112233-4455-4a77-8899-aabbccddeeff", false},  // other time
      {"_b_a_b/c.txt_1600000000_00112233-4455-4a77-8899-aabbccddeefe", false},  // other UUID
      {"_ba_b/c.txt__1600000000_00112233-4455-4a77-8899-aabbccddeeff", false},  // moved "_"
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(made == c.text, c.equal) << c.text;

  // Bucket and object split differently, same text: one ID.
  EXPECT_EQ(made, TransferID::Make("b_a", "b/c.txt", 1600000000, uuid));
  // A difference in the creation time alone makes another ID.
  EXPECT_FALSE(made == TransferID::Make("b", "a_b/c.txt", 1600000001, uuid));
  EXPECT_TRUE(TransferID().empty());
}

}  // namespace
}  // namespace tarn::common
