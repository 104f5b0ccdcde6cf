/*
 * Checks the store that keeps the current programme of slides and tells subscribed screens what
 * changed. A body is first prepared, which decodes, hashes and encodes it without touching what is
 * stored, and then put, which compares it with the stored programme, raises the version if needed
 * and queues a state line, the changed slides and a ready line. A screen that subscribes gets a
 * snapshot to start from and later changes through its queue. Since the store can change between
 * the two steps, the last tests also prepare early, on helper threads, and compare with the plain
 * way.
 */
#include "screen/screen_store.hpp"
#include "numbered.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace screen {
namespace {

// A slide of a test programme, as JSON.
std::string slide(const std::string& k, const std::string& svg, const std::string& at = "t0", int mat = 1,
                  const std::string& label = "L") {
  // The JSON library escapes quotes in the svg. No hash is sent, since the store works it out from
  // label and svg.
  boost::json::object o{{"k", k}, {"label", label}, {"mat", mat}, {"at", at}, {"svg", svg}};
  return boost::json::serialize(o);
}

// The slides must already be JSON, and the title is pasted in as it is, so it may hold nothing
// that needs escaping.
std::string programme(const std::vector<std::string>& slides, bool on = true, const std::string& title = "T",
                      int interval = 10) {
  std::string s = R"({"on":)" + std::string(on ? "true" : "false") + R"(,"title":")" + title +
                  R"(","sub":"S","interval":)" + std::to_string(interval) + R"(,"items":[)";
  for (std::size_t i = 0; i < slides.size(); ++i) s += (i ? "," : "") + slides[i];
  return s + "]}";
}

putResult post(ScreenStore& st, const std::string& body) {
  auto p = st.prepare(body);
  // Not fatal, because an ASSERT cannot be used in a function that returns a value; a refused body
  // gives a default result instead.
  EXPECT_TRUE(p) << body;
  return p ? st.put(std::move(*p)) : putResult{};
}

boost::json::object parsed(const Line& l) { return boost::json::parse(*l).as_object(); }

// The events waiting in a screen's queue, as "state", "svg:<key>", "ready".
std::vector<std::string> drain(const Queue& q) {
  std::vector<std::string> out;
  // pop() returns nothing on an empty queue instead of waiting, so this ends at once and leaves
  // the queue empty for the next check.
  while (auto l = q->pop()) {
    auto o = parsed(*l);
    std::string ev(o.at("event").as_string());
    if (ev == "svg") ev.append(":").append(o.at("k").as_string());
    out.push_back(ev);
  }
  return out;
}

struct ScreenStoreTest : ::testing::Test {
  // Only lends its executor to the queues and is never run. Declared before the store so that it
  // is destroyed after it.
  boost::asio::io_context io;
  ScreenStore st;
  // Subscribes and throws the snapshot away, so the queue holds just the changes posted
  // afterwards. The capacity counts lines, not bytes.
  Queue screen(std::size_t cap = kQueueLines) {
    auto q = net::SubQueue::make(io.get_executor(), cap);
    std::vector<Line> snap;
    EXPECT_TRUE(st.subscribe(q, snap));
    return q;
  }
};

// Separates three results of a second post: how many slides travel again, whether the version
// rises, and what a screen is sent. A reorder changes no slide but does change the list in the
// state line, so it gives 0 changed, one version more, and state and ready without any svg.
TEST_F(ScreenStoreTest, ChangeDetectionTable) {
  const std::string a = slide("a", "<svg>A</svg>"), b = slide("b", "<svg>B</svg>");
  const std::string first = programme({a, b});
  struct Case {
    const char* name;
    std::string second;
    std::int64_t changed;
    bool newVersion;
    std::vector<std::string> events;  // what a screen receives from the second post
  } cases[] = {
      {"same programme", first, 0, false, {}},
      {"title only", programme({a, b}, true, "T2"), 0, true, {"state", "ready"}},
      {"interval only", programme({a, b}, true, "T", 20), 0, true, {"state", "ready"}},
      {"interval 4 (so 12)", programme({a, b}, true, "T", 4), 0, true, {"state", "ready"}},
      {"reorder", programme({b, a}), 0, true, {"state", "ready"}},
      {"at of one slide", programme({a, slide("b", "<svg>B</svg>", "t1")}), 1, true, {"state", "svg:b", "ready"}},
      {"svg of one slide", programme({slide("a", "<svg>A2</svg>"), b}), 1, true, {"state", "svg:a", "ready"}},
      {"label of one slide", programme({a, slide("b", "<svg>B</svg>", "t0", 1, "L2")}), 1, true,
       {"state", "svg:b", "ready"}},
      {"mat of one slide", programme({a, slide("b", "<svg>B</svg>", "t0", 9)}), 0, false, {}},
      {"one slide removed", programme({a}), 0, true, {"state", "ready"}},
      {"one slide added", programme({a, b, slide("c", "")}), 1, true, {"state", "svg:c", "ready"}},
      {"off with slides", programme({a, b}, false), 0, true, {"state", "ready"}},
      {"null body", "null", 0, true, {"state", "ready"}},
      {"duplicate key: the first counts", programme({a, b, slide("a", "<svg>other</svg>")}), 0, false, {}},
      {"empty key ignored", programme({a, b, slide("", "<svg>x</svg>")}), 0, false, {}},
  };
  for (const auto& c : cases) {
    // A new store for each case, so that the first post always meets an empty one and the cases do
    // not build on each other.
    ScreenStore fresh;
    auto q = net::SubQueue::make(io.get_executor(), kQueueLines);
    const auto r1 = post(fresh, first);
    std::vector<Line> snap;
    // Subscribed after the first post, so the queue shows the events of the second alone.
    ASSERT_TRUE(fresh.subscribe(q, snap));
    const auto r2 = post(fresh, c.second);
    EXPECT_EQ(r2.changed, c.changed) << c.name;
    EXPECT_EQ(r2.ver, r1.ver + (c.newVersion ? 1 : 0)) << c.name;
    // Counts the screens connected, so it is 1 even where the post changed nothing and no line was
    // sent.
    EXPECT_EQ(r2.screens, 1) << c.name;
    EXPECT_EQ(drain(q), c.events) << c.name;
    EXPECT_EQ(fresh.scrCount().ver, r2.ver) << c.name;
  }
}

TEST_F(ScreenStoreTest, UnchangedSlideKeepsItsStoredLabelAndMat) {
  post(st, programme({slide("a", "<svg/>", "t0", 1)}));
  post(st, programme({slide("a", "<svg/>", "t0", 7)}, true, "T2"));  // title changes, mat does not count
  // The new title made a new version, yet slide a counts as unchanged and its stored entry stays,
  // mat 1 included.
  auto items = parsed(st.snapshot().front()).at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].as_object().at("mat").as_int64(), 1);
  // Only `at` changed: the slide travels again with the same hash, and takes the new mat.
  auto q = screen();
  // The hash covers label and svg but not `at`, which is why it survives the next post although
  // the slide is sent again.
  const std::string h0(items[0].as_object().at("h").as_string());
  post(st, programme({slide("a", "<svg/>", "t1", 7)}, true, "T2"));
  std::vector<Line> got;
  while (auto l = q->pop()) got.push_back(*l);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(parsed(got[1]).at("h").as_string(), h0);
  EXPECT_EQ(parsed(got[0]).at("items").as_array()[0].as_object().at("mat").as_int64(), 7);
}

// The interval is brought into range before it is compared. 4, 61, 12 and a missing one, which
// reads as 0, all become 12, so four posts leave the version at 1; 5 and 60 are kept as they are
// and raise it to 2 and 3.
TEST_F(ScreenStoreTest, IntervalsOutsideFiveToSixtyAreAllTwelve) {
  const auto r4 = post(st, programme({}, true, "T", 4));
  EXPECT_EQ(r4.ver, 1);
  EXPECT_EQ(post(st, programme({}, true, "T", 61)).ver, 1);
  EXPECT_EQ(post(st, programme({}, true, "T", 12)).ver, 1);
  EXPECT_EQ(post(st, R"({"on":true,"title":"T","sub":"S","items":[]})").ver, 1);
  EXPECT_EQ(parsed(st.snapshot().front()).at("interval").as_int64(), 12);
  EXPECT_EQ(post(st, programme({}, true, "T", 5)).ver, 2);
  EXPECT_EQ(post(st, programme({}, true, "T", 60)).ver, 3);
  EXPECT_EQ(parsed(st.snapshot().front()).at("interval").as_int64(), 60);
}

TEST_F(ScreenStoreTest, OffThenOnSendsEverySlideAgain) {
  post(st, programme({slide("a", "<svg>A</svg>"), slide("b", "<svg>B</svg>")}));
  auto q = screen();
  auto off = post(st, programme({slide("a", "<svg>A</svg>")}, false));
  // The slide in this body does not count, and switching off forgets the stored ones. The next
  // post therefore finds nothing to compare with, and both slides count as changed though their
  // content is the same as before.
  EXPECT_EQ(off.changed, 0);
  auto on = post(st, programme({slide("a", "<svg>A</svg>"), slide("b", "<svg>B</svg>")}));
  EXPECT_EQ(on.changed, 2);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"state", "ready", "state", "svg:a", "svg:b", "ready"}));
}

TEST_F(ScreenStoreTest, AtMost300SlidesAndTheFirstOfAKey) {
  std::vector<std::string> slides;
  for (int i = 0; i < 301; ++i) slides.push_back(slide(testing_support::numbered("s", i), "<svg/>"));
  // Now 302 slides with 301 different keys. The repeated s0 takes up no place, so s0 to s299 are
  // kept and s300 is the one left out.
  slides.insert(slides.begin() + 1, slide("s0", "<svg>dup</svg>"));
  auto r = post(st, programme(slides));
  EXPECT_EQ(r.changed, 300);
  const auto snap = st.snapshot();
  auto items = parsed(snap.front()).at("items").as_array();
  ASSERT_EQ(items.size(), 300u);
  EXPECT_EQ(items[0].as_object().at("k").as_string(), "s0");
  // The hash shows that the text of the first s0 was kept, not that of the duplicate.
  EXPECT_EQ(items[0].as_object().at("h").as_string(), slideHash("L", "<svg/>"));
  EXPECT_EQ(items[299].as_object().at("k").as_string(), "s299");
  // One state line, 300 slides of one record each, and one ready line.
  EXPECT_EQ(snap.size(), 302u);
}

TEST_F(ScreenStoreTest, SnapshotBeforeAnyPostAndAfter) {
  auto snap = st.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(*snap[0], "{\"event\":\"state\",\"interval\":0,\"items\":[],\"on\":false,\"sub\":\"\",\"title\":\"\",\"ver\":0}\n");
  EXPECT_EQ(*snap[1], "{\"event\":\"ready\",\"ver\":0}\n");

  // 30001 bytes are one more than a record holds, so b needs two records, while the empty svg of a
  // still gets one.
  post(st, programme({slide("b", std::string(30001, 'x')), slide("a", "")}));
  snap = st.snapshot();
  std::vector<std::string> events;
  for (const auto& l : snap) {
    auto o = parsed(l);
    std::string ev(o.at("event").as_string());
    if (o.contains("k")) ev.append(":").append(o.at("k").as_string()).append("#").append(std::to_string(o.at("i").as_int64()));
    events.push_back(std::move(ev));
  }
  // Slides come in the order of the programme, not sorted by key, and the records of one slide
  // stay together.
  EXPECT_EQ(events, (std::vector<std::string>{"state", "svg:b#0", "svg:b#1", "svg:a#0", "ready"}));
  EXPECT_EQ(parsed(snap.back()).at("ver").as_int64(), 1);
}

TEST_F(ScreenStoreTest, EveryScreenGetsTheSameBytesAndAFullQueueIsDropped) {
  auto wide = screen();
  auto narrow = screen(2);  // less room than one change of a slide takes: state, svg, ready
  auto r = post(st, programme({slide("a", "<svg/>")}));
  // The count is taken after the full queue was dropped, so only the wide screen is in it.
  EXPECT_EQ(r.screens, 1);
  EXPECT_EQ(st.scrCount().screens, 1);
  EXPECT_TRUE(narrow->closed());
  EXPECT_EQ(narrow->size(), 0u);  // all or nothing of a change
  ASSERT_EQ(wide->size(), 3u);

  // A second wide screen shares the very records of the next change.
  auto wide2 = screen();
  post(st, programme({slide("a", "<svg>2</svg>")}));
  // Clears the first change, which wide2 never saw, so that both queues now start at the same
  // record.
  wide->pop(), wide->pop(), wide->pop();
  // Compares addresses, not text: a change is encoded once and the queues share the lines.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wide->pop()->get(), wide2->pop()->get());

  // A dropped screen still drains what it had before its queue was closed.
  auto slow = screen(4);
  post(st, programme({slide("a", "<svg>3</svg>")}));    // 3 lines fit
  auto dropped = post(st, programme({slide("a", "<svg>4</svg>")}));  // 3 more do not
  // The two wide screens remain. The slow one had 3 of its 4 places taken, so the next 3 lines did
  // not fit and it was dropped.
  EXPECT_EQ(dropped.screens, 2);
  EXPECT_TRUE(slow->closed());
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"state", "svg:a", "ready"}));
  st.unsubscribe(slow);  // the stream's own clean-up afterwards changes nothing
  EXPECT_EQ(st.scrCount().screens, 2);
}

TEST_F(ScreenStoreTest, At64ScreensTheNextIsRefusedAndLeavingFreesARoom) {
  std::vector<Queue> qs;
  for (std::size_t i = 0; i < kMaxScreens; ++i) qs.push_back(screen());
  auto extra = net::SubQueue::make(io.get_executor(), kQueueLines);
  std::vector<Line> snap;
  // A refused screen gets no snapshot either, so the caller has nothing to send.
  EXPECT_FALSE(st.subscribe(extra, snap));
  EXPECT_TRUE(snap.empty());
  EXPECT_EQ(st.scrCount().screens, 64);
  st.unsubscribe(qs[5]);
  EXPECT_TRUE(qs[5]->closed());
  EXPECT_TRUE(st.subscribe(extra, snap));
  // Nothing was posted, so the snapshot is just the state and ready lines.
  EXPECT_EQ(snap.size(), 2u);
}

TEST_F(ScreenStoreTest, APreparedPostStaysRightWhenAnotherPostLandsFirst) {
  post(st, programme({slide("a", "<svg>A</svg>")}));
  // Prepared while the store holds slide a with this hash: its records are not encoded.
  auto late = st.prepare(programme({slide("a", "<svg>A</svg>")}, true, "T2"));
  ASSERT_TRUE(late);
  // Replaces the slide that the prepared post relied on, so its hash no longer matches what is
  // stored.
  post(st, programme({slide("a", "<svg>B</svg>")}));
  auto q = screen();
  // put() has to compare with the store as it is now, not as it was in prepare(). Slide a differs
  // again, so it counts as changed, and its missing records must be made here.
  auto r = st.put(std::move(*late));
  EXPECT_EQ(r.changed, 1);
  std::vector<Line> got;
  while (auto l = q->pop()) got.push_back(*l);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(parsed(got[1]).at("d").as_string(), "<svg>A</svg>");
  EXPECT_EQ(parsed(got[1]).at("h").as_string(), slideHash("L", "<svg>A</svg>"));
}

// Shared out with a helper thread, a programme's slides get the same fingerprints and the
// same records as on one thread, in the slides' order; duplicate keys still keep the first.
TEST_F(ScreenStoreTest, SlidesSharedWithAHelperComeOutTheSame) {
  std::vector<std::string> slides;
  // The remainder makes the last three slides repeat s0, s1 and s2, leaving 37 keys. The lengths
  // run from 1000 to 28300 bytes, so the work is uneven but each slide fits one record.
  for (int i = 0; i < 40; ++i)
    slides.push_back(slide(testing_support::numbered("s", i % 37), std::string(1000 + 700 * i, static_cast<char>('a' + i % 26))));
  const std::string body = programme(slides);
  std::vector<std::thread> helpers;
  // Starts a real thread for each task and keeps it in the list, so the test can count the helpers
  // and join them.
  const parallel::Spawn spread = [&helpers](std::function<void()> f) { helpers.emplace_back(std::move(f)); };
  auto one = st.prepare(body);
  auto two = st.prepare(body, spread);
  // Joined before the first ASSERT, since leaving the test with a running thread in the list would
  // end the whole process.
  for (auto& t : helpers) t.join();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(helpers.size(), 2u);  // one helper for the fingerprints, one for the records
  ASSERT_EQ(one->slides.size(), 37u);
  ASSERT_EQ(two->slides.size(), one->slides.size());
  for (std::size_t i = 0; i < one->slides.size(); ++i) {
    EXPECT_EQ(two->slides[i].item.k, one->slides[i].item.k);
    EXPECT_EQ(two->slides[i].item.h, one->slides[i].item.h);
    ASSERT_EQ(two->slides[i].lines.size(), one->slides[i].lines.size()) << i;
    for (std::size_t j = 0; j < one->slides[i].lines.size(); ++j)
      EXPECT_EQ(*two->slides[i].lines[j], *one->slides[i].lines[j]);
  }
}

// A post read while it arrives, its slides hashed and encoded by helper threads as they come,
// is prepared exactly as the whole body is, also when the store changes in between: a slide
// the store held when its work ran (not encoded then) but not when the post is prepared.
TEST_F(ScreenStoreTest, APostReadWhileItArrivesComesOutAsTheWholeBody) {
  post(st, programme({slide("a", "<svg>A</svg>"), slide("b", "<svg>B</svg>")}));
  // Against the stored programme, a is the same, b has a new svg, c is new and empty, and the
  // second a is a duplicate to be ignored.
  std::vector<std::string> slides{slide("a", "<svg>A</svg>"), slide("b", "<svg>B2</svg>"), slide("c", ""),
                                  slide("a", "<svg>again</svg>")};
  // The lengths pass 30000 bytes from the twelfth slide on and end at 58883, so both one-record
  // and two-record slides occur.
  for (int i = 0; i < 40; ++i) slides.push_back(slide(testing_support::numbered("s", i), std::string(20000 + 997 * i, 'x')));
  const std::string body = programme(slides);

  std::vector<std::thread> helpers;
  const parallel::Spawn spread = [&helpers](std::function<void()> f) { helpers.emplace_back(std::move(f)); };
  EarlySlides early(st, spread);
  // Called for each slide as soon as it has been read, which lets its hashing start while the rest
  // of the body is still to come.
  ProgrammeFeed feed(body.size(), [&early](const scrItem& it) { early.add(it); });
  // Pieces of 4096 bytes fall anywhere in the JSON, so slides and their texts are cut in the
  // middle.
  for (std::size_t at = 0; at < body.size(); at += 4096) feed.write(std::string_view(body).substr(at, 4096));
  auto in = feed.finish();
  ASSERT_TRUE(in);
  // Comes after the feed has ended, when no more slides can be added.
  early.finish();
  post(st, programme({slide("a", "<svg>other</svg>")}));  // a is no longer held with its hash

  // Takes the programme already decoded, so unlike the call below it cannot be refused and returns
  // no optional. The early work is handed in to be used again where it still holds.
  auto got = st.prepare(std::move(*in), spread, &early);
  // The reference: the same body in one piece and on one thread. Preparing does not change the
  // store, so both calls compare with the same stored slide a.
  auto want = st.prepare(body);
  for (auto& t : helpers) t.join();
  EXPECT_GE(helpers.size(), 43u);  // a task per slide told of, and the helpers of prepare()
  ASSERT_TRUE(want);
  // a, b and c plus the 40 numbered ones; the repeated a is gone.
  ASSERT_EQ(got.slides.size(), 43u);
  ASSERT_EQ(want->slides.size(), got.slides.size());
  for (std::size_t i = 0; i < got.slides.size(); ++i) {
    SCOPED_TRACE(got.slides[i].item.k);
    EXPECT_EQ(got.slides[i].item.k, want->slides[i].item.k);
    EXPECT_EQ(got.slides[i].item.h, want->slides[i].item.h);
    ASSERT_EQ(got.slides[i].lines.size(), want->slides[i].lines.size());
    ASSERT_FALSE(got.slides[i].lines.empty());  // none of them is held with its hash now
    for (std::size_t j = 0; j < got.slides[i].lines.size(); ++j)
      EXPECT_EQ(*got.slides[i].lines[j], *want->slides[i].lines[j]);
  }
}

}  // namespace
}  // namespace screen
