/*
 * Shows TConfigureCore's account check list and forwards the user's clicks and buttons to it; the
 * core decides what to install and when Apply is allowed. The core calls back through the view
 * interface: ItemsChanged refills the list, HideWindow hides the window. The window registers with
 * the core in its constructor and unregisters in its destructor. Activation runs once, deferred
 * from the first show. In port mode it forces autostart on and can end the program at once,
 * without the close steps. Closing runs the core's CloseSteps exactly once. The port test and
 * manual-account dialogs can be replaced or driven through hooks.
 */
#include "configure/fPalvenorConfigure.h"

#include "configure/ManualSettingsDlg.h"
#include "configure/fRunningPrograms.h"
#include "configure/fServerComTest.h"
#include "platform/AppException.h"
#include "platform/AppFolder.h"
#include "platform/Events.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>

namespace {

const char kInstructions[] =
    "1. Set checkmark to install an account. Clear checkmark to uninstall an account.\n"
    "2. Click APPLY CHANGES to install or uninstall.\n"
    "3. Click ADD ACCOUNT to create an account for manual configuration.\n"
    "4. Click EXIT to leave here and start or re-start Corvessa";

// A fixed row height, returned by sizeHint for every row; the delegate centres the 13-px check box
// in it.
constexpr int kItemHeight = 21;
constexpr int kMarkWidth = 90;

// Draws the account list: a pending change in italics, with "connect" or
// "disconnect" on red in the rightmost 90 pixels.
class TCheckListDelegate : public QStyledItemDelegate {
public:
    TCheckListDelegate(const TConfigureCore& core, QObject* parent)
        : QStyledItemDelegate(parent), Core_(core) {}

    // Keeps the style's width but forces every row to 21 px, which matches the uniform item sizes
    // set on the list.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), kItemHeight};
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        // Rows are matched to core items by index; ItemsChanged keeps list row i equal to item i.
        const bool pending = Core_.ItemPending(index.row());
        if (pending)
            o.font.setItalic(true);
        QRect row = o.rect;
        if (o.state & QStyle::State_Selected)
            p->fillRect(row, o.palette.highlight());
        // The check box, then the text from the left edge beside it.
        QStyleOptionButton box;
        // Centres the 13-px box vertically: in a 21-px row, (21 - 13) / 2 = 4 px from the top.
        box.rect = QRect(row.left() + 3, row.top() + (row.height() - 13) / 2, 13, 13);
        box.state = QStyle::State_Enabled |
                    (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On
                                                                           : QStyle::State_Off);
        QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, p);
        p->save();
        p->setFont(o.font);
        p->setPen(o.state & QStyle::State_Selected ? o.palette.highlightedText().color()
                                                   : QColor(Qt::black));
        // The text starts 20 px in, past the box (3 + 13) and a 4-px gap. A pending row gives up
        // its right 90 px, so long text stops before the red mark.
        QRect text = row.adjusted(20, 0, pending ? -kMarkWidth : 0, 0);
        p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, o.text);
        if (pending) {
            // QRect::right() is inclusive, so right() - 90 + 1 makes a mark exactly 90 px wide
            // that ends on the row's last pixel.
            QRect mark(row.right() - kMarkWidth + 1, row.top(), kMarkWidth, row.height());
            p->fillRect(mark, QColor(Qt::red));
            p->setPen(Qt::white);
            bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
            // The mark shows the requested state: a checked pending row will be connected, an
            // unchecked one disconnected.
            p->drawText(mark, Qt::AlignCenter, checked ? "connect" : "disconnect");
        }
        // Restores the painter so this row's italic font and white pen do not carry over to the
        // next row.
        p->restore();
    }

private:
    const TConfigureCore& Core_;
};

} // namespace

TPalvenorConfigure::TPalvenorConfigure(TConfigureOptions options, TRunMode mode, bool viewRaw,
                                       QWidget* parent)
    : QWidget(parent), Core_(std::make_unique<TConfigureCore>(std::move(options))), Mode_(mode) {
    Core_->ViewRaw = viewRaw;
    // Registers the window for the core's callbacks; the destructor clears it again before any
    // member is destroyed.
    Core_->SetView(this);
    // The check keeps a reference to Core_->Installers. Core_ is declared before Check_, so Check_
    // is destroyed first and never outlives that vector.
    Check_ = std::make_unique<TRunningProgramsCheck>(Core_->Installers, viewRaw, this);

    setObjectName("PalvenorConfigure");
    setWindowTitle("Corvessa Configuration");
    // Wider than the window of the time: desktop fonts on Linux need the room.
    setFixedSize(531, 388);

    QFont arial("Arial");
    arial.setPixelSize(15);
    Label1 = new QLabel("eMail Accounts Found:", this);
    Label1->setObjectName("Label1");
    Label1->setFont(arial);
    Label1->setGeometry(10, 6, 511, 22);

    Label2 = new QLabel(QString::fromUtf8(kInstructions), this);
    Label2->setObjectName("Label2");
    QFont small("Arial");
    small.setPixelSize(12);
    Label2->setFont(small);
    Label2->setStyleSheet("color: navy;");
    Label2->setWordWrap(true);
    Label2->setGeometry(10, 28, 511, 74);

    cbAutoStart =
        new QCheckBox("Start Corvessa automatically when your desktop session starts", this);
    cbAutoStart->setObjectName("cbAutoStart");
    QFont bold = small;
    bold.setBold(true);
    cbAutoStart->setFont(bold);
    // Checked until FormActivate copies the core's value in.
    cbAutoStart->setChecked(true);
    cbAutoStart->setGeometry(10, 102, 511, 22);

    CheckListBox1 = new QListWidget(this);
    CheckListBox1->setObjectName("CheckListBox1");
    CheckListBox1->setFont(arial);
    CheckListBox1->setGeometry(10, 126, 511, 227);
    CheckListBox1->setUniformItemSizes(true);
    CheckListBox1->setStyleSheet("QListWidget { background: yellow; color: black; }");
    CheckListBox1->setItemDelegate(new TCheckListDelegate(*Core_, CheckListBox1));

    QFont buttons("Arial");
    buttons.setPixelSize(11);
    auto button = [&](const char* name, const char* text, int x, int w) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        b->setFont(buttons);
        b->setGeometry(x, 356, w, 26);
        b->setStyleSheet("padding: 0px;");
        return b;
    };
    bDoInstall = button("bDoInstall", "APPLY CHANGES", 10, 124);
    bAddManualAcct = button("bAddManualAcct", "ADD ACCOUNT (manual)", 138, 160);
    bTestPorts = button("bTestPorts", "Test Ports", 302, 104);
    Button2 = button("Button2", "EXIT", 410, 111);
    // Stays disabled until ItemsChanged finds the core's ApplyEnabled true.
    bDoInstall->setEnabled(false);
    Button1 = button("Button1", "Hidden", 350, 91);
    Button1->move(410, 4);
    // The hidden button sits at the top right and is visible only in viewRaw mode; it runs the
    // running-programs check directly.
    Button1->setVisible(viewRaw);

    connect(CheckListBox1, &QListWidget::itemChanged, this,
            GuardedSlot("TCheckListBox", [this](QListWidgetItem* item) {
                // ItemsChanged sets check states itself, and those changes fire itemChanged.
                // Without this guard each refresh would reach the core as user clicks.
                if (Filling_)
                    return;
                Core_->ClickCheck(CheckListBox1->row(item), item->checkState() == Qt::Checked);
            }));
    connect(CheckListBox1, &QListWidget::currentRowChanged, this,
            [this](int row) { Core_->Selected = row; });
    // clicked, not toggled: setChecked in FormActivate emits no clicked, so only the user's own
    // clicks set the changed mark.
    connect(cbAutoStart, &QCheckBox::clicked, this, [this](bool checked) {
        Core_->AutoStartChecked = checked;
        Core_->AutoStartChangedMark = true;
    });
    connect(bDoInstall, &QPushButton::clicked, this,
            GuardedSlot("TButton", [this](bool) { bDoInstallClick(); }));
    connect(bAddManualAcct, &QPushButton::clicked, this,
            GuardedSlot("TButton", [this](bool) { bAddManualAcctClick(); }));
    connect(bTestPorts, &QPushButton::clicked, this,
            GuardedSlot("TButton", [this](bool) { bTestPortsClick(); }));
    // EXIT only closes; the close steps run in closeEvent.
    connect(Button2, &QPushButton::clicked, this, &QWidget::close);
    connect(Button1, &QPushButton::clicked, this,
            GuardedSlot("TButton", [this](bool) { Check_->CheckRunningPrograms(); }));
}

TPalvenorConfigure::~TPalvenorConfigure() {
    Core_->SetView(nullptr);
}

// Reuses existing rows, deletes extras from the end and appends missing ones. Example: 5 rows and
// 3 items delete rows 4 then 3; takeItem hands ownership back, hence the delete.
void TPalvenorConfigure::ItemsChanged() {
    Filling_ = true;
    const auto& items = Core_->Items();
    while (CheckListBox1->count() > static_cast<int>(items.size()))
        delete CheckListBox1->takeItem(CheckListBox1->count() - 1);
    for (size_t i = 0; i < items.size(); ++i) {
        QListWidgetItem* item = CheckListBox1->item(static_cast<int>(i));
        if (!item) {
            item = new QListWidgetItem(CheckListBox1);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        }
        item->setText(QString::fromStdString(items[i].Text));
        item->setCheckState(items[i].Checked ? Qt::Checked : Qt::Unchecked);
    }
    // The selection is restored only if it is in range; otherwise the current row is left as it
    // is.
    if (Core_->Selected >= 0 && Core_->Selected < CheckListBox1->count())
        CheckListBox1->setCurrentRow(Core_->Selected);
    bDoInstall->setEnabled(Core_->ApplyEnabled());
    // Pending state lives in the core, not in the items, so the rows are repainted even when no
    // text or check state changed.
    CheckListBox1->viewport()->update();
    Filling_ = false;
}

void TPalvenorConfigure::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The activation steps run once, when the window first shows; coming
    // back from a dialog or another program is no new activation.
    if (!Core_->Activated)
        QTimer::singleShot(0, this, GuardedSlot("TPalvenorConfigure", [this] { FormActivate(); }));
}

void TPalvenorConfigure::FormActivate() {
    // Checked again because several shows can queue timers before the first one runs.
    if (Core_->Activated)
        return;
    Core_->Activated = true;
    Core_->Activate();
    cbAutoStart->setChecked(Core_->AutoStartChecked);
    // In port mode autostart is forced on and the port test runs at once. If it is cancelled, the
    // named event is set, both flags are raised so closeEvent skips CloseSteps, and EndRequested
    // asks the caller to end the program.
    if (Mode_ == TRunMode::rmPorts) {
        Core_->AutoStartChangedMark = true;
        Core_->AutoStartChecked = true;
        cbAutoStart->setChecked(true);
        if (RunPortTestDialog() == mrCancel) {
            TNamedEvent("ConfigReady").Set();
            Cancelled_ = true;
            EndAtOnce_ = true;
            emit EndRequested();
        }
    }
}

// Returns the hook's result when a hook is set, otherwise the dialog's ModalResult; FormActivate
// compares it with mrCancel.
int TPalvenorConfigure::RunPortTestDialog() {
    if (PortTestHook)
        return PortTestHook();
    TServerComTest dialog(JoinPath(Core_->Options().HomeFolder, "CorvessaClient.Ini"), this);
    // The timer belongs to the dialog and fires inside exec(), so the by-reference capture is
    // valid while the hook runs.
    if (DialogHook)
        QTimer::singleShot(0, &dialog, [&] { DialogHook(dialog); });
    dialog.exec();
    return dialog.ModalResult();
}

void TPalvenorConfigure::bDoInstallClick() {
    // A refused install cancels the window; close() then runs CloseSteps with Cancelled_ set.
    if (!Core_->DoInstall(*Check_)) {
        Cancelled_ = true;
        close();
    }
}

void TPalvenorConfigure::bAddManualAcctClick() {
    // BeginManualAccount runs before the dialog is built, because the dialog reads the store's
    // record in its constructor.
    Core_->BeginManualAccount();
    {
        TManualAcct dialog(Core_->AccountStore(), this);
        if (DialogHook)
            QTimer::singleShot(0, &dialog, [&] { DialogHook(dialog); });
        dialog.exec();
    }
    // Runs after the inner scope has destroyed the dialog; by then done() has written the answers
    // into AccountStore's record.
    Core_->FinishManualAccount();
}

void TPalvenorConfigure::bTestPortsClick() {
    RunPortTestDialog();
}

// Closed_ limits CloseSteps to the first close, and EndAtOnce_ skips it entirely. The event is
// always accepted, so the window always closes.
void TPalvenorConfigure::closeEvent(QCloseEvent* event) {
    if (!Closed_ && !EndAtOnce_) {
        Closed_ = true;
        CallGuarded("TPalvenorConfigure", [this] { Core_->CloseSteps(Cancelled_, *Check_); });
    }
    event->accept();
}
