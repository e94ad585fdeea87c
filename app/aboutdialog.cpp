#include "aboutdialog.h"
#include "ui_aboutdialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>

QString readVersionText(const QString &filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("version.txt not found");

    QString text("");
    while (!file.atEnd()) {
        if (!text.isEmpty())
            text += QLatin1Char(' ');
        QByteArray line = file.readLine();
        const int zero = line.indexOf('\0');
        if (zero >= 0)
            line.truncate(zero);
        text += QString::fromUtf8(line);
    }
    file.close();
    // The label has room for two lines: the file's final line break is not shown.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent), ui(new Ui::AboutDialog)
{
    ui->setupUi(this);
    // Beside the executable only, never the current directory.
    const QDir appDir(QCoreApplication::applicationDirPath());
    ui->software_name_vesion->setText(
        readVersionText(appDir.filePath(QStringLiteral("version.txt"))));
}

AboutDialog::~AboutDialog()
{
    delete ui;
}

void AboutDialog::on_pushButton_clicked()
{
    QApplication::aboutQt();
}
