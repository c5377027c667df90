// Flow control of the messages posted about a buffer.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "buffer/event_buffer.h"
#include "support/sim_fixture.h"
#include "timer.h"
#include "timer_sim.h"

namespace {

// Checks the backlog counter and the three pending fields of a circular buffer, through both the
// exported Set/IsPending calls and the timer namespace's own functions. Each test gets a fresh
// 12-slot buffer from SetUp, so counts and flags start at zero and nothing carries over between
// tests. The base fixture is set up before the buffer is allocated and torn down after it is
// freed. Tests write through one interface and read through the other, or read the field directly,
// to show that both share the same state.
class FlowControlTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        buf_ = AllocCircularBuffer(12);
        // A fatal failure here makes gtest skip the test body, so the tests use buf_ without
        // checking it.
        ASSERT_NE(buf_, nullptr);
    }
    void TearDown() override {
        FreeCircularBuffer(buf_);
        SimTest::TearDown();
    }
    CircularBuffer* buf_ = nullptr;
};

// Steps are written as a string: '+' a handled-flag step of 1 (a
// WM_TAKENEVENT posted), '-' a step of 0 (one reported handled).
TEST_F(FlowControlTest, BacklogStepsSetAndClearTheFlagWithHysteresis) {
    struct Case {
        const char* name;
        int32_t backlog, flag;  // state before
        std::string steps;
        int32_t backlogAfter, flagAfter;
    };
    // The flag is set when a rising count reaches 30 and cleared when a falling one reaches 20;
    // from 21 to 29 it keeps its former value. An up step never clears and a down step never sets,
    // which is why wrapping from INT32_MAX to INT32_MIN leaves the flag at 1.
    const Case cases[] = {
        {"29 up from 0 stay below", 0, 0, std::string(29, '+'), 29, 0},
        {"the 30th sets it", 0, 0, std::string(30, '+'), 30, 1},
        {"9 down from 30 keep it", 30, 1, std::string(9, '-'), 21, 1},
        {"the 10th down clears it", 30, 1, std::string(10, '-'), 20, 0},
        {"up inside the band keeps it clear", 25, 0, "+", 26, 0},
        {"down inside the band keeps it set", 25, 1, "-", 24, 1},
        {"below 0 is allowed", 0, 0, "--", -2, 0},
        {"any non-zero flag counts up", 29, 0, "+", 30, 1},
        {"wraps at the top instead of overflowing", INT32_MAX, 1, "+", INT32_MIN, 1},
        {"wraps at the bottom likewise", INT32_MIN, 0, "-", INT32_MAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing both fields directly makes each case independent of the last, as they share one
        // buffer.
        buf_->TakenBacklog = c.backlog;
        buf_->PendingTakenEvent = c.flag;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            // Alternate the export and the engine's own entry, and use flag
            // values other than 1.
            const int32_t flag = c.steps[i] == '+' ? static_cast<int32_t>(i % 3 + 1) * -7 : 0;
            if (i % 2) {
                EXPECT_EQ(SetPending_WM_TAKENEVENT(buf_, flag), buf_);
            } else {
                timer::BacklogStep(buf_, flag != 0);
            }
        }
        // Only the state after the last step is compared, so neighbouring cases such as 29 and 30
        // steps pin down the threshold.
        EXPECT_EQ(buf_->TakenBacklog, c.backlogAfter);
        EXPECT_EQ(IsPending_WM_TAKENEVENT(buf_), c.flagAfter);
    }
}

TEST_F(FlowControlTest, PendingValuesAreStoredAsGiven) {
    EXPECT_EQ(SetPending_WM_PERIOD(buf_, 7), 7);
    EXPECT_EQ(IsPending_WM_PERIOD(buf_), 7);
    EXPECT_EQ(timer::ReadPendingPeriod(buf_), 7);
    // A negative value must come back unchanged too: the field is not reduced to 0 or 1.
    timer::WritePendingPeriod(buf_, -3);
    EXPECT_EQ(IsPending_WM_PERIOD(buf_), -3);

    EXPECT_EQ(SetPending_WM_INPUTEVENT(buf_, 9), 9);
    EXPECT_EQ(IsPending_WM_INPUTEVENT(buf_), 9);
    EXPECT_EQ(buf_->PendingInputEvent, 9);
    EXPECT_EQ(buf_->PendingPeriod, -3);
    EXPECT_EQ(buf_->TakenBacklog, 0) << "the other fields are their own";
}

TEST_F(FlowControlTest, ClaimingTheInputEventSucceedsOnceUntilTheHostClearsIt) {
    EXPECT_TRUE(timer::ClaimPendingInputEvent(buf_));
    EXPECT_EQ(IsPending_WM_INPUTEVENT(buf_), 1);
    EXPECT_FALSE(timer::ClaimPendingInputEvent(buf_));
    // The host can overwrite a held claim; the refused claim that follows must leave the 5 in
    // place, not reset it to 1.
    SetPending_WM_INPUTEVENT(buf_, 5);
    EXPECT_FALSE(timer::ClaimPendingInputEvent(buf_)) << "any non-zero value holds it";
    EXPECT_EQ(IsPending_WM_INPUTEVENT(buf_), 5);
    SetPending_WM_INPUTEVENT(buf_, 0);
    EXPECT_TRUE(timer::ClaimPendingInputEvent(buf_));
}

TEST_F(FlowControlTest, ClearAndPutsLeaveTheFieldsAlone) {
    SetPending_WM_PERIOD(buf_, 1);
    SetPending_WM_INPUTEVENT(buf_, 1);
    // 31 steps pass the threshold of 30, so both the flag and the count are non-zero and a reset
    // by the calls below would show.
    for (int i = 0; i < 31; ++i) SetPending_WM_TAKENEVENT(buf_, 1);
    const EventRecord e{1, 2, 3, 4, 5};
    PutEvent(buf_, &e);
    EventRecord out;
    GetEvent(buf_, &out);
    ClearCircularBuffer(buf_);
    EXPECT_EQ(IsPending_WM_PERIOD(buf_), 1);
    EXPECT_EQ(IsPending_WM_INPUTEVENT(buf_), 1);
    EXPECT_EQ(IsPending_WM_TAKENEVENT(buf_), 1);
    EXPECT_EQ(buf_->TakenBacklog, 31);
}

TEST_F(FlowControlTest, NullBufferGivesTheFailureValue) {
    EXPECT_EQ(IsPending_WM_PERIOD(nullptr), 0);
    EXPECT_EQ(IsPending_WM_TAKENEVENT(nullptr), 0);
    EXPECT_EQ(IsPending_WM_INPUTEVENT(nullptr), 0);
    EXPECT_EQ(SetPending_WM_PERIOD(nullptr, 4), 0);
    // This setter returns the buffer on success, so its failure value is a null pointer, while the
    // other two return 0 instead of the value passed.
    EXPECT_EQ(SetPending_WM_TAKENEVENT(nullptr, 1), nullptr);
    EXPECT_EQ(SetPending_WM_INPUTEVENT(nullptr, 4), 0);
    EXPECT_EQ(timer::ReadPendingPeriod(nullptr), 0);
    EXPECT_FALSE(timer::ClaimPendingInputEvent(nullptr));
    timer::WritePendingPeriod(nullptr, 1);
    timer::BacklogStep(nullptr, true);
}

}  // namespace
