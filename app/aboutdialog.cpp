#include "aboutdialog.h"
#include "ui_aboutdialog.h"

#include <QApplication>

// TODO(stub): version.txt reading comes with the About box work.
AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent), ui(new Ui::AboutDialog)
{
    ui->setupUi(this);
}

AboutDialog::~AboutDialog()
{
    delete ui;
}

void AboutDialog::on_pushButton_clicked()
{
    QApplication::aboutQt();
}
