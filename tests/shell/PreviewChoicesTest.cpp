// What the preview window's choices do to a record, without the window:
// which groups a record allows, and the class and delete flag each choice
// leaves behind.
#include "client/shell/fPreviewActionChoices.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

// Y and N shorten the item indexes. Off is a disabled group with no item (-1); Yes and No are
// enabled groups with that item chosen.
constexpr int Y = kChoiceYes;
constexpr int N = kChoiceNo;
constexpr TGroupChoice Off{false, -1};
constexpr TGroupChoice Yes{true, Y};
constexpr TGroupChoice No{true, N};

// Only the class, the delete flag and the display number vary between records; the sender and the
// unique id are fixed.
rMessage Record(char cls, bool deleteFlag = false, int displayNumber = 0) {
    rMessage r;
    r.Sender = "x@example.org";
    r.UniqueId = "u1";
    r.Class = cls;
    r.DeleteFlag = deleteFlag;
    r.DisplayNumber = displayNumber;
    return r;
}

// Wraps the record in a one-element shared array, so row 0 is the only row that exists.
TPreviewChoices One(const rMessage& record, int responseMode) {
    return TPreviewChoices(std::make_shared<TDynamicMessageArray>(1, record), responseMode);
}

// SyncChoices gives the four group states in the order delete, challenge, whitelist, force. A
// record with the delete flag gets delete Yes and no challenge group. The challenge group is
// enabled only when the response mode is not 0. Class W has whitelist Yes and class F has force
// Yes.
TEST(PreviewChoicesTest, GroupsFollowTheSelectedRecord) {
    struct Case {
        const char* name;
        rMessage record;
        int responseMode;
        TGroupChoices expected; // delete, challenge, whitelist, force
    } cases[] = {
        {"good", Record('G', false, 1), 2, {Off, Off, Off, Off}},
        {"commercial shown", Record('C', false, 3), 1, {Off, Off, Off, Off}},
        {"bad, challenge mode", Record('B'), 2, {No, No, No, No}},
        {"bad, no response mode", Record('B'), 0, {No, Off, No, No}},
        {"to be challenged", Record('A'), 2, {No, Yes, No, No}},
        {"to be recruited", Record('a'), 1, {No, Yes, No, No}},
        {"challenged, mode now none", Record('A'), 0, {No, Off, No, No}},
        {"pending", Record('P'), 2, {No, Off, No, No}},
        {"self-reference to delete", Record('S', true), 2, {Yes, Off, No, No}},
        {"bad to delete", Record('B', true), 2, {Yes, Off, No, No}},
        {"whitelisted, not yet shown", Record('W'), 2, {No, No, Yes, No}},
        {"forced", Record('F'), 2, {No, No, No, Yes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPreviewChoices choices = One(c.record, c.responseMode);
        EXPECT_EQ(choices.SyncChoices(0), c.expected);
    }
    // No row, or a row that is not there: nothing to choose.
    TPreviewChoices choices = One(Record('B'), 2);
    // Row -1 means nothing selected and row 1 lies past the single record; both give four Off
    // groups.
    EXPECT_EQ(choices.SyncChoices(-1), (TGroupChoices{Off, Off, Off, Off}));
    EXPECT_EQ(choices.SyncChoices(1), (TGroupChoices{Off, Off, Off, Off}));
}

// Each row: a record as the window opened it, a series of choices, and the
// class and delete flag they leave.
TEST(PreviewChoicesTest, ChoicesChangeTheRecordAndReturnToItsOpeningClass) {
    struct Step {
        TPreviewGroup group;
        int item;
    };
    // Across the cases, delete Yes and No only set and clear the flag. Force Yes gives class F and
    // clears the deletion; force No restores the opening class but not the flag. Whitelist works
    // the same way with class W. Challenge No on A gives B. Challenge Yes returns to the opening
    // class, or, on a B record, gives a in mode 1, A in mode 2 and nothing in mode 0. Item -1
    // changes nothing.
    struct Case {
        const char* name;
        rMessage opened;
        int responseMode;
        std::vector<Step> steps;
        char cls;
        bool deleteFlag;
        const char* status;
    } cases[] = {
        {"delete yes", Record('B'), 2, {{pgDeleteItem, Y}}, 'B', true, "Bad Mail-DELETE"},
        {"delete yes then no",
         Record('B'),
         2,
         {{pgDeleteItem, Y}, {pgDeleteItem, N}},
         'B',
         false,
         "Bad Mail"},
        {"force clears the deletion",
         Record('B', true),
         2,
         {{pgForceDownload, Y}},
         'F',
         false,
         "Force Download"},
        {"force, then no: back to the opening class, deletion stays cleared",
         Record('A', true),
         2,
         {{pgForceDownload, Y}, {pgForceDownload, N}},
         'A',
         false,
         "new Challenge"},
        {"whitelist yes, then no",
         Record('P'),
         2,
         {{pgAddToWhitelist, Y}, {pgAddToWhitelist, N}},
         'P',
         false,
         "Pending"},
        {"whitelist clears the deletion",
         Record('S', true),
         2,
         {{pgAddToWhitelist, Y}},
         'W',
         false,
         "Whitelist"},
        {"challenged: no makes it bad",
         Record('A'),
         2,
         {{pgChallengeSender, N}},
         'B',
         false,
         "Bad Mail"},
        {"challenged: no, then yes again",
         Record('A'),
         2,
         {{pgChallengeSender, N}, {pgChallengeSender, Y}},
         'A',
         false,
         "new Challenge"},
        {"recruited: no, then yes again",
         Record('a'),
         1,
         {{pgChallengeSender, N}, {pgChallengeSender, Y}},
         'a',
         false,
         "new Recruit"},
        {"bad, recruitment mode: yes recruits",
         Record('B'),
         1,
         {{pgChallengeSender, Y}},
         'a',
         false,
         "new Recruit"},
        {"bad, challenge mode: yes challenges",
         Record('B'),
         2,
         {{pgChallengeSender, Y}},
         'A',
         false,
         "new Challenge"},
        {"bad, no response mode: yes leaves it",
         Record('B'),
         0,
         {{pgChallengeSender, Y}},
         'B',
         false,
         "Bad Mail"},
        {"forced, then challenge yes: the opening class",
         Record('a'),
         1,
         {{pgForceDownload, Y}, {pgChallengeSender, Y}},
         'a',
         false,
         "new Recruit"},
        {"no choice changes nothing",
         Record('B'),
         2,
         {{pgDeleteItem, -1}, {pgForceDownload, -1}, {pgChallengeSender, -1}},
         'B',
         false,
         "Bad Mail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPreviewChoices choices = One(c.opened, c.responseMode);
        // Every step is made on row 0, the one record.
        for (const Step& step : c.steps)
            choices.Choose(step.group, 0, step.item);
        EXPECT_EQ(choices.Record(0).Class, c.cls);
        EXPECT_EQ(choices.Record(0).DeleteFlag, c.deleteFlag);
        // StatusText is the class name, followed by "-DELETE" when the flag is set.
        EXPECT_EQ(TPreviewChoices::StatusText(choices.Record(0)), c.status);
        // The opening state is kept for a cancel.
        EXPECT_EQ(choices.OpenedCopy[0], c.opened);
    }
}

// Every group chosen on a row that is not there leaves the record exactly as built.
TEST(PreviewChoicesTest, ChoicesWithoutARowChangeNothing) {
    TPreviewChoices choices = One(Record('B'), 2);
    for (int row : {-1, 1})
        for (TPreviewGroup group :
             {pgDeleteItem, pgChallengeSender, pgAddToWhitelist, pgForceDownload})
            choices.Choose(group, row, Y);
    EXPECT_EQ(choices.Record(0), Record('B'));
}

// Both B and b read as Bad Mail. A letter with no name of its own, such as z or a space, reads as
// Unknown.
TEST(PreviewChoicesTest, StatusNamesEveryClass) {
    const std::pair<char, const char*> names[] = {
        {'A', "new Challenge"},  {'B', "Bad Mail"},    {'b', "Bad Mail"},       {'C', "Commercial"},
        {'F', "Force Download"}, {'G', "Good Mail"},   {'I', "Information"},    {'P', "Pending"},
        {'Q', "Questionable"},   {'R', "Response"},    {'S', "Self-Reference"}, {'W', "Whitelist"},
        {'X', "Used"},           {'a', "new Recruit"}, {'z', "Unknown"},        {' ', "Unknown"}};
    for (auto [letter, name] : names)
        EXPECT_EQ(TPreviewChoices::ClassName(letter), name) << letter;
    // The delete flag adds "-DELETE" to whatever class name is shown.
    EXPECT_EQ(TPreviewChoices::StatusText(Record('I', true)), "Information-DELETE");
}

} // namespace
