// The main of the launcher's test programs: Google Test's, with every test
// started from the launcher's process-wide state as a process starts with
// it.
//
// The launcher keeps one package reader, one pair of run directories and
// one decryptor per process. Under ctest each test is a process of its
// own; run together in one process (build/zot_tests), a test would find
// what the tests before it opened and named: a package still open, a work
// directory long removed. Tests that fork inherit the state of the moment.
#include <gtest/gtest.h>

#include "archive.h"
#include "staging.h"

namespace {

class FreshLauncherState : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override {
    zot::closeArchive();
    zot::runDirectory.forget();
    zot::setDecryptor(nullptr);
  }
};

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // The listeners own what is appended.
  testing::UnitTest::GetInstance()->listeners().Append(new FreshLauncherState);
  return RUN_ALL_TESTS();
}
