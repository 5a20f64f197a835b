/*
 * Shows the uninstall questionnaire, which asks for a reason from a list, how long the program was
 * used, an optional email address and free comments. Send turns the answers into a query, builds
 * an address from it and passes that to OpenUrl. While opening fails, the user is asked whether to
 * retry; a retry repeats the same address and anything else rejects. Skip simply rejects. All
 * widgets are placed at fixed positions on a green panel below the picture and the letter.
 */
#include "configure/fQuestionnaire.h"

#include "configure/uQuestionnaire.h"
#include "platform/Prompter.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>

// The picture comes from the program's resources, which a static library
// has to register itself.
static void LoadPictures() {
    // Q_INIT_RESOURCE must be used outside any namespace, so it sits in this free function, which
    // the constructor calls before loading the picture.
    Q_INIT_RESOURCE(corvessa);
}

TExitQuestions::TExitQuestions(QWidget* parent) : QDialog(parent) {
    LoadPictures();
    setObjectName("ExitQuestions");
    setWindowTitle("ExitQuestions");
    setFixedSize(642, 541);
    setStyleSheet("TExitQuestions { background: #ffffe1; }");
    // The desktop handler is the default; a test replaces OpenUrl after construction, before Send
    // is clicked.
    OpenUrl = [](const std::string& address) {
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
    };

    auto* picture = new QLabel(this);
    picture->setGeometry(4, 1, 96, 127);
    picture->setPixmap(QPixmap(":/icons/icon1_128.png")
                           .scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    picture->setAlignment(Qt::AlignCenter);
    // The letter comes with CRLF line ends, which become single newlines as in the other dialogs.
    Label1 = new QLabel(QString::fromStdString(QuestionnaireLetter()).replace("\r\n", "\n"), this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    Label1->setGeometry(108, 4, 526, 122);
    QFont letter;
    letter.setPixelSize(12);
    Label1->setFont(letter);
    Label1->setStyleSheet("color: navy;");

    auto* panel = new QFrame(this);
    panel->setGeometry(0, 129, 642, 412);
    panel->setStyleSheet("QFrame { background: #ccffcc; }");

    auto* reasonBox =
        new QGroupBox("Please select the main reson you are uninstalling Corvessa.", panel);
    reasonBox->setGeometry(10, 6, 622, 56);
    cbxReason = new QComboBox(reasonBox);
    cbxReason->setObjectName("cbxReason");
    cbxReason->setGeometry(10, 22, 440, 26);
    cbxReason->setPlaceholderText("-- select reason --");
    for (const std::string& reason : UninstallReasons())
        cbxReason->addItem(QString::fromStdString(reason));
    // No reason is preselected, so the placeholder shows; until the user picks one, Query passes
    // -1.
    cbxReason->setCurrentIndex(-1);

    auto* howLong = new QGroupBox("How long did you test the program?", panel);
    howLong->setObjectName("rgHowLongUsed");
    howLong->setGeometry(10, 68, 622, 50);
    rgHowLongUsed = new QButtonGroup(this);
    int x = 10;
    // Each radio's id is its index in HowLongUsedChoices, so checkedId maps back into that list.
    // With none checked, checkedId gives -1. The buttons step 150 px: the third sits at x 310.
    for (size_t i = 0; i < HowLongUsedChoices().size(); ++i) {
        auto* radio = new QRadioButton(QString::fromStdString(HowLongUsedChoices()[i]), howLong);
        radio->setGeometry(x, 22, 140, 22);
        rgHowLongUsed->addButton(radio, static_cast<int>(i));
        x += 150;
    }

    auto* contact =
        new QGroupBox("May I contact you about changes and improvements in Corvessa?", panel);
    contact->setGeometry(10, 124, 622, 56);
    auto* ask = new QLabel("If so, please enter your email address:", contact);
    ask->setGeometry(10, 24, 240, 22);
    ebEmailAdr = new QLineEdit(contact);
    ebEmailAdr->setObjectName("ebEmailAdr");
    ebEmailAdr->setGeometry(250, 22, 260, 26);
    auto* thanks = new QLabel("Thank you!", contact);
    QFont bold("Arial");
    bold.setPixelSize(12);
    bold.setBold(true);
    thanks->setFont(bold);
    thanks->setGeometry(530, 24, 80, 22);

    auto* more = new QLabel("Please enter any additional comments you'd like to add:", panel);
    more->setGeometry(10, 188, 600, 20);
    mbComment = new QPlainTextEdit(panel);
    mbComment->setObjectName("mbComment");
    mbComment->setGeometry(10, 210, 622, 140);
    mbComment->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    bSendit = new QPushButton("Send Questionnaire to Corvessa", panel);
    bSendit->setObjectName("bSendit");
    bSendit->setGeometry(10, 362, 290, 40);
    bCancel = new QPushButton("Skip Questionnaire - Continue Uninstall", panel);
    bCancel->setObjectName("bCancel");
    bCancel->setGeometry(342, 362, 290, 40);
    for (QPushButton* b : {bSendit, bCancel}) {
        b->setFont(bold);
        b->setStyleSheet("padding: 0px;");
    }
    connect(bSendit, &QPushButton::clicked, this, [this] { bSenditClick(); });
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::string TExitQuestions::Query() const {
    // Passes the chosen indexes rather than the shown texts, together with the raw email and
    // comment strings.
    return BuildQuestionnaireQuery(cbxReason->currentIndex(), rgHowLongUsed->checkedId(),
                                   ebEmailAdr->text().toStdString(),
                                   mbComment->toPlainText().toStdString());
}

void TExitQuestions::bSenditClick() {
    const std::string address = QuestionnaireAddress(Query());
    // Each failed open asks the user. OK tries the same address again; Cancel, which is also the
    // default, rejects. A successful open accepts.
    while (!OpenUrl(address)) {
        if (AppPrompter().Ask(kConnectRetryText, {TButton::Ok, TButton::Cancel}, TButton::Cancel,
                              TMsgKind::Error) != TButton::Ok) {
            reject();
            return;
        }
    }
    accept();
}
