#include "dialog.h"
#include "ui_dialog.h"

#include "aboutdialog.h"

#include <QEvent>
#include <QIcon>

Dialog::Dialog(QWidget *parent) : QDialog(parent), ui(new Ui::Dialog)
{
    ui->setupUi(this);
    // Dialogs carry a context-help button by default; this window has no help to show.
    setWindowFlags(windowFlags() ^ Qt::WindowContextHelpButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/images/VorlaMpcWriteXG.iconset/icon_16x16.png")));
}

Dialog::~Dialog()
{
    delete ui;
}

void Dialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

void Dialog::on_about_clicked()
{
    AboutDialog about;
    about.exec();
}
