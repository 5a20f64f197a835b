/*
 * Tests TRZEditValue, a line edit that keeps its text together with an integer value and a
 * floating value parsed from that text. Each test drives the widget through SetTextValue,
 * SetIntValue, SetUpdateON and synthetic focus events, then reads TextValue, IntValue and
 * FloatValue back. The fixture gives the edit a scripted prompter, so overflow reports land in its
 * History instead of a box. The last test leaves the edit without one and checks that reports then
 * reach the program-wide prompter. Together the cases pin down when the values are refreshed,
 * where rounding applies, and which values survive a failed conversion.
 */
#include "shared/RZEditValue.h"

#include "platform/Prompter.h"

#include <QApplication>
#include <QFocusEvent>
#include <gtest/gtest.h>
#include <limits>

namespace {

class RZEditValueTest : public ::testing::Test {
protected:
    // The edit's own prompter receives the overflow reports, so each test can count them in
    // History; without it they would go to the program-wide prompter.
    RZEditValueTest() { edit.SetPrompter(&prompter); }

    // Sends the focus event straight to the widget, so no window has to be shown or activated; the
    // reason matters because a popup reason is not treated as an exit.
    void Focus(QEvent::Type type, Qt::FocusReason reason = Qt::TabFocusReason) {
        QFocusEvent event(type, reason);
        QApplication::sendEvent(&edit, &event);
    }

    TScriptedPrompter prompter;
    TRZEditValue edit;
};

TEST_F(RZEditValueTest, ValuesFollowTheTextOnEveryChange) {
    struct Case {
        std::string text;
        int intValue;
        double floatValue;
    };
    // The integer is the floating value cut toward zero ("12.7" gives 12, "-3.5" gives -3), not a
    // conversion of the text, which would fail on a kept point; only the first point is kept
    // ("1.2.3" gives 1.23), and stray letters are dropped ("port 2500" gives 2500).
    const Case cases[] = {
        {"25", 25, 25},   {"12.7", 12, 12.7}, {"-3.5", -3, -3.5},
        {".5", 0, 0.5},   {"abc", 0, 0},      {"", 0, 0},
        {"-.5", 0, -0.5}, {"1.2.3", 1, 1.23}, {"port 2500", 2500, 2500},
    };
    for (const Case& c : cases) {
        edit.SetTextValue("7"); // a value the case must overwrite
        edit.SetTextValue(c.text);
        EXPECT_EQ(edit.text().toStdString(), c.text);
        EXPECT_EQ(edit.TextValue(), c.text);
        EXPECT_EQ(edit.IntValue(), c.intValue) << "text '" << c.text << "'";
        EXPECT_DOUBLE_EQ(edit.FloatValue(), c.floatValue) << "text '" << c.text << "'";
    }
    // No case here exceeds the integer range, so none may produce an overflow report.
    EXPECT_TRUE(prompter.History.empty());

    edit.SetIntValue(-42);
    EXPECT_EQ(edit.text(), QString("-42"));
    EXPECT_EQ(edit.IntValue(), -42);
    // The most negative 32-bit value must survive the trip through the text and back without
    // overflowing.
    edit.SetIntValue(std::numeric_limits<int32_t>::min());
    EXPECT_EQ(edit.IntValue(), std::numeric_limits<int32_t>::min());
    EXPECT_TRUE(prompter.History.empty());
}

TEST_F(RZEditValueTest, RoundFPToRoundsOnlyTheFloatValue) {
    // The float is rounded to the given number of decimals while the integer stays 12 in each
    // case: rtZero gives 13, rtOne 12.7, rtTwo 12.75, and rtFive leaves all four decimals.
    const std::pair<tRoundTo, double> cases[] = {
        {rtNoRounding, 12.7456}, {rtZero, 13}, {rtOne, 12.7}, {rtTwo, 12.75}, {rtFive, 12.7456},
    };
    for (const auto& [rounding, expected] : cases) {
        edit.SetRoundFPTo(rounding);
        // Clearing first makes each later "12.7456" a real change, so the values are recomputed
        // under the new rounding.
        edit.SetTextValue("");
        edit.SetTextValue("12.7456");
        EXPECT_DOUBLE_EQ(edit.FloatValue(), expected) << "rounding " << rounding;
        EXPECT_EQ(edit.IntValue(), 12);
    }
    edit.SetRoundFPTo(rtTwo);
    edit.SetTextValue("0.125");
    EXPECT_DOUBLE_EQ(edit.FloatValue(), 0.12); // halfway goes to the even neighbour
}

// The conversion order is text, then float, then integer: a step that fails stops the rest, so
// values not yet reached keep what they had.
TEST_F(RZEditValueTest, OverflowIsReportedAndKeepsTheValuesNotYetSet) {
    edit.SetTextValue("12");
    // Eleven digits fit a double but not a 32-bit integer, so the float takes the new value and
    // the integer keeps 12.
    edit.SetTextValue("99999999999");
    ASSERT_EQ(prompter.History.size(), 1u);
    EXPECT_EQ(prompter.LastText(), "Overflow:\n\r'99999999999' is not a valid integer value");
    EXPECT_EQ(edit.TextValue(), "99999999999");
    EXPECT_DOUBLE_EQ(edit.FloatValue(), 99999999999.0);
    EXPECT_EQ(edit.IntValue(), 12);
    // The text itself stays as typed; every further change reports again.
    EXPECT_EQ(edit.text(), QString("99999999999"));
    // A failed conversion does not change the text back, so the edit stays out of range and each
    // new change reports again.
    edit.SetTextValue("999999999990");
    EXPECT_EQ(prompter.History.size(), 2u);

    // A float that does not convert stops before the integer.
    edit.SetTextValue("5");
    // Four hundred digits exceed the range of a double, so even the float conversion fails and
    // both values keep 5 from the line before.
    const std::string huge(400, '9');
    edit.SetTextValue(huge);
    EXPECT_EQ(prompter.History.size(), 3u);
    EXPECT_EQ(edit.TextValue(), huge);
    EXPECT_DOUBLE_EQ(edit.FloatValue(), 5);
    EXPECT_EQ(edit.IntValue(), 5);
}

TEST_F(RZEditValueTest, UpdateOnChoosesWhenValuesFollow) {
    struct Case {
        tUpdateOn updateOn;
        bool onChange, onExit;
    };
    const Case cases[] = {{uoBoth, true, true}, {uoChange, true, false}, {uoExit, false, true}};
    for (const Case& c : cases) {
        // Each round starts from a baseline of 1 under uoBoth, so the previous mode cannot leave
        // an older value behind.
        edit.SetUpdateON(uoBoth);
        edit.SetTextValue("1");
        edit.SetUpdateON(c.updateOn);

        edit.SetTextValue("2");
        EXPECT_EQ(edit.IntValue(), c.onChange ? 2 : 1) << "change, mode " << c.updateOn;

        edit.SetTextValue("3");
        Focus(QEvent::FocusOut);
        // For uoChange the value is already 3 from the change, so the exit check holds in every
        // mode; only uoExit depends on the focus-out refresh here.
        EXPECT_EQ(edit.IntValue(), c.onExit || c.onChange ? 3 : 2) << "exit, mode " << c.updateOn;

        // Entering refreshes whatever the mode.
        edit.SetUpdateON(uoExit);
        // Under uoExit the change does not refresh, so only the focus-in below can bring the value
        // to 4.
        edit.SetTextValue("4");
        edit.SetUpdateON(c.updateOn);
        Focus(QEvent::FocusIn);
        EXPECT_EQ(edit.IntValue(), 4) << "enter, mode " << c.updateOn;
    }

    // A popup menu taking the focus is no exit.
    edit.SetUpdateON(uoExit);
    edit.SetTextValue("8");
    // Under uoExit, a focus loss for a popup leaves the value at 4, while a mouse-caused loss
    // refreshes it to 8.
    Focus(QEvent::FocusOut, Qt::PopupFocusReason);
    EXPECT_EQ(edit.IntValue(), 4);
    Focus(QEvent::FocusOut, Qt::MouseFocusReason);
    EXPECT_EQ(edit.IntValue(), 8);
}

TEST_F(RZEditValueTest, HandlersSeeTheValuesAlreadyRefreshed) {
    std::vector<int> seen;
    // Both the edit's own OnChange and the inherited textChanged signal must already see the
    // refreshed integer, so the values are updated before either is emitted.
    QObject::connect(&edit, &TRZEditValue::OnChange, [&] { seen.push_back(edit.IntValue()); });
    QObject::connect(&edit, &QLineEdit::textChanged, [&] { seen.push_back(edit.IntValue()); });
    edit.SetTextValue("17");
    EXPECT_EQ(seen, (std::vector<int>{17, 17}));

    int exits = 0;
    // OnExit fires once for one focus-out in the default mode.
    QObject::connect(&edit, &TRZEditValue::OnExit, [&] { ++exits; });
    Focus(QEvent::FocusOut);
    EXPECT_EQ(exits, 1);
}

TEST(RZEditValueDefaultTest, OverflowGoesToTheProgramsPrompter) {
    TScriptedPrompter prompter;
    // No prompter is set on this edit, so the overflow report must reach the program-wide prompter
    // registered here.
    SetAppPrompter(&prompter);
    {
        // The inner scope destroys the edit before the program-wide prompter is cleared, so the
        // edit never outlives the prompter it reports to.
        TRZEditValue edit;
        edit.SetTextValue("-99999999999");
    }
    SetAppPrompter(nullptr);
    ASSERT_EQ(prompter.History.size(), 1u);
    // Only the start is checked, because the rest of the report repeats the conversion error text.
    EXPECT_EQ(prompter.LastText().rfind("Overflow:\n\r", 0), 0u);
}

} // namespace
