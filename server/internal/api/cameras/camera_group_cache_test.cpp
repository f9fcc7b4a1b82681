// The membership cache: one load serves every push for 5 seconds, and a
// failed load narrows the push instead of failing it.

#include "server/internal/api/cameras/camera_group_cache.h"

#include <gtest/gtest.h>

namespace nvr::api {
namespace {

using models::UUID;

// Stands in for the store: it counts the loads and can be made to fail. The loader keeps a pointer
// to this object, so it must outlive the cache.
struct Loads {
  int calls = 0;
  bool fail = false;
  cameraGroupMap map;
  membershipLoader loader() {
    return [this](const Context&) -> Result<cameraGroupMap> {
      ++calls;
      if (fail) return Fail("database is locked");
      return map;
    };
  }
};

TEST(CameraGroupCache, OneLoadServesFiveSeconds) {
  FakeClock clock;
  Loads loads;
  UUID cam = UUID::New(), alone = UUID::New(), a = UUID::New(), b = UUID::New();
  loads.map[cam] = {{.ID = b, .Name = "a-lobby"}, {.ID = a, .Name = "b-yard"}};
  cameraGroupCache cache(loads.loader(), Context(), clock);

  EXPECT_EQ(cache.getCameraGroupIDs(cam), (std::vector<UUID>{b, a}));  // stored order
  EXPECT_EQ(cache.getCameraGroupIDs(alone), std::vector<UUID>{});
  // At exactly 5 seconds the age still equals kMaxAge, which counts as fresh, so the erased camera
  // keeps its groups.
  clock.Advance(cameraGroupCache::kMaxAge);
  loads.map.erase(cam);
  EXPECT_EQ(cache.getCameraGroupIDs(cam), (std::vector<UUID>{b, a}));  // still cached
  EXPECT_EQ(loads.calls, 1);

  // Now the age is 5.001 seconds, so the next call loads again and sees the erasure.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.getCameraGroupIDs(cam), std::vector<UUID>{});
  EXPECT_EQ(loads.calls, 2);
}

TEST(CameraGroupCache, AFailedLoadAnswersEmptyAndIsTriedAgain) {
  FakeClock clock;
  Loads loads;
  UUID cam = UUID::New(), g = UUID::New();
  loads.map[cam] = {{.ID = g}};
  loads.fail = true;
  cameraGroupCache cache(loads.loader(), Context(), clock);

  EXPECT_EQ(cache.getCameraGroupIDs(cam), std::vector<UUID>{});
  // The clock stands still here: the failed load stored no map, so the next call loads at once.
  loads.fail = false;
  EXPECT_EQ(cache.getCameraGroupIDs(cam), std::vector<UUID>{g});
  EXPECT_EQ(loads.calls, 2);
}

}  // namespace
}  // namespace nvr::api
