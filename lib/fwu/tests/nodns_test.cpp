// Installs the fixture resolver before any test of this program runs, so
// that nothing here can send a DNS query.
#include "fakehosts.h"

#include <gtest/gtest.h>

namespace {

class NoDns : public ::testing::Environment {
public:
    void SetUp() override { fw_set_resolver(&fakehosts::resolver); }
};

[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new NoDns);

} // namespace

TEST(NoDns, FixtureResolverIsInstalled)
{
    EXPECT_EQ(fw_get_resolver(), &fakehosts::resolver);
}
