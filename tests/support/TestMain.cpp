// main() of every GoogleTest binary. With VELQOR_NO_SKIP=1 (CI) a test that
// skips, for a missing service or permission, fails instead of passing quietly.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs before the result printer, so the printer reports the test as failed
// (and never prints the "[  SKIPPED ]" that CTest would count as a skip).
class SkipIsFailure : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override {
        const testing::TestResult* result = info.result();
        if (!result->Skipped()) return;
        std::string why;
        for (int i = 0; i < result->total_part_count(); ++i) {
            if (result->GetTestPartResult(i).skipped())
                why = result->GetTestPartResult(i).message();
        }
        ADD_FAILURE() << "skipped, and VELQOR_NO_SKIP=1 forbids skipping: " << why;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // As in the programs: a test whose X server or peer goes away sees EPIPE
    // on its next write, not the end of the whole binary.
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    const char* noSkip = std::getenv("VELQOR_NO_SKIP");
    if (noSkip && std::strcmp(noSkip, "1") == 0) {
        // Appended after the result printer: end events go to the listeners
        // in reverse order, so ours comes first.
        testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
    }
    return RUN_ALL_TESTS();
}
