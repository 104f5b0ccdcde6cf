/*
 * Checks the topic relay from parsing a topic list, through encoding a record as JSON, to queueing
 * that record for each matching subscriber. Tests publish, then pop the subscriber's queue by hand
 * and decode what comes out, so no event loop is run. The relay tests share a fixture that gives
 * each test a fresh relay. They lean on two limits the relay keeps per queue, a record count and a
 * byte total, and check that hitting one costs records only to the subscriber that stopped
 * reading.
 */
#include "hall/relay.hpp"
#include "numbered.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>

namespace {

using Topics = std::vector<std::string>;

// An empty queue gives a marker that is not JSON, so passing the result to decode throws and a
// missing record fails the test.
std::string popText(hall::Sub& s) {
  auto it = s.ch->pop();
  return it ? **it : std::string("<none>");
}

// The parse throws on malformed text and on anything left after the value, so each decoded record
// is also checked to be exactly one JSON value.
boost::json::object decode(const std::string& rec) { return boost::json::parse(rec).as_object(); }

}  // namespace

// An invalid name is dropped whole, neither trimmed nor split: "a b,c" gives only c, and "a\n"
// gives nothing. A repeat keeps its first place, so "b,a,b,a" gives b, a.
TEST(ParseTopics, KeepsValidNamesOnceInOrder) {
  const std::string n64(64, 'x'), n65(65, 'x');
  struct Case {
    std::string in;
    Topics want;
  };
  const Case cases[] = {
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "b"}},
      {"a,b,a", {"a", "b"}},
      {"b,a,b,a", {"b", "a"}},
      {"A,a", {"A", "a"}},
      {"Az09_-", {"Az09_-"}},
      {n64, {n64}},
      {n65, {}},
      {n65 + ",ok", {"ok"}},
      {"a.b", {}},
      {"a b,c", {"c"}},
      {"", {}},
      {",", {}},
      {",,x,", {"x"}},
      {"é", {}},
      {"a\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hall::parseTopics(c.in), c.want) << c.in;
}

TEST(RecordIds, TwelveLowerHexDigitsAndFresh) {
  hall::RecordIds ids;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = ids.next();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set swallows repeats, so one id drawn twice would leave it below 200.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Event, MemberOrderByKind) {
  hall::RecordIds ids;
  const auto open = hall::event(ids, "open", "a,b", "ignored");
  const auto msg = hall::event(ids, "message", "a", "hi");
  const auto keep = hall::event(ids, "keepalive", "a,b", "ignored");
  // A parsed Boost.JSON object iterates in the order its members were inserted, so these keys come
  // out in the order they stand in the record's text.
  auto keysOf = [](const std::string& rec) {
    std::vector<std::string> keys;
    for (const auto& kv : decode(rec)) keys.emplace_back(kv.key());
    return keys;
  };
  EXPECT_EQ(keysOf(open), (Topics{"event", "id", "time", "topic"}));
  EXPECT_EQ(keysOf(keep), (Topics{"event", "id", "time", "topic"}));
  EXPECT_EQ(keysOf(msg), (Topics{"event", "id", "message", "time", "topic"}));
  EXPECT_EQ(decode(open).at("topic").as_string(), "a,b");
  EXPECT_EQ(decode(msg).at("message").as_string(), "hi");
  // Compact, and nothing after the object.
  EXPECT_EQ(msg.find(' '), std::string::npos);
  EXPECT_EQ(msg.back(), '}');
  const auto now = std::time(nullptr);
  const auto t = decode(msg).at("time").as_int64();
  // The record was stamped a little before now was read, so the two may differ slightly on a slow
  // run.
  EXPECT_LE(std::llabs(t - now), 5);
  const auto prefix = std::string(R"({"event":"message","id":")");
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
}

TEST(Event, EscapesHtmlSeparatorsAndInvalidUtf8) {
  hall::RecordIds ids;
  struct Case {
    std::string message;
    std::string wire;     // as it appears inside the record
    std::string decoded;  // what a JSON reader makes of it
  };
  const Case cases[] = {
      {"x<y & z>", R"("x\u003cy \u0026 z\u003e")", "x<y & z>"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", "a\u2028b\u2029c"},
      {std::string("a\xff" "b"), R"("a\ufffdb")", "a\uFFFDb"},
      {"q\"\\\n", R"("q\"\\\n")", "q\"\\\n"},
      {"", R"("")", ""},
  };
  for (const auto& c : cases) {
    const auto rec = hall::event(ids, "message", "t", c.message);
    // The wire text includes both quotes, so the whole value has to match, not just a part of it.
    EXPECT_NE(rec.find(R"("message":)" + c.wire), std::string::npos) << rec;
    EXPECT_EQ(decode(rec).at("message").as_string(), c.decoded) << rec;
  }
}

TEST(Event, SameSecondDifferentIds) {
  hall::RecordIds ids;
  const auto a = decode(hall::event(ids, "message", "t", "x"));
  const auto b = decode(hall::event(ids, "message", "t", "x"));
  EXPECT_NE(a.at("id"), b.at("id"));
  // The two calls may fall on either side of a second's turn, hence a difference of 1 is allowed.
  EXPECT_LE(b.at("time").as_int64() - a.at("time").as_int64(), 1);
}

class RelayTest : public ::testing::Test {
 protected:
  // Declared before the relay so that it is destroyed after it; the subscribers' queues are made
  // on its executor.
  boost::asio::io_context io;
  hall::Relay relay;
  // The result is null when the relay refuses the subscriber.
  std::shared_ptr<hall::Sub> add(Topics t) { return relay.add(io.get_executor(), std::move(t)); }
};

TEST_F(RelayTest, DeliversByTopic) {
  auto ab = add({"a", "b"});
  auto c = add({"c"});
  ASSERT_TRUE(ab && c);
  relay.publish("a", "1");
  relay.publish("b", "2");
  relay.publish("c", "3");
  relay.publish("nobody", "4");
  EXPECT_EQ(decode(popText(*ab)).at("message").as_string(), "1");
  EXPECT_EQ(decode(popText(*ab)).at("message").as_string(), "2");
  // Two topics feed one queue in publish order; nothing for c or for the topic without subscribers
  // may have landed in it.
  EXPECT_FALSE(ab->ch->pop());
  auto rc = decode(popText(*c));
  EXPECT_EQ(rc.at("message").as_string(), "3");
  EXPECT_EQ(rc.at("topic").as_string(), "c");
  EXPECT_FALSE(c->ch->pop());
}

TEST_F(RelayTest, EverySubscriberGetsTheSameBytes) {
  auto s1 = add({"t"});
  auto s2 = add({"x", "t"});
  relay.publish("t", "m");
  auto r1 = s1->ch->pop(), r2 = s2->ch->pop();
  ASSERT_TRUE(r1 && r2);
  // Compares the pointers, not the text: equal copies would fail.
  EXPECT_EQ(r1->get(), r2->get()) << "one encoding shared, not copies";
}

TEST_F(RelayTest, LimitCountsSubscribersNotTopics) {
  std::vector<std::shared_ptr<hall::Sub>> subs;
  // Each subscriber takes the same ten topics, so a limit that counted topic registrations would
  // refuse long before kMaxSubs, and topicCount stays at 10.
  for (int i = 0; i < hall::Relay::kMaxSubs; ++i) {
    Topics t;
    for (int k = 0; k < 10; ++k) t.push_back(testing_support::numbered("t", k));
    subs.push_back(add(std::move(t)));
    ASSERT_TRUE(subs.back()) << i;
  }
  EXPECT_EQ(relay.relSubs(), hall::Relay::kMaxSubs);
  EXPECT_FALSE(add({"other"})) << "too many subscribers";
  EXPECT_EQ(relay.relSubs(), hall::Relay::kMaxSubs);
  EXPECT_EQ(relay.topicCount(), 10u) << "a refused add registers nothing";
  relay.remove(*subs.back());
  // Dropped from the list so that the closing loop does not remove this subscriber a second time.
  subs.pop_back();
  auto again = add({"other"});
  EXPECT_TRUE(again);
  relay.remove(*again);
  for (auto& s : subs) relay.remove(*s);
  EXPECT_EQ(relay.relSubs(), 0);
  EXPECT_EQ(relay.topicCount(), 0u);
}

TEST_F(RelayTest, FullQueueLosesRecordsForThatSubscriberOnly) {
  auto stalled = add({"t"});
  auto reader = add({"t"});
  // More than the queue's capacity of 64, so the stalled subscriber loses the last 36 while the
  // reader, emptied after each publish, gets the full 100.
  const int total = 100;
  int readerGot = 0;
  for (int i = 0; i < total; ++i) {
    relay.publish("t", std::to_string(i));
    while (auto it = reader->ch->pop()) {
      EXPECT_EQ(decode(**it).at("message").as_string(), std::to_string(readerGot));
      ++readerGot;
    }
  }
  EXPECT_EQ(readerGot, total);
  EXPECT_EQ(stalled->ch->size(), hall::Relay::kQueueCapacity);
  // The stalled one holds the first 64; once it makes room, later records reach it again.
  for (std::size_t i = 0; i < hall::Relay::kQueueCapacity; ++i)
    EXPECT_EQ(decode(popText(*stalled)).at("message").as_string(), std::to_string(i));
  relay.publish("t", "late");
  EXPECT_EQ(decode(popText(*stalled)).at("message").as_string(), "late");
  EXPECT_EQ(relay.relSubs(), 2) << "still registered";
}

// The largest records (64 KiB of control bytes, six bytes each once escaped): an empty queue
// takes one whatever its size, a stalled subscriber holds no more than the byte bound, the
// records past it are lost for it alone, and its string holds little more than its bytes.
TEST_F(RelayTest, LargestRecordsAreLostPastTheByteBound) {
  auto stalled = add({"t"});
  auto reader = add({"t"});
  const std::string message(65536, '\x01');
  const int total = 8;
  int readerGot = 0;
  for (int i = 0; i < total; ++i) {
    relay.publish("t", message);
    while (auto it = reader->ch->pop()) {
      EXPECT_GE((*it)->size(), 6 * message.size());
      // The queue counts a string's capacity, not its length, so spare room would use up the byte
      // bound; an eighth of the size plus 64 bytes is tolerated.
      EXPECT_LE(net::SubQueue::bytesOf(*it), (*it)->size() + (*it)->size() / 8 + 64) << "room left unused";
      ++readerGot;
    }
  }
  EXPECT_EQ(readerGot, total);
  const std::size_t held = stalled->ch->size();
  EXPECT_GE(held, 1u) << "the largest record must fit an empty queue";
  EXPECT_LT(held, static_cast<std::size_t>(total)) << "records past the byte bound are lost";
  EXPECT_LE(stalled->ch->bytes(), hall::Relay::kQueueBytes);
  // Guards the other side of the bound: the queue must be so full that another message of this
  // size would not fit.
  EXPECT_GT(stalled->ch->bytes() + 6 * message.size(), hall::Relay::kQueueBytes)
      << "a record that fitted was lost";
  // Popping gives the bytes back, which is what lets the small record below be accepted.
  while (stalled->ch->pop()) {
  }
  relay.publish("t", "late");
  EXPECT_EQ(decode(popText(*stalled)).at("message").as_string(), "late");
}

TEST_F(RelayTest, RemoveStopsDeliveryAndDropsEmptyTopics) {
  auto a = add({"t", "u"});
  auto b = add({"t"});
  EXPECT_EQ(relay.topicCount(), 2u);
  relay.remove(*a);
  EXPECT_EQ(relay.topicCount(), 1u) << "u had only the removed subscriber";
  relay.publish("t", "x");
  relay.publish("u", "y");
  // The test still holds the removed subscriber, so its queue can be read to show that neither
  // publish reached it.
  EXPECT_FALSE(a->ch->pop());
  EXPECT_TRUE(b->ch->pop());
  relay.remove(*b);
  EXPECT_EQ(relay.topicCount(), 0u);
  EXPECT_EQ(relay.relSubs(), 0);
}

// A publish says when a reader has fallen a quarter of its queue behind, so that the sender
// can let the other loops catch up; a reader that keeps up never says so.
TEST_F(RelayTest, PublishTellsWhenAReaderFallsBehind) {
  auto slow = add({"t"});
  auto quick = add({"t"});
  ASSERT_TRUE(slow && quick);
  // Runs two publishes past a full queue, so the answer must stay true even when the slow reader's
  // record is refused.
  for (std::size_t i = 1; i <= hall::Relay::kQueueCapacity + 2; ++i) {
    const bool behind = relay.publish("t", "m");
    EXPECT_FALSE(quick->ch->pop() == std::nullopt);
    // The record just published counts: with a capacity of 64 the answer is false at i = 15 and
    // true from i = 16.
    EXPECT_EQ(behind, i >= hall::Relay::kQueueCapacity / 4) << i;
  }
  // The slow reader is still behind on t, but the answer concerns only the topic published to.
  EXPECT_FALSE(relay.publish("other", "m"));
}
