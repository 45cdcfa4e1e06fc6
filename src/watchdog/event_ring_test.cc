#include "watchdog/event_ring.h"

#include <gtest/gtest.h>

#include <string>

namespace yolvanex::watchdog {
namespace {

Event Numbered(int64_t id, std::string message, std::string action = {}, std::string service = {}) {
  Event e;
  e.id = id;
  e.family = "process";
  e.check = "service.check-" + std::to_string(id);
  e.severity = "ok";
  e.message = std::move(message);
  e.action = std::move(action);
  e.service = std::move(service);
  return e;
}

std::vector<int64_t> Ids(const std::vector<Event>& events) {
  std::vector<int64_t> ids;
  for (const Event& e : events) ids.push_back(e.id);
  return ids;
}

TEST(EventRing, KeepsTheNewestNewestFirstOverSeveralTurns) {
  EventRing ring(3);
  EXPECT_TRUE(ring.Newest().empty());
  ring.PushFront(Numbered(1, "a"));
  ring.PushFront(Numbered(2, "b"));
  EXPECT_EQ(Ids(ring.Newest()), (std::vector<int64_t>{2, 1}));
  for (int64_t id = 3; id <= 8; ++id) ring.PushFront(Numbered(id, "m"));
  EXPECT_EQ(ring.size(), 3u);
  EXPECT_EQ(Ids(ring.Newest()), (std::vector<int64_t>{8, 7, 6}));
}

// A slot that held a long text, an action and a service is taken by an
// event with a short text and neither: nothing of the one before shows.
TEST(EventRing, AnEventInAReusedSlotShowsOnlyItsOwnTexts) {
  EventRing ring(2);
  const std::string long_message(1000, 'x');
  ring.PushFront(Numbered(1, long_message, "restarted", "mariadb"));
  ring.PushFront(Numbered(2, "second"));
  ring.PushFront(Numbered(3, "short"));  // takes the first event's slot

  const std::vector<Event> events = ring.Newest();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, 3);
  EXPECT_EQ(events[0].message, "short");
  EXPECT_EQ(events[0].check, "service.check-3");
  EXPECT_EQ(events[0].action, "");
  EXPECT_EQ(events[0].service, "");
  EXPECT_EQ(events[1].message, "second");

  ring.PushFront(Numbered(4, long_message + "y", "fuser_killed", "lsws"));
  EXPECT_EQ(ring.Newest()[0].message, long_message + "y");
  EXPECT_EQ(ring.Newest()[0].service, "lsws");
}

}  // namespace
}  // namespace yolvanex::watchdog
