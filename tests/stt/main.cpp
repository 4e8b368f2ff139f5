// The TLS tests need their certificate authority trusted before any TLS context is made.

#include <gtest/gtest.h>

#include "test_pki.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  parlevo::testing::TestPki::install();
  return RUN_ALL_TESTS();
}
