// main() of every GoogleTest binary. With VELQOR_NO_SKIP=1 (CI) a test that
// skips, for a missing service or permission, fails instead of passing quietly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

class SkipIsFailure : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (!result.skipped()) return;
        ADD_FAILURE() << "skipped under VELQOR_NO_SKIP=1: " << result.message();
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* noSkip = std::getenv("VELQOR_NO_SKIP");
    if (noSkip && std::strcmp(noSkip, "1") == 0) {
        testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
    }
    return RUN_ALL_TESTS();
}
