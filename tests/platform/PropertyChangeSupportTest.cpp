/*
 * Tests the registration of listeners and the delivery of property changes. Listeners are
 * registered either for all properties or for one name, and the two registrations are removed
 * separately. The first test follows two recording listeners through adding, firing and removing;
 * the second counts calls to find out which pairs of old and new values are announced at all. The
 * listener objects are kept in variables where they have to be removed later.
 */
#include "platform/PropertyChangeSupport.h"

#include <gtest/gtest.h>

namespace brelvox {
namespace {

TEST(PropertyChangeSupport, ListenersHearAllOrTheirNamedPropertyOnly) {
  PropertyChangeSupport support;
  std::vector<PropertyChangeEvent> all;
  std::vector<PropertyChangeEvent> volume;
  auto allListener = makePropertyChangeListener([&](const PropertyChangeEvent& e) { all.push_back(e); });
  auto volumeListener = makePropertyChangeListener([&](const PropertyChangeEvent& e) { volume.push_back(e); });
  support.addPropertyChangeListener(allListener);
  support.addPropertyChangeListener("volume", volumeListener);
  // Nobody registered for title by name; the listener for all properties is enough.
  EXPECT_TRUE(support.hasListeners("title"));

  support.firePropertyChange("volume", Json(1), Json(2));
  support.firePropertyChange("title", std::nullopt, Json("A"));
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(volume.size(), 1u);
  EXPECT_EQ(volume[0].propertyName, "volume");
  EXPECT_EQ(volume[0].oldValue, Json(1));
  EXPECT_EQ(volume[0].newValue, Json(2));
  // A missing old value reaches the listener as missing, not as a JSON null.
  EXPECT_FALSE(all[1].oldValue.has_value());

  support.removePropertyChangeListener(volumeListener);  // not registered for all: nothing happens
  support.firePropertyChange("volume", Json(2), Json(3));
  // The count rises from 1 to 2 because the registration by name is still in place.
  EXPECT_EQ(volume.size(), 2u);
  support.removePropertyChangeListener("volume", volumeListener);
  support.removePropertyChangeListener(allListener);
  support.firePropertyChange("volume", Json(3), Json(4));
  EXPECT_EQ(volume.size(), 2u);
  // The three are volume, title and volume again; the last change came after the removal.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_FALSE(support.hasListeners("volume"));
}

TEST(PropertyChangeSupport, EqualValuesAreNotAnnouncedButAbsenceCounts) {
  PropertyChangeSupport support;
  int told = 0;
  support.addPropertyChangeListener(makePropertyChangeListener([&](const PropertyChangeEvent&) { ++told; }));
  struct Case {
    std::optional<Json> oldValue, newValue;
    bool announced;
  };
  // Values are compared by content, so two separately parsed objects count as equal, but the
  // integer 1 and the floating 1.0 do not. Two missing values are announced, while two JSON nulls
  // are not.
  const Case cases[] = {
      {Json(1), Json(1), false},
      {Json::parse(R"({"a": [1]})"), Json::parse(R"({"a": [1]})"), false},
      {Json(1), Json(1.0), true},
      {Json("a"), Json("A"), true},
      {std::nullopt, std::nullopt, true},
      {Json(nullptr), Json(nullptr), false},
      {std::nullopt, Json(1), true},
      {Json(1), std::nullopt, true},
  };
  for (const auto& c : cases) {
    // The counter runs on over all cases, so each one is judged by the difference.
    int before = told;
    support.firePropertyChange("p", c.oldValue, c.newValue);
    EXPECT_EQ(told - before, c.announced ? 1 : 0) << (c.oldValue ? c.oldValue->dump() : "none") << " -> "
                                                  << (c.newValue ? c.newValue->dump() : "none");
  }
}

}  // namespace
}  // namespace brelvox
