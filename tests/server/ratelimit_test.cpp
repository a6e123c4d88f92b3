/*
 * Checks the arithmetic of the per-network limits with time points passed in by hand, so that no
 * test has to sleep. Addresses are first reduced to a network or to canonical text. The run
 * limiter then grants one slot per network and interval, from its own memory or from a SharedSlots
 * object when it is given one. The attempt limiter is asked for the wait first and told of a
 * failure afterwards.
 */
#include <gtest/gtest.h>

#include "server/http/addresses.hpp"
#include "server/ratelimit.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

TEST(Network, AddressesBecomeTheirNetworks) {
  struct Case {
    const char* addr;
    int v4, v6;
    const char* want;
  } cases[] = {
      {"192.0.2.7", 24, 64, "192.0.2.0/24"},
      {"192.0.2.255", 24, 64, "192.0.2.0/24"},
      {"192.0.3.1", 24, 64, "192.0.3.0/24"},
      {"10.1.2.3", 16, 64, "10.1.0.0/16"},
      {"10.1.2.3", 32, 64, "10.1.2.3/32"},
      {"::ffff:192.0.2.7", 24, 64, "192.0.2.0/24"},
      {"2001:db8:1:2:3:4:5:6", 24, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", 24, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 24, 48, "2001:db8:1::/48"},
      {"[2001:db8::1]", 24, 64, "2001:db8::/64"},
      {"fe80::1%eth0", 24, 64, "fe80::/64"},
      {"not an address", 24, 64, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(networkOf(c.addr, c.v4, c.v6), c.want) << c.addr;
}

// Stricter than networkOf about zones: fe80::1%eth0 has a network but gives an empty text here.
TEST(Network, AddressesInTheirCanonicalText) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]", "192.0.2.7"},
      {"2001:0DB8:0:0::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"::1", "::1"},
      {"fe80::1%eth0", ""},
      {"[]", ""},
      {"not an address", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalAddress(c.addr), c.want) << c.addr;
}

TEST(RateLimit, OneRunPerNetworkPerInterval) {
  using namespace std::chrono;
  RateLimiter rl(seconds(60), 24, 64);
  RateLimiter::Clock::time_point t0{hours(1)};
  auto a = rl.acquire("192.0.2.7", t0);
  EXPECT_TRUE(a.granted);
  auto b = rl.acquire("192.0.2.99", t0 + seconds(10));  // same /24
  EXPECT_FALSE(b.granted);
  EXPECT_EQ(b.retryAfter, seconds(50));
  // 59.5 s after the grant, half a second is left, which plain whole seconds would cut to 0.
  auto c = rl.acquire("192.0.2.99", t0 + milliseconds(59500));
  EXPECT_FALSE(c.granted);
  EXPECT_EQ(c.retryAfter, seconds(1));                                // rounded up, never 0
  EXPECT_TRUE(rl.acquire("198.51.100.1", t0 + seconds(10)).granted);  // another network
  // The slot is free exactly 60 s after the grant; the two refusals in between did not push that
  // back.
  EXPECT_TRUE(rl.acquire("192.0.2.99", t0 + seconds(60)).granted);

  // A refused run gives its slot back.
  auto d = rl.acquire("203.0.113.5", t0);
  ASSERT_TRUE(d.granted);
  rl.release(d);
  EXPECT_TRUE(rl.acquire("203.0.113.5", t0 + seconds(1)).granted);

  // An interval of zero lifts the limit: one network is granted twice at the same instant.
  RateLimiter lifted(seconds(0), 24, 64);
  EXPECT_TRUE(lifted.acquire("192.0.2.7", t0).granted);
  EXPECT_TRUE(lifted.acquire("192.0.2.7", t0).granted);
}

// A shared place that grants every other slot, or fails.
class FakeSlots final : public SharedSlots {
 public:
  bool broken = false;
  int taken = 0, givenBack = 0;
  Result<Taken> take(const std::string&, std::chrono::milliseconds interval) override {
    if (broken) return fail("postgres: server closed the connection unexpectedly");
    Taken t;
    // taken is read before it grows, so the first and third calls are granted and the second is
    // not.
    t.granted = taken++ % 2 == 0;
    t.stamp = 1000;
    // For 60 s this is 30001 ms, which the limiter has to report as 31 s.
    t.retryAfter = interval / 2 + std::chrono::milliseconds(1);
    return t;
  }
  Status giveBack(const std::string&, int64_t stamp, std::optional<int64_t>) override {
    // Counts only a return that carries the stamp from take.
    givenBack += stamp == 1000;
    return {};
  }
};

TEST(RateLimit, SharedSlotsDecideInsteadOfMemory) {
  using namespace std::chrono;
  FakeSlots shared;
  RateLimiter rl(seconds(60), 24, 64, &shared);
  RateLimiter::Clock::time_point t0{hours(1)};
  auto a = rl.acquire("192.0.2.7", t0);
  ASSERT_TRUE(a.granted);
  auto b = rl.acquire("192.0.2.7", t0);
  EXPECT_FALSE(b.granted);
  EXPECT_EQ(b.retryAfter, seconds(31));  // rounded up
  rl.release(a);
  EXPECT_EQ(shared.givenBack, 1);
  shared.broken = true;
  // After two takes the counter would grant this one, so only the failure keeps granted false.
  auto c = rl.acquire("192.0.2.7", t0);
  EXPECT_FALSE(c.granted);
  ASSERT_TRUE(c.failure);  // neither granted nor refused: the caller answers 503
  EXPECT_NE(c.failure->text().find("closed the connection"), std::string::npos);
}

TEST(KeyAttempts, ANetworkWaitsAfterTooManyWrongKeys) {
  using namespace std::chrono;
  AttemptLimiter al(3, minutes(10));
  AttemptLimiter::Clock::time_point t0{hours(1)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(al.wait("192.0.2.0/24", t0 + seconds(i)), seconds(0)) << i;
    al.failed("192.0.2.0/24", t0 + seconds(i));
  }
  // The window ends at t0 + 600 s, and 3 s of it have passed.
  EXPECT_EQ(al.wait("192.0.2.0/24", t0 + seconds(3)), seconds(597));  // the window began with the first
  EXPECT_EQ(al.wait("198.51.100.0/24", t0 + seconds(3)), seconds(0));
  EXPECT_EQ(al.wait("192.0.2.0/24", t0 + minutes(10)), seconds(0));
  al.failed("192.0.2.0/24", t0 + minutes(10));  // a new window
  // One failure in the new window is below three, so the old count is gone.
  EXPECT_EQ(al.wait("192.0.2.0/24", t0 + minutes(10)), seconds(0));
}

}  // namespace
}  // namespace pelmora::server
