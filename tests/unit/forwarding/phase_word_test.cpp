// The phase word shared by the accept loop and the watchdog: moves count a generation, and the
// watchdog's swap holds only for the very word it judged.
#include <cstdint>

#include <gtest/gtest.h>

#include "forwarding/accept_loop.h"
#include "frame/state.h"

namespace {

// Puts g_phase back to its initial word around each test.
class PhaseWord : public ::testing::Test {
  protected:
    void SetUp() override { g_phase.store(PHASE_RELAY); }
    void TearDown() override { g_phase.store(PHASE_RELAY); }
};

TEST_F(PhaseWord, TheSwapFailsAfterTheMainThreadCameBackToTheSamePhase) {
    advance_phase(PHASE_RELAY, PHASE_ACCEPT);
    advance_phase(PHASE_ACCEPT, PHASE_ADMIT);
    const std::uint32_t judged = g_phase.load(); // the watchdog reads ADMIT and the deadline
    // A relay, its new deadline, and a reconnection accepted: ADMIT again.
    advance_phase(PHASE_ADMIT, PHASE_RELAY);
    advance_phase(PHASE_RELAY, PHASE_ACCEPT);
    advance_phase(PHASE_ACCEPT, PHASE_ADMIT);
    const std::uint32_t now = g_phase.load();
    ASSERT_EQ(phase_of(now), PHASE_ADMIT);

    EXPECT_FALSE(watchdog_claim(judged));
    EXPECT_EQ(g_phase.load(), now) << "a failed swap changes nothing";
    // Judged afresh, the same phase can be claimed, and the main thread cannot move on.
    EXPECT_TRUE(watchdog_claim(now));
    EXPECT_EQ(phase_of(g_phase.load()), PHASE_QUIT);
    EXPECT_FALSE(watchdog_claim(now));
}

TEST_F(PhaseWord, EveryMoveMakesANewWordAndTheCountWraps) {
    struct move_case {
        std::uint32_t word;
        std::int32_t to;
        std::uint32_t after;
    };
    const move_case cases[] = {
        {PHASE_RELAY, PHASE_ACCEPT, 4 | PHASE_ACCEPT},
        {4 | PHASE_ACCEPT, PHASE_ADMIT, 8 | PHASE_ADMIT},
        {8 | PHASE_ADMIT, PHASE_ACCEPT, 12 | PHASE_ACCEPT},
        {0xFFFFFFFCu | PHASE_ADMIT, PHASE_RELAY, PHASE_RELAY}, // the generation wraps to 0
    };
    for (const move_case &c : cases) {
        EXPECT_EQ(phase_word_after(c.word, c.to), c.after) << c.word << " to " << c.to;
        EXPECT_EQ(phase_of(phase_word_after(c.word, c.to)), c.to);
    }
}

} // namespace
