/*
 * Drives a BoardStore through its public calls: keys that open a mat, queues that carry lines to
 * screens, and advert files held under a size cap. Each test gets a new store and an emptied log
 * from the fixture. Key and refusal tests pass instants reckoned from t0, so expiry is checked
 * without waiting. Lines are popped straight from the queues, and the io_context is never run; it
 * just supplies the executor they are made with.
 */
#include "board/board_store.hpp"
#include "numbered.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using board::BoardStore;
using board::Clock;
using board::KeyGrant;
using board::Line;
using board::Queue;

// Log lines of the store under test (the store takes a plain function).
std::vector<std::string>& logged() {
  // One list serves all the tests, because a plain function has no object to write to. SetUp must
  // empty it, or the counts of log lines would include those of earlier tests.
  static std::vector<std::string> lines;
  return lines;
}
// Copies the text, since the view may not outlive the call.
void captureLog(std::string_view s) { logged().emplace_back(s); }

Line line(const std::string& s) { return std::make_shared<const std::string>(s); }

// The default length is the shortest that is accepted, so tests not about shape get a valid key.
std::string key(char c, std::size_t n = 16) { return std::string(n, c); }

KeyGrant grant(int mat, std::vector<std::string> keys, bool drop = false) {
  KeyGrant g;
  g.drop = drop;
  g.mats.push_back({mat, std::move(keys)});
  return g;
}

// Members are destroyed in reverse order, so io, declared before store, outlives it and any queue
// the store still holds. Keep that order.
class BoardStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { logged().clear(); }
  Queue queue(std::size_t cap = board::kQueueLines) { return net::SubQueue::make(io.get_executor(), cap); }
  boost::asio::io_context io;
  BoardStore store{captureLog};
  const Clock::time_point t0 = Clock::now();
};

// ---- key table ----

TEST_F(BoardStoreTest, KeyShapeIs16To64NameCharacters) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Two rows fail on their characters and not their length: the one ending in a dot has exactly
  // 16, and the one ending in \xC3\xA9 has 15 letters plus two bytes, 17 in all.
  const Case cases[] = {
      {key('a', 15), false}, {key('a', 16), true},  {key('a', 64), true}, {key('a', 65), false},
      {"abcdefghijklmno.", false}, {"ABCxyz0189_-_-_-", true}, {"abcdefghijklmno\xC3\xA9", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board::keyShapeOK(c.key), c.ok) << c.key;
    // A new store for each row, because grantKeys returns how many mats hold keys and earlier rows
    // would add to that.
    BoardStore s{captureLog};
    EXPECT_EQ(s.grantKeys(grant(4, {c.key}), t0), c.ok ? 1 : 0) << c.key;
    EXPECT_EQ(s.boardKeyOK(4, c.key, t0), c.ok) << c.key;
  }
}

// The same key under two mats makes two entries, checked and removed separately. An empty grant
// changes nothing and so serves to ask how many mats still hold a key.
TEST_F(BoardStoreTest, KeyOpensOnlyItsMatsUntilItExpires) {
  const std::string k = key('k');
  KeyGrant g = grant(2, {k});
  g.mats.push_back({5, {k}});
  EXPECT_EQ(store.grantKeys(g, t0), 2);
  EXPECT_TRUE(store.boardKeyOK(2, k, t0));
  EXPECT_TRUE(store.boardKeyOK(5, k, t0 + board::kKeyLife));  // the last instant still counts
  EXPECT_FALSE(store.boardKeyOK(3, k, t0));
  EXPECT_FALSE(store.boardKeyOK(2, key('j'), t0));
  EXPECT_FALSE(store.boardKeyOK(2, k, t0 + board::kKeyLife + std::chrono::nanoseconds(1)));
  // That check removed the expired key: mat 2's set is empty now, only mat 5 counts.
  EXPECT_EQ(store.grantKeys(KeyGrant{}, t0), 1);
}

// The second grant starts the life again at minute 5. The two checks hold only for a life of at
// least 9 and less than 11 minutes, so the first grant alone would have run out before minute 14.
TEST_F(BoardStoreTest, RegrantMovesTheExpiry) {
  const std::string k = key('r');
  store.grantKeys(grant(1, {k}), t0);
  store.grantKeys(grant(1, {k}), t0 + std::chrono::minutes(5));
  EXPECT_TRUE(store.boardKeyOK(1, k, t0 + std::chrono::minutes(14)));
  EXPECT_FALSE(store.boardKeyOK(1, k, t0 + std::chrono::minutes(16)));
}

TEST_F(BoardStoreTest, SeventeenthKeyRemovesTheEarliestExpiry) {
  std::vector<std::string> keys;
  for (int i = 0; i < 17; ++i) keys.push_back(key(static_cast<char>('a' + i)));
  // 16 keys, one grant per second, then a 17th.
  for (int i = 0; i < 17; ++i) store.grantKeys(grant(9, {keys[i]}), t0 + std::chrono::seconds(i));
  // Later than all 17 grants but well within their life, so a refused key was pushed out and did
  // not expire.
  const auto now = t0 + std::chrono::seconds(20);
  EXPECT_FALSE(store.boardKeyOK(9, keys[0], now));
  for (int i = 1; i < 17; ++i) EXPECT_TRUE(store.boardKeyOK(9, keys[i], now)) << i;

  // Given again, the oldest key becomes the newest, so the next one given longest ago goes.
  store.grantKeys(grant(9, {keys[1]}), t0 + std::chrono::seconds(30));
  // The mat is full with keys 1 to 16, and key 1 was renewed at second 30. Letting key 0 back in
  // therefore removes key 2, given at second 2.
  store.grantKeys(grant(9, {keys[0]}), t0 + std::chrono::seconds(31));
  EXPECT_TRUE(store.boardKeyOK(9, keys[1], now));
  EXPECT_TRUE(store.boardKeyOK(9, keys[0], now));
  EXPECT_FALSE(store.boardKeyOK(9, keys[2], now));
}

TEST_F(BoardStoreTest, OnlyTheFirstEightEntriesOfAListCount) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back(key(static_cast<char>('a' + i)));
  keys[1] = "";  // an entry that was not a string still takes its place
  store.grantKeys(grant(7, keys), t0);
  // Keys 0 and 2 to 7 open the mat. If the blank at 1 did not use up a place, key 8 would open it
  // too.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(store.boardKeyOK(7, keys[i], t0), i < 8 && i != 1) << i;
}

TEST_F(BoardStoreTest, DropForgetsEveryMat) {
  store.grantKeys(grant(1, {key('a')}), t0);
  store.grantKeys(grant(2, {key('b')}), t0);
  EXPECT_EQ(store.grantKeys(KeyGrant{true, {}}, t0), 0);
  EXPECT_FALSE(store.boardKeyOK(1, key('a'), t0));
  // The drop must come before the new keys are added, or the grant would wipe out its own key.
  EXPECT_EQ(store.grantKeys(grant(3, {key('c')}, true), t0), 1);
  EXPECT_TRUE(store.boardKeyOK(3, key('c'), t0));
}

TEST_F(BoardStoreTest, RefusalsAreCountedAndLoggedAtALimitedRate) {
  // An age of -1 means no refusal so far, which 0 could not say, as that is a refusal less than a
  // second old.
  EXPECT_EQ(store.boardDenyInfo(t0).ago, -1);
  EXPECT_EQ(store.boardDenyInfo(t0).n, 0u);
  EXPECT_EQ(store.boardDenyInfo(t0).mat, 0);
  // Odd rounds ask for mat 3 and even ones for mat 4; every third brings a well-formed key that
  // was never granted, the others an empty one. Both kinds count, and round 1000 leaves mat 4 as
  // the last refused.
  for (int i = 1; i <= 1000; ++i) store.boardKeyOK(i % 2 ? 3 : 4, i % 3 ? "" : key('z'), t0);
  const auto d = store.boardDenyInfo(t0 + std::chrono::milliseconds(2999));
  EXPECT_EQ(d.n, 1000u);
  EXPECT_EQ(d.mat, 4);
  // Whole seconds, rounded down: 2999 ms gives 2.
  EXPECT_EQ(d.ago, 2);
  ASSERT_EQ(logged().size(), 22u);  // 1..20, 500, 1000
  EXPECT_EQ(logged()[0], "табло ковра 3: счёт из сети зала без ключа ковра — отказ (всего 1)");
  EXPECT_EQ(logged()[20], "табло ковра 4: счёт из сети зала без ключа ковра — отказ (всего 500)");
  EXPECT_EQ(logged()[21], "табло ковра 4: счёт из сети зала без ключа ковра — отказ (всего 1000)");
  // An accepted key is neither counted nor logged.
  store.grantKeys(grant(3, {key('q')}), t0);
  EXPECT_TRUE(store.boardKeyOK(3, key('q'), t0));
  EXPECT_EQ(store.boardDenyInfo(t0).n, 1000u);
  EXPECT_EQ(logged().size(), 22u);
}

TEST_F(BoardStoreTest, RefusalLogRule) {
  // The first 20 refusals are logged, then those whose number is a multiple of 500, so a screen
  // that keeps asking cannot flood the log.
  const std::pair<std::uint64_t, bool> cases[] = {{1, true},    {20, true},    {21, false},  {499, false},
                                                  {500, true},  {501, false},  {1000, true}, {1500, true},
                                                  {1999, false}};
  for (auto [n, want] : cases) EXPECT_EQ(board::logRefusal(n), want) << n;
}

// ---- fan-out ----

TEST_F(BoardStoreTest, FullQueueIsDroppedAndClosedOthersKeepReceiving) {
  // The slow queue has room for three lines and is not read in the loop, while the fast one is
  // emptied after each post. s0 to s2 fill the slow one, and s3 finds it full, which closes it and
  // ends its subscription.
  auto slow = queue(3), fast = queue();
  std::optional<board::Snapshot> snap;
  ASSERT_TRUE(store.subscribe(1, slow, snap));
  ASSERT_TRUE(store.subscribe(1, fast, snap));
  for (int i = 0; i < 5; ++i) {
    store.put(1, line("{}"), line("s" + std::to_string(i)));
    while (fast->pop()) {
    }
  }
  EXPECT_TRUE(slow->closed());
  EXPECT_FALSE(fast->closed());
  // The dropped screen keeps the lines it had queued.
  EXPECT_EQ(*slow->pop().value(), "s0");
  EXPECT_EQ(*slow->pop().value(), "s1");
  EXPECT_EQ(*slow->pop().value(), "s2");
  EXPECT_FALSE(slow->pop());
  auto info = store.boardInfo();
  ASSERT_EQ(info.mats.size(), 1u);
  EXPECT_EQ(info.mats[0].subs, 1);
  // Its own clean-up after the drop finds it gone and leaves the other one alone.
  store.unsubscribe(1, slow);
  EXPECT_EQ(store.boardInfo().mats[0].subs, 1);
  // Unsubscribing closes the queue as well. The mat stays in the list afterwards, with no screens.
  store.unsubscribe(1, fast);
  EXPECT_TRUE(fast->closed());
  EXPECT_EQ(store.boardInfo().mats[0].subs, 0);
}

TEST_F(BoardStoreTest, PostsReachOnlyTheirMat) {
  auto q1 = queue(), q2 = queue();
  std::optional<board::Snapshot> snap;
  store.subscribe(1, q1, snap);
  store.subscribe(2, q2, snap);
  auto l = line("x");
  // The first line is the state the store keeps for later screens, the second is what goes out to
  // the queues now.
  store.put(2, line("1"), l);
  EXPECT_EQ(q1->size(), 0u);
  ASSERT_EQ(q2->size(), 1u);
  EXPECT_EQ(q2->pop().value().get(), l.get());  // the very same bytes, not a copy
}

TEST_F(BoardStoreTest, SnapshotIsTheStateAtRegistration) {
  std::optional<board::Snapshot> snap;
  auto q = queue();
  ASSERT_TRUE(store.subscribe(6, q, snap));
  EXPECT_FALSE(snap);
  auto info = store.boardInfo();
  // Subscribing is enough to list a mat, even with nothing posted to it; age -1 marks that.
  ASSERT_EQ(info.mats.size(), 1u);
  EXPECT_EQ(info.mats[0].age, -1);
  EXPECT_FALSE(info.mats[0].state);

  // The text "null" is still a posted state, so the snapshot must be there and hold this same
  // string object.
  auto body = std::make_shared<const std::string>("null");
  store.put(6, body, line("p"));
  ASSERT_TRUE(store.subscribe(6, queue(), snap));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->last.get(), body.get());
  // Neither put nor subscribe takes an instant, so the age comes from the real clock and can only
  // be bounded, not compared exactly.
  EXPECT_GE(snap->ageMs, 0);
  EXPECT_LT(snap->ageMs, 60000);
  EXPECT_TRUE(store.boardInfo().mats[0].state);
}

TEST_F(BoardStoreTest, SixteenScreensPerMat) {
  std::optional<board::Snapshot> snap;
  std::vector<Queue> qs;
  for (std::size_t i = 0; i < board::kStreamsPerMat; ++i) {
    qs.push_back(queue());
    ASSERT_TRUE(store.subscribe(8, qs.back(), snap)) << i;
  }
  auto extra = queue();
  // The limit belongs to the mat, not the queue: the one refused here is accepted on mat 9, and a
  // screen leaving mat 8 frees a place for another.
  EXPECT_FALSE(store.subscribe(8, extra, snap));
  EXPECT_TRUE(store.subscribe(9, extra, snap));
  store.unsubscribe(8, qs[3]);
  EXPECT_TRUE(store.subscribe(8, queue(), snap));
}

TEST_F(BoardStoreTest, AdTestCountsScreensBeforeDroppingFullOnes) {
  std::optional<board::Snapshot> snap;
  auto full = queue(1);
  store.subscribe(1, full, snap);
  store.subscribe(1, queue(), snap);
  store.subscribe(1, queue(), snap);
  store.subscribe(2, queue(), snap);
  store.put(1, line("{}"), line("fills the small queue"));
  // An advert test goes to the screens of all mats: three on mat 1 and one on mat 2. The full one
  // is still in this count but is closed during the call, so the next call gives 3.
  EXPECT_EQ(store.adTest(line("t")), 4u);
  EXPECT_TRUE(full->closed());
  EXPECT_EQ(store.adTest(line("t")), 3u);
}

// ---- advert files ----

std::shared_ptr<const board::adFile> file(std::size_t n) {
  auto f = std::make_shared<board::adFile>();
  f->ctype = "video/mp4";
  f->data.assign(n, 'x');
  return f;
}

TEST_F(BoardStoreTest, AdvertTotalIsCappedAndAFullUploadKeepsTheOldFile) {
  const std::size_t big = board::kAdFileMax;
  const auto shared = file(big);  // one buffer under nine ids keeps the test light
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(store.putAdFile(testing_support::numbered("f", i), shared), BoardStore::AdPut::kOk);
  ASSERT_EQ(store.putAdFile("last", file(big - 10)), BoardStore::AdPut::kOk);
  // Nine files of the largest size and one 10 bytes short leave 10 bytes free. The shared buffer
  // is charged once per id, or the total would be far lower.
  EXPECT_EQ(store.adBytes(), board::kAdTotalMax - 10);
  EXPECT_EQ(store.putAdFile("new", file(11)), BoardStore::AdPut::kFull);
  EXPECT_FALSE(store.findAdFile("new"));
  EXPECT_EQ(store.putAdFile("new", file(10)), BoardStore::AdPut::kOk);
  EXPECT_EQ(store.adBytes(), board::kAdTotalMax);
  // Full: a larger replacement is refused and the old file stays; one of the same size is not.
  EXPECT_EQ(store.putAdFile("last", file(big - 9)), BoardStore::AdPut::kFull);
  EXPECT_EQ(store.findAdFile("last")->data.size(), big - 10);
  EXPECT_EQ(store.putAdFile("last", file(big - 10)), BoardStore::AdPut::kOk);
  EXPECT_EQ(store.putAdFile("last", file(big - 11)), BoardStore::AdPut::kOk);
  EXPECT_EQ(store.adBytes(), board::kAdTotalMax - 1);
  // An empty file is accepted and gives back all the bytes of the one it replaces.
  EXPECT_EQ(store.putAdFile("f0", file(0)), BoardStore::AdPut::kOk);
  EXPECT_EQ(store.adBytes(), board::kAdTotalMax - 1 - big);
}

TEST_F(BoardStoreTest, ConfigurationKeepsOnlyTheKeepSet) {
  store.putAdFile("a", file(3));
  store.putAdFile("b", file(5));
  store.putAdFile("poster-x", file(7));
  // Files outside the keep set are deleted. The result lists the names that are both wanted and
  // held, so "zz", never uploaded, is absent, and 3 + 7 = 10 bytes remain.
  auto have = store.putAdCfg(std::make_shared<const std::string>("{}"), 4, {"a", "poster-x", "zz"});
  EXPECT_EQ(have, (std::vector<std::string>{"a", "poster-x"}));
  EXPECT_EQ(store.adBytes(), 10u);
  EXPECT_FALSE(store.findAdFile("b"));
  auto view = store.adsView();
  EXPECT_EQ(*view.cfg, "{}");
  EXPECT_EQ(view.files, have);
  auto info = store.boardInfo();
  EXPECT_TRUE(info.ads);
  EXPECT_EQ(info.count, 4);
  EXPECT_TRUE(store.putAdCfg(std::make_shared<const std::string>("null"), 0, {}).empty());
  EXPECT_EQ(store.adBytes(), 0u);
}

TEST_F(BoardStoreTest, NothingPostedMeansNoConfigurationAndNoFiles) {
  auto view = store.adsView();
  // A null pointer means nothing was ever posted, unlike a posted configuration whose text is
  // "null".
  EXPECT_FALSE(view.cfg);
  EXPECT_TRUE(view.files.empty());
  auto info = store.boardInfo();
  EXPECT_FALSE(info.ads);
  EXPECT_EQ(info.count, 0);
  EXPECT_TRUE(info.mats.empty());
}

}  // namespace
