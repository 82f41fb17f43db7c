#include <gtest/gtest.h>

#include "internal/msgmodsec/message.h"

TEST(Smoke, Builds) { EXPECT_EQ(msgmodsec::String(msgmodsec::DENY), "DENY"); }
