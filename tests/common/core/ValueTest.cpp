#include <gtest/gtest.h>
#include "common/core/Value.h"
TEST(Placeholder, Builds) { EXPECT_EQ(tqagent::Value().GetType(), tqagent::Value::Empty); }
