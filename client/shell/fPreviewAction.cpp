/*
 * A window that lists the messages held on the server for one account, with a sender, a status and
 * a decoded subject per row, and lets the user set four yes or no actions for the selected
 * message. The per-message choices and status texts live in Choices_; selecting a row copies them
 * into the four radio groups, a click on a group is written back through Choose and refreshes the
 * status column, and the popup menu mirrors and flips the same groups. Closing by OK, CANCEL or
 * the close box runs FormClose once, which emits Closed and hands the choices back with the cancel
 * flag. The window deletes itself when closed.
 */
#include "client/shell/fPreviewAction.h"

#include "client/incoming/dmUTF8Decoder.h"
#include "client/proxy/uBBSocket.h"
#include "client/shell/fPalvenorClientControls.h"
#include "platform/AppException.h"
#include "platform/ErrorLog.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

namespace {

// Column indexes of the message table, in the order of its header labels.
enum TColumn { colSender = 0, colStatus = 1, colSubject = 2 };

// These four tables are indexed by the same group number 0 to 3, cast to TPreviewGroup, so entry g
// of each belongs to the same action.
const char* const kGroupNames[] = {"rgDeleteItem", "rgChallengeSender", "rgAddToWhitelist",
                                   "rgForceDownload"};
const char* const kGroupCaptions[] = {"Delete From Server?", "Challenge Sender?",
                                      "Add To Whitelist?", "Force Download"};
const char* const kMenuNames[] = {"DeleteFromServer1", "ChallengeSender1", "AddToWhitelist1",
                                  "ForceDownload1"};
const char* const kMenuCaptions[] = {"Delete From Server", "Challenge Sender", "Add To Whitelist",
                                     "Force Download"};

// Texts of the records are bytes in the locale's code page.
QString Shown(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// Strips spaces and tabs from both ends: "  Hi \t" becomes "Hi", and a text of blanks only becomes
// empty.
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The subject as the user reads it. A word that does not decode is shown
// as it stands, with a beep.
QString ShownSubject(const std::string& subject) {
    const std::string trimmed = Trimmed(subject);
    try {
        // DecodeHeaderText works on the trimmed text; a std::exception from it falls back to the
        // undecoded text.
        return Shown(DecodeHeaderText(trimmed));
    } catch (const std::exception&) {
        Beep();
        return Shown(trimmed);
    }
}

QTableWidgetItem* Cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    // Selectable and enabled but not editable.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // The cells' colours are fixed (the status cell tells seen from
    // unseen), so their text is too, whatever the skin.
    item->setForeground(Qt::black);
    item->setBackground(Qt::white);
    return item;
}

} // namespace

// Ready_ stays false until the window is built and the list filled, so GroupClick ignores group
// clicks made during setup.
TPreviewAction::TPreviewAction(TSharedMessages records, int responseMode,
                               const std::string& accountName, std::function<TAccount*()> account,
                               TPairData* opener)
    : QWidget(nullptr), Choices_(std::move(records), responseMode), Account_(std::move(account)),
      Opener_(opener) {
    setObjectName("PreviewAction");
    // The window frees itself once closed, so its owner must not keep a pointer to it past Closed.
    setAttribute(Qt::WA_DeleteOnClose);
    BuildWindow(accountName);
    FillList();
    Ready_ = true;
}

void TPreviewAction::BuildWindow(const std::string& accountName) {
    setWindowTitle(Shown("Preview Action: " + accountName));
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);

    lvMessageList = new QTableWidget(0, 3, this);
    lvMessageList->setObjectName("lvMessageList");
    lvMessageList->setHorizontalHeaderLabels({"Sender", "Status", "Subject"});
    lvMessageList->verticalHeader()->hide();
    lvMessageList->setShowGrid(true);
    lvMessageList->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvMessageList->setSelectionMode(QAbstractItemView::SingleSelection);
    lvMessageList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvMessageList->setWordWrap(false);
    lvMessageList->horizontalHeader()->setMinimumSectionSize(20);
    lvMessageList->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // One row is selected at a time, as a whole row, and cells cannot be edited.
    lvMessageList->horizontalHeader()->setHighlightSections(false);
    // The selection stays visible while the choices below have the focus.
    QPalette palette = lvMessageList->palette();
    // The inactive highlight colours are copied from the active ones, so the selected row keeps
    // its colour when the window or the list loses focus.
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    lvMessageList->setPalette(palette);
    lvMessageList->setContextMenuPolicy(Qt::CustomContextMenu);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    for (int g = 0; g < 4; ++g) {
        QAction* item = PopupMenu1->addAction(kMenuCaptions[g]);
        item->setObjectName(kMenuNames[g]);
        item->setCheckable(true);
        // MenuItems_ and Groups_ share index g, which PopupMenu1Popup relies on to pair each item
        // with its group.
        MenuItems_[static_cast<size_t>(g)] = item;
        connect(item, &QAction::triggered, this,
                GuardedSlot("TPreviewAction",
                            [this, g](auto&&...) { MenuClick(static_cast<TPreviewGroup>(g)); }));
    }
    connect(PopupMenu1, &QMenu::aboutToShow, this,
            GuardedSlot("TPreviewAction", [this](auto&&...) { PopupMenu1Popup(); }));
    connect(lvMessageList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The click position arrives in viewport coordinates and is mapped to the screen for the
        // menu.
        PopupMenu1->popup(lvMessageList->viewport()->mapToGlobal(at));
    });
    // A click in the list, or a row that becomes selected (also by the
    // keyboard), shows that record's choices.
    connect(lvMessageList, &QTableWidget::itemSelectionChanged, this,
            GuardedSlot("TPreviewAction", [this](auto&&...) { SyncChoices(); }));
    // A click on the row that is already selected changes no selection, so cellClicked is needed
    // too.
    connect(lvMessageList, &QTableWidget::cellClicked, this,
            GuardedSlot("TPreviewAction", [this](auto&&...) { SyncChoices(); }));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The list takes whatever height the bottom panel leaves.
    layout->addWidget(lvMessageList, 1);
    layout->addWidget(BuildBottomPanel());
    resize(760, 460);
}

QWidget* TPreviewAction::BuildBottomPanel() {
    auto* panel = new QWidget(this);
    panel->setObjectName("Panel1");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(8, 6, 8, 8);

    auto* labels = new QHBoxLayout;
    Label1 =
        new QLabel(QString::number(Choices_.RecordCount()) + " Messages Held on Server", panel);
    Label1->setObjectName("Label1");
    Label2 = new QLabel("Yellow indicates messages not previously seen in preview", panel);
    Label2->setObjectName("Label2");
    labels->addWidget(Label1);
    labels->addStretch(1);
    labels->addWidget(Label2);
    layout->addLayout(labels);

    auto* row = new QHBoxLayout;
    GroupBox1 = new QGroupBox("Actions On Pending Mail", panel);
    GroupBox1->setObjectName("GroupBox1");
    auto* groups = new QHBoxLayout(GroupBox1);
    for (int g = 0; g < 4; ++g) {
        auto* group = new TRadioGroup(kGroupCaptions[g], {"YES", "NO"}, GroupBox1, 2);
        group->setObjectName(kGroupNames[g]);
        // The groups start disabled; SyncChoices enables them for the selected record.
        group->setEnabled(false);
        group->OnClick = [this, g] {
            CallGuarded("TPreviewAction", [&] { GroupClick(static_cast<TPreviewGroup>(g)); });
        };
        groups->addWidget(group);
        Groups_[static_cast<size_t>(g)] = group;
    }
    row->addWidget(GroupBox1, 1);

    auto* buttons = new QVBoxLayout;
    Button1 = new QPushButton("OK", panel);
    Button1->setObjectName("Button1");
    bCancel = new QPushButton("CANCEL", panel);
    bCancel->setObjectName("bCancel");
    buttons->addStretch(1);
    buttons->addWidget(Button1);
    buttons->addWidget(bCancel);
    row->addLayout(buttons);
    layout->addLayout(row);

    connect(Button1, &QPushButton::clicked, this,
            GuardedSlot("TPreviewAction", [this](auto&&...) { Button1Click(); }));
    connect(bCancel, &QPushButton::clicked, this,
            GuardedSlot("TPreviewAction", [this](auto&&...) { bCancelClick(); }));
    return panel;
}

void TPreviewAction::ShowCentred() {
    show();
    // Shown first so the frame geometry includes the window frame, then centred in the screen's
    // available area.
    if (QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    raise();
    activateWindow();
}

// The first call creates every row; later calls only rewrite the status cells, so the selected row
// survives a choice.
void TPreviewAction::FillList() {
    const int count = Choices_.RecordCount();
    if (!Filled_) {
        lvMessageList->setRowCount(count);
        for (int row = 0; row < count; ++row) {
            const rMessage& record = Choices_.Record(row);
            lvMessageList->setItem(row, colSender, Cell(Shown(record.Sender)));
            lvMessageList->setItem(row, colStatus, Cell({}));
            lvMessageList->setItem(row, colSubject, Cell(ShownSubject(record.Subject)));
        }
    }
    // Only the status changes once the list is there; the selection stays.
    for (int row = 0; row < count && row < lvMessageList->rowCount(); ++row) {
        const rMessage& record = Choices_.Record(row);
        QTableWidgetItem* status = lvMessageList->item(row, colStatus);
        status->setText(Shown(TPreviewChoices::StatusText(record)));
        // Unseen records get a yellow status cell, which is what Label2 explains.
        status->setBackground(record.Seen ? QColor(Qt::white) : QColor(Qt::yellow));
    }
    if (!Filled_)
        FitColumns();
    Filled_ = true;
    lvMessageList->viewport()->update();
}

// Sizes the three columns once, when the list is first filled.
void TPreviewAction::FitColumns() {
    // Each column as wide as its longest text at two thirds of the font's
    // height per character, and a cell's margins.
    const int perChar = std::abs(QFontInfo(lvMessageList->font()).pixelSize()) * 2 / 3;
    const int margins = 2 * lvMessageList->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    for (int column = 0; column < 3; ++column) {
        qsizetype longest = 0;
        for (int row = 0; row < lvMessageList->rowCount(); ++row)
            longest = std::max(longest, lvMessageList->item(row, column)->text().trimmed().size());
        lvMessageList->setColumnWidth(column,
                                      std::max(20, static_cast<int>(longest) * perChar + margins));
    }
}

int TPreviewAction::SelectedRow() const {
    const QList<QTableWidgetItem*> selected = lvMessageList->selectedItems();
    // Any selected item gives the row, since whole rows are selected; -1 means nothing is
    // selected.
    return selected.isEmpty() ? -1 : selected.front()->row();
}

// Copies the stored choices of the selected record into the four groups, setting each one's index
// and whether it is enabled.
void TPreviewAction::SyncChoices() {
    const int row = SelectedRow();
    if (row < 0)
        return;
    const TGroupChoices choices = Choices_.SyncChoices(row);
    // Setting the groups is not a choice of the user's.
    const bool ready = Ready_;
    // Clearing Ready_ makes any OnClick these calls cause return early in GroupClick, and the
    // earlier value is restored rather than set to true.
    Ready_ = false;
    for (size_t g = 0; g < choices.size(); ++g) {
        Groups_[g]->SetItemIndex(choices[g].ItemIndex);
        Groups_[g]->setEnabled(choices[g].Enabled);
    }
    Ready_ = ready;
}

void TPreviewAction::GroupClick(TPreviewGroup group) {
    const int row = SelectedRow();
    if (!Ready_ || row < 0)
        return;
    // Records the group's current YES or NO for the selected record, then FillList shows the new
    // status.
    Choices_.Choose(group, row, Groups_[static_cast<size_t>(group)]->ItemIndex());
    FillList();
}

void TPreviewAction::PopupMenu1Popup() {
    for (size_t g = 0; g < Groups_.size(); ++g) {
        MenuItems_[g]->setEnabled(Groups_[g]->isEnabled());
        // Each item is checked when its group reads YES and enabled only when the group is.
        MenuItems_[g]->setChecked(Groups_[g]->ItemIndex() == kChoiceYes);
    }
}

void TPreviewAction::MenuClick(TPreviewGroup group) {
    TRadioGroup* radio = Groups_[static_cast<size_t>(group)];
    if (!radio->isEnabled())
        return;
    // Flips the group between YES and NO; a disabled group is left as it is.
    radio->SetItemIndex(radio->ItemIndex() == kChoiceYes ? kChoiceNo : kChoiceYes);
}

void TPreviewAction::Button1Click() {
    // Closing without setting Cancelled_ hands the choices back as accepted.
    close();
}

void TPreviewAction::bCancelClick() {
    // Set before close so FormClose passes the cancel flag on.
    Cancelled_ = true;
    close();
}

void TPreviewAction::closeEvent(QCloseEvent* event) {
    CallGuarded("TPreviewAction", [this] { FormClose(); });
    // The close is always accepted; FormClose does the hand-back first.
    event->accept();
}

void TPreviewAction::FormClose() {
    // HandedBack_ makes the hand-back happen once however many close events arrive.
    if (HandedBack_)
        return;
    HandedBack_ = true;
    emit Closed();
    // Closed is emitted before the choices go back; with no account callback the hand-back gets a
    // null account.
    Choices_.HandBack(Account_ ? Account_() : nullptr, Cancelled_, Opener_.data());
}
