#include "dialog.h"
#include "ui_dialog.h"

#include "mpcrecord.h"

#include <QDebug>
#include <QFileDialog>

// Lets the operator pick the MPC file. The selection never refuses a file and
// shows no message: the operations validate the file when they load it.
void Dialog::on_selectMpc_clicked()
{
    QFileDialog dialog(this, QStringLiteral("Select MPC XG File"), QString(),
                       QStringLiteral("MPC(X) files (*.mpcx *.mpc);;All FIles(*.*)"));
    dialog.setViewMode(QFileDialog::List);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() == 0)
        return;

    fileNames = dialog.selectedFiles();
    if (fileNames.isEmpty())
        return;
    QString pathText = fileNames.first();
    if (fileNames.size() > 1)
        pathText += QStringLiteral("...");

    ui->lineEditMpc->setText(pathText);

    // Only a diagnostic: which product and interface kind the file is for.
    MpcRecord record;
    record.load(pathText);
    const int kind = record.interfaceKind();
    const char *name = record.productName();
    qDebug() << name << " " << kind;
}
