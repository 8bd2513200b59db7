#include <gtest/gtest.h>
#include "plugin/StreamBuffer.h"
TEST (Build, Links2) { StreamBuffer s; EXPECT_EQ (s.capacity, 192000); }
